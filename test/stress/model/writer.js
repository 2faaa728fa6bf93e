'use strict';

// One writer of a model run, in a process of its own: reads its operations
// from the JSON file named by its first argument, says "ready", waits for
// "go" on standard input, performs them back to back (or with the pause in
// milliseconds given as second argument after each) and prints one JSON line with
// the clock before each operation (process.hrtime.bigint(), the system's
// monotonic clock, which the watching process reads too).

const fs = require('node:fs');
const { perform } = require('./fs_ops');

function main() {
  const ops = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const pace = Number(process.argv[3] || 0);
  process.stdout.write('ready\n');
  process.stdin.once('data', () => {
    process.stdin.pause();
    const times = [];
    let failure = null;
    for (const op of ops) {
      times.push(String(process.hrtime.bigint()));
      try {
        perform(op);
        if (pace > 0) perform({ op: 'pause', ms: pace });
      } catch (error) {
        failure = { index: times.length - 1, message: error.message };
        break;
      }
    }
    const end = String(process.hrtime.bigint());
    process.stdout.write(`${JSON.stringify({ times, end, failure })}\n`);
  });
}

if (require.main === module) main();

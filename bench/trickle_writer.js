'use strict';

// Writes count new files into dir, one every interval_ms, on a fixed
// schedule from a process of its own, so that the watching process's
// processor time is its own. Between writes it sleeps (never spins). Prints
// "go" just before the first write and "done" after the last.
//
//   node bench/trickle_writer.js <dir> <interval_ms> <count>

const fs = require('node:fs');
const path = require('node:path');

const [dir, interval_text, count_text] = process.argv.slice(2);
const interval_ms = Number(interval_text);
const count = Number(count_text);
const cell = new Int32Array(new SharedArrayBuffer(4));
const now_ms = () => Number(process.hrtime.bigint()) / 1e6;

process.stdout.write('go\n');
const start = now_ms();
for (let i = 0; i < count; ++i) {
  const wait = start + i * interval_ms - now_ms();
  if (wait > 0) Atomics.wait(cell, 0, 0, wait);
  fs.writeFileSync(path.join(dir, `t${i}.txt`), 'x');
}
process.stdout.write('done\n');

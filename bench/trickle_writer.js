'use strict';

// Writes count new files into dir, one every intervalMs, on a fixed
// schedule from a process of its own, so that the watching process's
// processor time is its own. Between writes it sleeps (never spins). Prints
// "go" just before the first write and "done" after the last.
//
//   node bench/trickle_writer.js <dir> <intervalMs> <count>

const fs = require('node:fs');
const path = require('node:path');

const [dir, intervalText, countText] = process.argv.slice(2);
const intervalMs = Number(intervalText);
const count = Number(countText);
const cell = new Int32Array(new SharedArrayBuffer(4));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

process.stdout.write('go\n');
const start = nowMs();
for (let i = 0; i < count; ++i) {
  const wait = start + i * intervalMs - nowMs();
  if (wait > 0) Atomics.wait(cell, 0, 0, wait);
  fs.writeFileSync(path.join(dir, `t${i}.txt`), 'x');
}
process.stdout.write('done\n');

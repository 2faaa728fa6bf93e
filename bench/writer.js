'use strict';

// Writes a share of the burst's files as fast as one process can, from
// outside the watching process, so that the watcher's own thread is free to
// read: file f is written by writer f % writers. Prints the clock at the
// first and after the last write (the system's monotonic clock, which all
// processes share).

const fs = require('node:fs');
const path = require('node:path');

const [dirsJson, countText, indexText, writersText] = process.argv.slice(2);
const dirs = JSON.parse(fs.readFileSync(dirsJson, 'utf8'));
const count = Number(countText);
const index = Number(indexText);
const writers = Number(writersText);

const start = process.hrtime.bigint();
for (let f = index; f < count; f += writers) fs.writeFileSync(path.join(dirs[f % dirs.length], `new${f}.txt`), 'x');
const end = process.hrtime.bigint();
process.stdout.write(`${JSON.stringify({ start: String(start), end: String(end) })}\n`);

'use strict';

// Performs one operation on the real file system, synchronously: the
// writers run them back to back at full speed. Paths are absolute.
//   mkdir a | mkdirp a | write a data | append a data | rename a b |
//   exchange a b | rmrf a | unlink a | rmdir a | symlink target a | pause ms

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// renameat2's exchange, which Node.js lacks, by a small program of the
// build (test/stress/model/exchange.c).
const EXCHANGE = process.env.TREEWATCH_EXCHANGE
  || path.join(__dirname, '..', '..', '..', 'build', 'test', 'stress', 'treewatch_exchange');

function exchange(a, b) {
  const run = spawnSync(EXCHANGE, [a, b], { encoding: 'utf8' });
  if (run.error) throw new Error(`${EXCHANGE}: ${run.error.message} (npm test builds it)`);
  if (run.status !== 0) throw new Error(run.stderr.trim() || `${EXCHANGE} ended with status ${run.status}`);
}

const sleeper = new Int32Array(new SharedArrayBuffer(4));

function perform(op) {
  switch (op.op) {
    case 'mkdir': return fs.mkdirSync(op.a);
    case 'mkdirp': return fs.mkdirSync(op.a, { recursive: true });
    case 'write': return fs.writeFileSync(op.a, op.data);
    case 'append': return fs.appendFileSync(op.a, op.data);
    case 'rename': return fs.renameSync(op.a, op.b);
    case 'exchange': return exchange(op.a, op.b);
    case 'rmrf': return fs.rmSync(op.a, { recursive: true });
    case 'unlink': return fs.unlinkSync(op.a);
    case 'rmdir': return fs.rmdirSync(op.a);
    case 'symlink': return fs.symlinkSync(op.target, op.a);
    case 'pause': return Atomics.wait(sleeper, 0, 0, op.ms);
    default: throw new Error(`unknown operation ${op.op}`);
  }
}

module.exports = { perform, EXCHANGE };

'use strict';

// Directory trees for the benchmarks, made with plain synchronous calls.

const fs = require('node:fs');
const path = require('node:path');

// Directories come in groups of up to 100 under the root, so a tree is two
// levels deep; files go round-robin over every directory. Returns the list
// of directories, the last one being a leaf of the last group.
function makeTree(root, dirCount, fileCount) {
  const groups = Math.max(1, Math.ceil(dirCount / 101));
  const leaves = Math.max(0, dirCount - groups);
  const dirs = [];
  for (let g = 0; g < groups; ++g) dirs.push(path.join(root, `g${g}`));
  for (let l = 0; l < leaves; ++l) dirs.push(path.join(dirs[l % groups], `d${l}`));
  fs.mkdirSync(root, { recursive: true });
  for (const dir of dirs) fs.mkdirSync(dir);
  for (let f = 0; f < fileCount; ++f) {
    fs.writeFileSync(path.join(dirs[f % dirs.length], `f${f}.txt`), 'x');
  }
  return dirs;
}

// Descriptors and threads of this process, from /proc.
function openDescriptors() {
  // The listing includes the descriptor that reads it, at every count alike.
  return fs.readdirSync('/proc/self/fd').length;
}

function threadCount() {
  return fs.readdirSync('/proc/self/task').length;
}

function residentKib(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const match = /^VmRSS:\s+(\d+) kB$/m.exec(status);
  return match ? Number(match[1]) : NaN;
}

// Nanoseconds that every thread of a process has spent on a processor;
// with butMain, every thread but the first, which runs JavaScript.
function cpuNsOf(pid, butMain = false) {
  let total = 0n;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    if (butMain && task === String(pid)) continue;
    try {
      const [onCpu] = fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ');
      total += BigInt(onCpu);
    } catch {
      // A thread that ended between the listing and the read.
    }
  }
  return total;
}

module.exports = { makeTree, openDescriptors, threadCount, residentKib, cpuNsOf };

'use strict';

// Running bin/treewatch as a child process the way a user runs it, and
// following what it writes, for the command-line tests.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const BIN = path.join(__dirname, '..', '..', 'bin', 'treewatch');
const DEADLINE_MS = 15000;
// How often a fresh file is made while waiting for the watcher to come up;
// the wait itself ends on the first reported line, not on this clock.
const STIMULUS_MS = 50;

function cliTempDir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'treewatch-cli-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts bin/treewatch and follows its output. waitFor(condition) resolves
// as soon as condition() holds after any output or the exit, and fails at
// the deadline with what the process has said so far.
function startCli(t, args, options = {}) {
  const child = spawn(process.execPath, [BIN, ...args], {
    cwd: options.cwd,
    env: options.env === undefined ? process.env : { ...process.env, ...options.env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, stdout: '', lines: [], stderr: '', exit: null, waiters: new Set() };
  let partial = '';
  const wake = () => {
    for (const waiter of run.waiters) waiter();
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    run.stdout += chunk;
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    run.lines.push(...parts);
    wake();
  });
  // Destroying our end of the pipe on purpose must not fail the test.
  child.stdout.on('error', () => {});
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    run.stderr += chunk;
    wake();
  });
  child.on('exit', (code, signal) => {
    run.exit = { code, signal };
    wake();
  });
  run.waitFor = (condition, what) =>
    new Promise((resolve, reject) => {
      const check = () => {
        if (!condition()) return false;
        run.waiters.delete(check);
        clearTimeout(timer);
        resolve();
        return true;
      };
      const timer = setTimeout(() => {
        run.waiters.delete(check);
        reject(
          new Error(
            `timed out waiting for ${what}; stdout: ${JSON.stringify(run.lines)}, ` +
              `stderr: ${JSON.stringify(run.stderr)}, exit: ${JSON.stringify(run.exit)}`,
          ),
        );
      }, DEADLINE_MS);
      run.waiters.add(check);
      check();
    });
  run.exited = () => run.waitFor(() => run.exit !== null, 'exit').then(() => run.exit);
  t.after(() => {
    if (run.exit === null) child.kill('SIGKILL');
  });
  return run;
}

function eventsOf(run) {
  return run.lines.filter((line) => line.length > 0).map((line) => JSON.parse(line));
}

function namesPath(event, file) {
  return Array.isArray(event.paths) && event.paths.includes(file);
}

// Makes a new file in dir every few milliseconds until the watcher reports
// one of them, which shows that it is watching.
async function waitUntilWatching(run, dir) {
  const made = new Set();
  let n = 0;
  const stimulus = setInterval(() => {
    const file = path.join(dir, `warm-up-${n++}`);
    fs.writeFileSync(file, 'x');
    made.add(file);
  }, STIMULUS_MS);
  try {
    await run.waitFor(
      () => eventsOf(run).some((event) => event.paths.some((p) => made.has(p))),
      `a warm-up file under ${dir} to be reported`,
    );
  } finally {
    clearInterval(stimulus);
  }
}

// The line on standard error that says every watch is in place: the paths
// as watched, and how many directories that is.
function readyLine(paths, directories) {
  const n = paths.length;
  return `treewatch: ready: watching ${paths.join(', ')} (${n} ${n === 1 ? 'path' : 'paths'}; ` +
    `${directories} ${directories === 1 ? 'directory' : 'directories'})`;
}

function waitUntilReady(run) {
  return run.waitFor(() => run.stderr.split('\n').some((l) => l.startsWith('treewatch: ready: ')), 'the ready line');
}

// The fields of /proc/<pid>/stat that the tests read: "pid (comm) state
// ppid ...", where comm may hold spaces and brackets.
function parseStat(text) {
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], ppid: Number(fields[1]) };
}

// The inode numbers of the directories watched through the inotify
// descriptors of one /proc/<pid>/fdinfo file's text: one line
// "inotify wd:N ino:HEX sdev:HEX ..." per watch.
function parseInotifyFdinfo(text) {
  return [...text.matchAll(/^inotify wd:\S+ ino:([0-9a-f]+) /gm)].map((m) => BigInt(`0x${m[1]}`));
}

// The inodes every inotify watch of the process holds.
function watchedInodes(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fdinfo`)) {
    let text;
    try {
      text = fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
    } catch {
      continue; // closed meanwhile
    }
    for (const inode of parseInotifyFdinfo(text)) inodes.add(inode);
  }
  return inodes;
}

// Which of the directories (relative to root) the process watches.
function watchedOf(pid, root, rels) {
  const inodes = watchedInodes(pid);
  return rels.filter((rel) => inodes.has(fs.statSync(path.join(root, rel), { bigint: true }).ino));
}

// Whether the process runs: a zombie, which only waits to be reaped, does
// not count. Without /proc, whether it can be signalled.
function processRunning(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
  } catch (error) {
    if (error.code === 'ENOENT') return false;
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  }
  const { state } = parseStat(stat);
  return state !== 'Z' && state !== 'X';
}

module.exports = {
  BIN,
  DEADLINE_MS,
  cliTempDir,
  startCli,
  eventsOf,
  namesPath,
  waitUntilWatching,
  readyLine,
  waitUntilReady,
  processRunning,
  parseStat,
  parseInotifyFdinfo,
  watchedInodes,
  watchedOf,
  STIMULUS_MS,
};

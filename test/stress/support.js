'use strict';

// Shared pieces of the stress tests: temporary trees, process figures read
// from /proc/self, waiting for a condition until a deadline, and child
// processes with a deadline. Each stress case runs its load in a child
// process, so that what it measures or provokes (descriptors, threads,
// memory, exits, lowered limits) belongs to that child alone.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const repoRoot = path.resolve(__dirname, '..', '..');

const createdDirs = [];
process.on('exit', () => {
  for (const dir of createdDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh directory, resolved through symbolic links (the watcher reports
// real paths), removed when the test process ends.
function tempDir(prefix = 'tw-stress-') {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  createdDirs.push(dir);
  return dir;
}

// Open descriptors, threads and resident memory of this process.
function procFigures() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return {
    fds: fs.readdirSync('/proc/self/fd').length,
    threads: field('Threads'),
    rssKiB: field('VmRSS'),
  };
}

// What each open descriptor of this process is, for messages.
function fdLinks() {
  return fs.readdirSync('/proc/self/fd').map((fd) => {
    try {
      return `${fd}:${fs.readlinkSync(`/proc/self/fd/${fd}`)}`;
    } catch {
      return `${fd}:?`;
    }
  });
}

// Resolves once check() returns a truthy value, polling every few
// milliseconds; rejects with describe() after the deadline.
function waitUntil(check, deadlineMs, describe = () => '') {
  const end = Date.now() + deadlineMs;
  return new Promise((resolve, reject) => {
    const poll = () => {
      const value = check();
      if (value) return resolve(value);
      if (Date.now() > end) return reject(new Error(`condition not met within ${deadlineMs} ms ${describe()}`));
      return setTimeout(poll, 5);
    };
    poll();
  });
}

// Runs source as a Node.js program and resolves with how it ended. The
// program finds the package in TREEWATCH_ROOT and writes one JSON line per
// report to its standard output; lines() parses them. The child is killed
// at the deadline, and timedOut says so.
function runChild(source, { nodeArgs = [], env = {}, deadlineMs = 60000, spawnOptions = {}, command } = {}) {
  return new Promise((resolve) => {
    const [file, args] = command
      ? command([...nodeArgs, '-e', source])
      : [process.execPath, [...nodeArgs, '-e', source]];
    const child = spawn(file, args, {
      env: { ...process.env, TREEWATCH_ROOT: repoRoot, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      ...spawnOptions,
    });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, deadlineMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const lines = () => stdout.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
      resolve({ status, signal, stdout, stderr, timedOut, lines });
    });
  });
}

function childReport(r) {
  const cut = (s) => (s.length > 4000 ? `${s.slice(0, 2000)}\n...\n${s.slice(-2000)}` : s);
  return `status=${r.status} signal=${r.signal} timedOut=${r.timedOut}\n--- stdout\n${cut(r.stdout)}\n--- stderr\n${cut(r.stderr)}`;
}

// The child ended by itself with the given status and no signal.
function assertEnded(assert, r, status = 0) {
  assert.strictEqual(r.timedOut, false, `the child did not end by itself\n${childReport(r)}`);
  assert.strictEqual(r.signal, null, childReport(r));
  assert.strictEqual(r.status, status, childReport(r));
}

// Source text shared by the child programs: the package, the figures, a
// deadline-bound wait and a report line.
const childPrelude = `
  const fs = require('node:fs');
  const path = require('node:path');
  const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
  ${procFigures.toString()}
  ${fdLinks.toString()}
  ${waitUntil.toString()}
  const report = (obj) => process.stdout.write(JSON.stringify(obj) + '\\n');
  // The host opens a descriptor of its own when standard output is first
  // used; using it here keeps that out of every figure taken later.
  process.stdout.write('');
  const settle = () => new Promise((r) => setImmediate(r));
`;

module.exports = {
  repoRoot,
  tempDir,
  procFigures,
  fdLinks,
  waitUntil,
  runChild,
  childReport,
  assertEnded,
  childPrelude,
};

'use strict';

// Shared pieces of the JavaScript tests: temporary directories, a collector
// for callback calls that waits for a condition until a deadline, and child
// processes with a deadline.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert');
const { spawn } = require('node:child_process');

const repoRoot = path.resolve(__dirname, '..', '..');
const addonPath = path.join(repoRoot, 'build', 'Release', 'treewatch.node');
const supportPath = path.join(repoRoot, 'build', 'Release', 'treewatch_test_support.node');

const { watch, unwatch } = require(repoRoot);

const DEFAULT_DEADLINE_MS = 10000;

// Directories are removed when the test process ends, after every watch on
// them has been undone, so that no test sees the removal of its own root.
const createdDirs = [];
process.on('exit', () => {
  for (const dir of createdDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh directory, resolved through symbolic links (the watcher reports
// real paths).
function tempDir() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tw-')));
  createdDirs.push(dir);
  return dir;
}

// watch, undone with unwatch when the test ends: an unwatched handle no
// longer holds the test process open.
function watchFor(t, dir, callback) {
  const handle = watch(dir, callback);
  t.after(() => unwatch(handle, dir));
  return handle;
}

// The companion add-on of the tests, or null when the build has none.
function loadSupport() {
  return fs.existsSync(supportPath) ? require(supportPath) : null;
}

function describeCall(c) {
  if (c.error !== null) {
    const e = c.error;
    const shown = e instanceof Error ? `Error(code=${JSON.stringify(e.code)}, message=${JSON.stringify(e.message)})` : String(e);
    return `[argc=${c.argc}] error ${shown}`;
  }
  return `[argc=${c.argc}] ${c.json}`;
}

// The platforms whose rename events carry a tracker, the same number in
// both halves. The number is the platform's pick: texts are compared with
// it written as T, and pairedTrackers checks that each number comes twice.
// Windows pairs them by the file ids of its extended records, which Wine
// does not give.
const renamesTracked = process.platform === 'linux' ||
  (process.platform === 'win32' && process.env.TREEWATCH_UNDER_WINE === undefined);
const TRACKER = /"tracker":(\d+)/;
const trackerAsT = (json) => json.replace(TRACKER, '"tracker":T');
function pairedTrackers(texts) {
  const trackers = texts.map((json) => json.match(TRACKER)?.[1]).filter(Boolean);
  assert.strictEqual(new Set(trackers).size * 2, trackers.length, `trackers in pairs: ${texts.join('\n')}`);
}

// At most the first and last 20 calls, so that a flood stays readable.
function describeCalls(calls) {
  const line = (c) => `  ${describeCall(c)}`;
  if (calls.length <= 40) return calls.map(line).join('\n');
  return [...calls.slice(0, 20).map(line), `  ... ${calls.length - 40} more ...`, ...calls.slice(-20).map(line)].join('\n');
}

// Records every call of its callback. Each call becomes
// { self, argc, error, json, event }: event is the parsed JSON text, or null
// for a call with an error.
function collect() {
  const calls = [];
  const waiters = [];

  function settle() {
    for (let i = waiters.length - 1; i >= 0; i -= 1) {
      const w = waiters[i];
      const found = calls.find((c) => w.predicate(c.event, c));
      if (found !== undefined) {
        waiters.splice(i, 1);
        clearTimeout(w.timer);
        w.resolve(found);
      }
    }
  }

  function callback(error, json) {
    const call = { self: this, argc: arguments.length, error, json, event: null };
    if (error === null && typeof json === 'string') call.event = JSON.parse(json);
    calls.push(call);
    settle();
  }

  // Resolves with the first call, earlier or later, for which predicate
  // (event, call) holds; event is null for calls with an error. Fails after
  // the deadline, listing every call seen.
  function waitFor(predicate, deadlineMs = DEFAULT_DEADLINE_MS) {
    return new Promise((resolve, reject) => {
      const w = { predicate, resolve, timer: null };
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        const seen = calls.length === 0 ? '  (no calls)' : describeCalls(calls);
        reject(new Error(`no matching call within ${deadlineMs} ms; saw:\n${seen}`));
      }, deadlineMs);
      waiters.push(w);
      settle();
    });
  }

  return {
    callback,
    calls,
    waitFor,
    texts: () => calls.filter((c) => c.error === null).map((c) => c.json),
    describe: () => describeCalls(calls),
  };
}

// Runs source as a Node.js program in a child process and resolves with how
// it ended. The child is killed at the deadline, and timedOut says so. With
// file, source is null and the program is that file, given args; command
// runs the program through another one (such as unshare), which is given
// commandArgs before node's own.
function runChild(source, {
  nodeArgs = [], env = {}, deadlineMs = 20000, onStdout, cwd, file, args = [], command, commandArgs = [], uid,
} = {}) {
  return new Promise((resolve) => {
    const program = file === undefined ? ['-e', source] : [file];
    const nodeCommand = [process.execPath, ...nodeArgs, ...program, ...args];
    const [exe, ...argv] = command === undefined ? nodeCommand : [command, ...commandArgs, ...nodeCommand];
    const child = spawn(exe, argv, {
      env: { ...process.env, TREEWATCH_ROOT: repoRoot, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      cwd,
      uid,
    });
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      stdout += d;
      if (onStdout) onStdout(stdout, child);
    });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, deadlineMs);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, timedOut });
    });
  });
}

// A project in a fresh directory with this package installed as its
// dependency "treewatch" (a link in node_modules, as a file: dependency
// gives), so that it is loaded by its name, as users load it.
function installedPackage() {
  const project = tempDir();
  fs.mkdirSync(path.join(project, 'node_modules'));
  fs.symlinkSync(repoRoot, path.join(project, 'node_modules', 'treewatch'), 'dir');
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({
    name: 'uses-treewatch', private: true, dependencies: { treewatch: `file:${repoRoot}` },
  }));
  return project;
}

// A readable account of a child's end, for assertion messages.
function childReport(r) {
  return `status=${r.status} signal=${r.signal} timedOut=${r.timedOut}\n--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`;
}

// A child that ended by itself, with status 0, nothing on standard error
// and exactly these lines on standard output.
function assertCleanEnd(r, stdout) {
  assert.strictEqual(r.timedOut, false, `the child did not end by itself\n${childReport(r)}`);
  assert.strictEqual(r.signal, null, childReport(r));
  assert.strictEqual(r.status, 0, childReport(r));
  assert.strictEqual(r.stderr, '', childReport(r));
  assert.deepStrictEqual(r.stdout.trim().split('\n'), stdout, childReport(r));
}

module.exports = {
  repoRoot,
  addonPath,
  tempDir,
  watchFor,
  loadSupport,
  collect,
  runChild,
  childReport,
  assertCleanEnd,
  installedPackage,
  renamesTracked,
  trackerAsT,
  pairedTrackers,
};

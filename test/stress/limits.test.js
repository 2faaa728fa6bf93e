'use strict';

// The kernel's inotify limits, provoked for real, each in a child process
// with a user namespace of its own (unshare --user --map-root-user). There
// /proc/sys/user/max_inotify_watches and max_inotify_instances are that
// namespace's limits, counted from nothing: nothing outside the child is
// touched, and nothing needs setting back. The child refuses to lower a
// limit of the initial namespace, which is the whole machine's. Every tree
// is made and removed here, in the parent, so that it goes whatever
// becomes of the child.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { runChild, childReport, assertEnded, childPrelude } = require('./support');

function userNamespaceSkip() {
  const probe = spawnSync('unshare', ['--user', '--map-root-user', 'true']);
  if (probe.status === 0) return false;
  const why = probe.error ? probe.error.message : String(probe.stderr).trim();
  return `cannot make a user namespace here: ${why}`;
}
const skip = userNamespaceSkip();
if (skip) process.stdout.write(`# skipping the inotify limit tests: ${skip}\n`);

const inUserNamespace = (args) => ['unshare', ['--user', '--map-root-user', process.execPath, ...args]];

// A fresh tree for one test, removed when the test ends, passed or failed.
function treeFor(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tw-limit-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const setLimit = `
  function setLimit(which, value) {
    if (fs.readFileSync('/proc/self/uid_map', 'utf8').includes('4294967295')) {
      throw new Error('not in a user namespace of its own');
    }
    fs.writeFileSync('/proc/sys/user/max_inotify_' + which, String(value));
  }
`;

// The callback's calls, sorted: the watch-limit errors, Rescans, creations
// and every path reported.
const recorder = `
  function record(root) {
    const r = { errors: [], rescans: new Set(), created: new Set(), paths: new Set() };
    r.handle = watch(root, (error, json) => {
      if (error) { r.errors.push({ code: error.code, message: error.message }); return; }
      const event = JSON.parse(json);
      for (const p of event.paths) r.paths.add(p);
      if (event.attrs.flag === 'Rescan') r.rescans.add(event.paths[0]);
      if (event.type.create) r.created.add(event.paths[0]);
    });
    return r;
  }
`;

const watchesSource = `
  ${childPrelude}
  ${setLimit}
  ${recorder}
  const root = process.env.TW_ROOT;
  const dirs = [];
  for (let i = 0; i < 500; i += 1) {
    dirs.push(path.join(root, 'd' + i));
    fs.mkdirSync(dirs[i]);
  }
  setLimit('watches', 300);
  const r = record(root);
  (async () => {
    // 300 watches for the root, its parent and 500 directories.
    await waitUntil(() => r.errors.length > 0 && r.rescans.size >= 201, 30000).catch(() => {});
    const leftOut = dirs.filter((d) => r.rescans.has(d));
    const atStart = { errors: r.errors.slice(), leftOut: leftOut.length };
    // Frees the watches of the removed ones that were watched.
    for (const d of dirs.slice(0, 250)) fs.rmdirSync(d);
    const left = dirs.slice(250);
    // Each left out until now is watched; a file made in each of the 250
    // is then reported.
    let files = [];
    let round = 0;
    const reported = () => files.length > 0 && files.every((f) => r.paths.has(f));
    const end = Date.now() + 30000;
    while (Date.now() < end && !reported()) {
      round += 1;
      files = left.map((d) => path.join(d, 'f' + round));
      files.forEach((f) => fs.writeFileSync(f, ''));
      await waitUntil(reported, 2000).catch(() => {});
    }
    unwatch(r.handle, root);
    report({
      atStart,
      reported: files.filter((f) => r.paths.has(f)).length,
      rounds: round,
      errors: r.errors,
      falseCreates: dirs.filter((d) => r.created.has(d)).slice(0, 5),
    });
  })();
`;

test('with 300 watches allowed, 500 directories get one WatchLimitReached error and Rescans, and all 250 left after 250 are removed report again', { skip }, async (t) => {
  const root = treeFor(t);
  const r = await runChild(watchesSource, { env: { TW_ROOT: root }, command: inUserNamespace, deadlineMs: 120000 });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.ok(result, childReport(r));
  const limitError = { code: 'GenericFailure', message: 'OS file watch limit reached.' };
  assert.deepStrictEqual(result.atStart.errors, [limitError], childReport(r));
  assert.strictEqual(result.atStart.leftOut, 201, childReport(r));
  // Files are made round after round until a round is reported whole: a
  // directory left out is watched a moment after the removals are read.
  assert.strictEqual(result.reported, 250, childReport(r));
  assert.deepStrictEqual(result.errors, [limitError], `one error for the episode\n${childReport(r)}`);
  assert.deepStrictEqual(result.falseCreates, [], childReport(r));
  const lines = r.stderr.split('\n').filter((l) => l.includes('fs.inotify.max_user_watches'));
  assert.strictEqual(lines.length, 1, `want one line naming the setting\n${childReport(r)}`);
  assert.match(lines[0], /\(300\)/, lines[0]);
});

const noWatchSource = `
  ${childPrelude}
  ${setLimit}
  ${recorder}
  const root = process.env.TW_ROOT;
  fs.mkdirSync(path.join(root, 'sub'));
  setLimit('watches', 0);
  let r;
  let thrown = null;
  try {
    r = record(root);
  } catch (e) {
    thrown = e.message;
  }
  (async () => {
    if (thrown !== null) { report({ thrown }); return; }
    await waitUntil(() => r.errors.length > 0 && r.rescans.has(root), 10000).catch(() => {});
    const atZero = { errors: r.errors.slice(), rescan: r.rescans.has(root), created: [...r.created] };
    setLimit('watches', 100);
    const file = path.join(root, 'sub', 'f');
    let round = 0;
    const end = Date.now() + 20000;
    while (Date.now() < end && ![...r.paths].some((p) => p.startsWith(file))) {
      round += 1;
      fs.writeFileSync(file + round, '');
      await waitUntil(() => r.paths.has(file + round), 1000).catch(() => {});
    }
    unwatch(r.handle, root);
    report({ thrown, atZero, reportedAfter: [...r.paths].some((p) => p.startsWith(file)), created: [...r.created] });
  })();
`;

test('with no watch allowed, watch of an existing directory goes on without a false create, and reports once the limit is raised', { skip }, async (t) => {
  const root = treeFor(t);
  const r = await runChild(noWatchSource, { env: { TW_ROOT: root }, command: inUserNamespace, deadlineMs: 60000 });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.ok(result, childReport(r));
  assert.strictEqual(result.thrown, null, childReport(r));
  assert.deepStrictEqual(result.atZero, {
    errors: [{ code: 'GenericFailure', message: 'OS file watch limit reached.' }],
    rescan: true,
    created: [],
  }, childReport(r));
  assert.strictEqual(result.reportedAfter, true, childReport(r));
  // Only the probe files were made.
  assert.deepStrictEqual(result.created.filter((p) => !p.startsWith(path.join(root, 'sub', 'f'))), [], childReport(r));
});

const manySource = `
  ${childPrelude}
  ${setLimit}
  setLimit('instances', Number(process.env.TW_INSTANCES));
  const count = Number(process.env.TW_WATCHES);
  const base = process.env.TW_ROOT;
  const roots = [];
  for (let i = 0; i < count; i += 1) {
    roots.push(path.join(base, 't' + i));
    fs.mkdirSync(path.join(roots[i], 'sub'), { recursive: true });
  }
  const heard = new Set();
  const strays = [];
  let failure = null;
  const handles = [];
  for (let i = 0; i < count && failure === null; i += 1) {
    const want = path.join(roots[i], 'sub', 'f');
    try {
      handles.push(watch(roots[i], (error, json) => {
        if (error) { strays.push(error.message); return; }
        const p = JSON.parse(json).paths[0];
        if (p === want) heard.add(i); else if (!p.startsWith(roots[i] + '/')) strays.push(p);
      }));
    } catch (e) {
      failure = i + ': ' + e.message;
    }
  }
  roots.forEach((root) => fs.writeFileSync(path.join(root, 'sub', 'f'), 'x'));
  waitUntil(() => failure !== null || heard.size === count, 60000).then(() => {}, () => {}).then(() => {
    handles.forEach((h, i) => unwatch(h, roots[i]));
    report({ watched: handles.length, heard: heard.size, failure, strays: strays.slice(0, 5) });
  });
`;

test('with fs.inotify.max_user_instances at 8, 5,000 watches of distinct trees in one process all report', { skip }, async (t) => {
  const root = treeFor(t);
  const r = await runChild(manySource, {
    env: { TW_INSTANCES: '8', TW_WATCHES: '5000', TW_ROOT: root }, command: inUserNamespace, deadlineMs: 120000,
  });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.deepStrictEqual(result, { watched: 5000, heard: 5000, failure: null, strays: [] }, childReport(r));
});

const noInstanceSource = `
  ${childPrelude}
  ${setLimit}
  setLimit('instances', 0);
  const root = process.env.TW_ROOT;
  let thrown = null;
  try {
    unwatch(watch(root, () => {}), root);
  } catch (e) {
    thrown = { code: e.code, message: e.message, isError: e instanceof Error };
  }
  report({ thrown });
`;

test('with no inotify instance allowed, watch throws an error naming fs.inotify.max_user_instances', { skip }, async (t) => {
  const root = treeFor(t);
  const r = await runChild(noInstanceSource, { env: { TW_ROOT: root }, command: inUserNamespace, deadlineMs: 60000 });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.ok(result && result.thrown, `watch never threw\n${childReport(r)}`);
  assert.strictEqual(result.thrown.isError, true, JSON.stringify(result));
  assert.strictEqual(result.thrown.code, 'GenericFailure', JSON.stringify(result));
  assert.match(result.thrown.message, /fs\.inotify\.max_user_instances/, JSON.stringify(result));
});

'use strict';

// The kernel's inotify limits, provoked for real: with
// fs.inotify.max_user_watches lowered, a tree larger than the limit brings
// a Rescan event and one standard-error line that names the setting. That
// limit is lowered for the whole machine, which needs root, and the old
// value is always put back: at the end of each test, and on the way out of
// this process. The instance limit is lowered in a user namespace: every
// watch of a process shares one instance, so thousands of watches need a
// few, and with none allowed watch throws an error that names the setting.
//
// The limits count per user, and this machine may be running other work as
// root, so the provoking program runs as the unprivileged user nobody (which
// starts with nothing in use) and each limit is lowered only to a value well
// above what any user has in use at the moment.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

const { runChild, childReport, assertEnded, childPrelude } = require('./support');

const WATCHES = '/proc/sys/fs/inotify/max_user_watches';
const NOBODY = 65534;

function skipReason() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return 'needs root to lower the inotify limits';
  }
  try {
    fs.accessSync(WATCHES, fs.constants.W_OK);
  } catch {
    return 'the inotify limits cannot be written here';
  }
  return false;
}

const readLimit = (file) => Number(fs.readFileSync(file, 'utf8').trim());

// Every limit lowered here, with its old value, until it is put back.
const lowered = new Map();
function restoreAll() {
  for (const [file, value] of lowered) {
    try {
      fs.writeFileSync(file, String(value));
      lowered.delete(file);
    } catch (e) {
      process.stderr.write(`could not restore ${file} to ${value}: ${e.message}\n`);
    }
  }
}
process.on('exit', restoreAll);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    restoreAll();
    process.exit(128 + 1);
  });
}

async function withLimit(file, value, body) {
  const old = readLimit(file);
  lowered.set(file, old);
  try {
    fs.writeFileSync(file, String(Math.min(old, value)));
    return await body(Math.min(old, value));
  } finally {
    restoreAll();
    assert.strictEqual(readLimit(file), old, `${file} was not restored`);
  }
}

// Inotify instances and watches in use, the most of any one user.
function inotifyUse() {
  const byUser = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    let uid;
    let fds;
    try {
      uid = fs.statSync(`/proc/${pid}`).uid;
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;  // ended meanwhile
    }
    const use = byUser.get(uid) ?? { instances: 0, watches: 0 };
    for (const fd of fds) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) !== 'anon_inode:inotify') continue;
        use.instances += 1;
        use.watches += (fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8').match(/^inotify wd:/gm) ?? []).length;
      } catch {
        // closed meanwhile
      }
    }
    byUser.set(uid, use);
  }
  const all = [...byUser.values()];
  return {
    instances: Math.max(0, ...all.map((u) => u.instances)),
    watches: Math.max(0, ...all.map((u) => u.watches)),
  };
}

function runAsNobody(source, env, deadlineMs) {
  return runChild(source, { env, deadlineMs, spawnOptions: { uid: NOBODY, gid: NOBODY, cwd: '/' } });
}

const watchesSource = `
  ${childPrelude}
  const os = require('node:os');
  const limit = Number(process.env.TW_LIMIT);
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tw-limit-')));
  process.on('exit', () => fs.rmSync(root, { recursive: true, force: true }));
  // More directories than the limit allows watches for.
  for (let i = 0; i < limit + 500; i += 1) fs.mkdirSync(root + '/d' + i);
  let rescan = null;
  const handle = watch(root, (error, json) => {
    if (error) { report({ error: error.message }); return; }
    const event = JSON.parse(json);
    if (event.attrs.flag === 'Rescan' && rescan === null) rescan = event;
  });
  waitUntil(() => rescan !== null, 30000).then(
    () => { unwatch(handle, root); report({ root, rescan }); },
    () => { unwatch(handle, root); report({ root, rescan: null }); });
`;

test('with fs.inotify.max_user_watches lowered, a larger tree brings a Rescan event and a standard-error line', { skip: skipReason() }, async () => {
  const use = inotifyUse();
  await withLimit(WATCHES, use.watches + 8000, async (limit) => {
    const r = await runAsNobody(watchesSource, { TW_LIMIT: String(limit) }, 90000);
    assertEnded(assert, r, 0);
    const [result] = r.lines();
    assert.ok(result && result.rescan, `no Rescan event\n${childReport(r)}`);
    assert.ok(result.rescan.paths[0].startsWith(result.root), JSON.stringify(result));
    const lines = r.stderr.split('\n').filter((l) => l.includes('fs.inotify.max_user_watches'));
    assert.strictEqual(lines.length, 1, `want one line naming the setting\n${childReport(r)}`);
    assert.match(lines[0], new RegExp(`\\(${limit}\\)`), lines[0]);
  });
});

// The instance limit is lowered in a user namespace of the child's own,
// where it is that namespace's limit: nothing outside the child is touched.
function userNamespaceSkip() {
  const probe = spawnSync('unshare', ['--user', '--map-root-user', 'true']);
  return probe.status === 0 ? false : 'cannot make a user namespace here';
}
const inUserNamespace = (args) => ['unshare', ['--user', '--map-root-user', process.execPath, ...args]];
const lowerInstances = `
  // Never the initial namespace, whose limit is the whole machine's.
  if (fs.readFileSync('/proc/self/uid_map', 'utf8').includes('4294967295')) throw new Error('not in a namespace of its own');
  fs.writeFileSync('/proc/sys/user/max_inotify_instances', process.env.TW_INSTANCES);
`;

const manySource = `
  ${childPrelude}
  ${lowerInstances}
  const os = require('node:os');
  const count = Number(process.env.TW_WATCHES);
  const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tw-limit-')));
  process.on('exit', () => fs.rmSync(base, { recursive: true, force: true }));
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

test('with fs.inotify.max_user_instances at 8, 5,000 watches of distinct trees in one process all report', { skip: userNamespaceSkip() }, async () => {
  const r = await runChild(manySource, {
    env: { TW_INSTANCES: '8', TW_WATCHES: '5000' }, command: inUserNamespace, deadlineMs: 120000,
  });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.deepStrictEqual(result, { watched: 5000, heard: 5000, failure: null, strays: [] }, childReport(r));
});

const noInstanceSource = `
  ${childPrelude}
  ${lowerInstances}
  const os = require('node:os');
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tw-limit-')));
  let thrown = null;
  try {
    unwatch(watch(root, () => {}), root);
  } catch (e) {
    thrown = { code: e.code, message: e.message, isError: e instanceof Error };
  }
  fs.rmSync(root, { recursive: true, force: true });
  report({ thrown });
`;

test('with no inotify instance allowed, watch throws an error naming fs.inotify.max_user_instances', { skip: userNamespaceSkip() }, async () => {
  const r = await runChild(noInstanceSource, { env: { TW_INSTANCES: '0' }, command: inUserNamespace, deadlineMs: 60000 });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.ok(result && result.thrown, `watch never threw\n${childReport(r)}`);
  assert.strictEqual(result.thrown.isError, true, JSON.stringify(result));
  assert.strictEqual(result.thrown.code, 'GenericFailure', JSON.stringify(result));
  assert.match(result.thrown.message, /fs\.inotify\.max_user_instances/, JSON.stringify(result));
});

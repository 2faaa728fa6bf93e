'use strict';

// Watches that end with their JavaScript environment instead of by unwatch:
// worker threads that watch and are terminated, at different moments of
// their watch, 100 times; and process.exit() called from inside a
// callback while changes keep arriving.

const test = require('node:test');
const assert = require('node:assert');

const { tempDir, runChild, childReport, assertEnded, childPrelude } = require('./support');

const ROUNDS = 100;

// The worker: watches its own directory, writes files into it in a loop,
// and tells the main thread about its first event. Some callbacks call
// process.exit(), which ends only the worker.
const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const fs = require('node:fs');
  const { watch } = require(workerData.pkg);
  const { dir, exitInCallback } = workerData;
  let told = false;
  watch(dir, (error, json) => {
    if (error) { parentPort.postMessage({ error: error.message }); return; }
    if (!told) { told = true; parentPort.postMessage({ event: JSON.parse(json).paths[0] }); }
    if (exitInCallback) process.exit(3);
  });
  parentPort.postMessage({ watching: true });
  let n = 0;
  const write = () => { fs.writeFileSync(dir + '/f' + (n % 50), String(n)); n += 1; setImmediate(write); };
  write();
`;

const main = `
  ${childPrelude}
  const { Worker } = require('node:worker_threads');
  const root = process.env.TW_DIR;
  const rounds = Number(process.env.TW_ROUNDS);
  // When the main thread terminates the worker: as soon as it watches, on
  // its first event, or after its events have been flowing for a while;
  // or the worker ends itself with process.exit() in its callback.
  const moments = ['watching', 'event', 'flowing', 'exit-in-callback'];

  function round(i) {
    const moment = moments[i % moments.length];
    const dir = root + '/w' + i;
    fs.mkdirSync(dir);
    return new Promise((resolve, reject) => {
      const worker = new Worker(${JSON.stringify(workerSource)}, {
        eval: true,
        workerData: { pkg: process.env.TREEWATCH_ROOT, dir, exitInCallback: moment === 'exit-in-callback' },
      });
      let sawEvent = false;
      worker.on('message', (m) => {
        if (m.error) reject(new Error('worker callback error: ' + m.error));
        if (m.event) {
          if (!m.event.startsWith(dir + '/')) reject(new Error('foreign path ' + m.event));
          sawEvent = true;
        }
        if (moment === 'watching' && m.watching) worker.terminate();
        if (moment === 'event' && m.event) worker.terminate();
        if (moment === 'flowing' && m.event) setTimeout(() => worker.terminate(), 50);
      });
      worker.on('error', reject);
      worker.on('exit', (code) => resolve({ moment, code, sawEvent }));
    });
  }

  async function main() {
    const before = procFigures();
    const ends = [];
    // Four workers at a time.
    for (let i = 0; i < rounds; i += 4) {
      ends.push(...await Promise.all([0, 1, 2, 3].filter((k) => i + k < rounds).map((k) => round(i + k))));
    }
    await waitUntil(() => procFigures().threads <= before.threads + 1, 20000,
      () => JSON.stringify({ before, now: procFigures() }));
    report({ before, after: procFigures(), ends });
  }
  main().catch((e) => { console.error(e.stack); process.exit(1); });
`;

test('100 worker threads that watch and are terminated, or exit in their callback', async () => {
  const root = tempDir();
  const r = await runChild(main, { env: { TW_DIR: root, TW_ROUNDS: String(ROUNDS) }, deadlineMs: 120000 });
  assertEnded(assert, r, 0);
  assert.strictEqual(r.stderr, '', childReport(r));
  const [result] = r.lines();
  assert.ok(result, childReport(r));
  assert.strictEqual(result.ends.length, ROUNDS);
  for (const end of result.ends) {
    // terminate() ends a worker with code 1; process.exit(3) with 3.
    const want = end.moment === 'exit-in-callback' ? 3 : 1;
    assert.strictEqual(end.code, want, JSON.stringify(end));
    if (end.moment !== 'watching') assert.ok(end.sawEvent, JSON.stringify(end));
  }
  // The worker threads, and the watchers' threads with them, are gone; one
  // thread of slack for the host's own, which may start lazily.
  assert.ok(result.after.threads <= result.before.threads + 1, JSON.stringify(result));
});

// Many watchers with changes flowing into all of them; the first callback
// that sees its file ends the process with status 7.
const exitSource = `
  ${childPrelude}
  const root = process.env.TW_DIR;
  const dirs = [];
  for (let i = 0; i < 20; i += 1) { dirs.push(root + '/d' + i); fs.mkdirSync(dirs[i]); }
  let calls = 0;
  const handles = dirs.map((d) => watch(d, () => { calls += 1; if (calls === 500) process.exit(7); }));
  let n = 0;
  const write = () => {
    for (const d of dirs) fs.writeFileSync(d + '/f' + (n % 10), String(n));
    n += 1;
    setImmediate(write);
  };
  write();
  globalThis.keep = handles;
`;

test('process.exit() from inside a callback while 20 watchers are busy ends the process with that status', async () => {
  const root = tempDir();
  const r = await runChild(exitSource, { env: { TW_DIR: root }, deadlineMs: 60000 });
  assertEnded(assert, r, 7);
  assert.strictEqual(r.stderr, '', childReport(r));
});

// The main thread and four workers watch their own trees: all share the
// process's one inotify instance, and a terminated worker's kernel watches
// go with it while the main thread's watch goes on.
const sharedSource = `
  ${childPrelude}
  const { Worker } = require('node:worker_threads');
  const root = process.env.TW_DIR;
  function inotifyUse() {
    const use = { instances: 0, watches: 0 };
    for (const fd of fs.readdirSync('/proc/self/fd')) {
      try {
        if (fs.readlinkSync('/proc/self/fd/' + fd) !== 'anon_inode:inotify') continue;
        use.instances += 1;
        use.watches += (fs.readFileSync('/proc/self/fdinfo/' + fd, 'utf8').match(/^inotify wd:/gm) || []).length;
      } catch {}
    }
    return use;
  }
  const workerSource = ${JSON.stringify(`
    const { parentPort, workerData } = require('node:worker_threads');
    const fs = require('node:fs');
    const { watch } = require(workerData.pkg);
    const want = workerData.dir + '/a/f';
    watch(workerData.dir, (error, json) => {
      if (!error && JSON.parse(json).paths[0] === want) parentPort.postMessage('reported');
    });
    fs.writeFileSync(want, 'x');
  `)};
  async function main() {
    fs.mkdirSync(root + '/main/sub', { recursive: true });
    let heard = false;
    const handle = watch(root + '/main', (error, json) => {
      if (!error && JSON.parse(json).paths[0] === root + '/main/sub/f') heard = true;
    });
    const mainOnly = inotifyUse();
    const workers = [0, 1, 2, 3].map((k) => {
      const dir = root + '/w' + k;
      fs.mkdirSync(dir + '/a', { recursive: true });
      fs.mkdirSync(dir + '/b');
      return new Worker(workerSource, { eval: true, workerData: { pkg: process.env.TREEWATCH_ROOT, dir } });
    });
    await Promise.all(workers.map((w) => new Promise((resolve, reject) => {
      w.once('message', resolve);
      w.once('error', reject);
    })));
    const all = inotifyUse();
    await Promise.all(workers.map((w) => w.terminate()));
    await waitUntil(() => inotifyUse().watches === mainOnly.watches, 20000, () => JSON.stringify(inotifyUse()));
    const after = inotifyUse();
    fs.writeFileSync(root + '/main/sub/f', 'x');
    await waitUntil(() => heard, 20000);
    unwatch(handle, root + '/main');
    report({ mainOnly, all, after, heard });
  }
  main().catch((e) => { console.error(e.stack); process.exit(1); });
`;

test('watches of the main thread and of worker threads share one inotify instance, and a terminated worker lets go of its watches', async () => {
  const root = tempDir();
  const r = await runChild(sharedSource, { env: { TW_DIR: root }, deadlineMs: 60000 });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.ok(result, childReport(r));
  assert.strictEqual(result.mainOnly.instances, 1, JSON.stringify(result));
  // Each worker's tree: its three directories.
  assert.deepStrictEqual(result.all, { instances: 1, watches: result.mainOnly.watches + 4 * 3 }, JSON.stringify(result));
  assert.deepStrictEqual(result.after, result.mainOnly, JSON.stringify(result));
  assert.strictEqual(result.heard, true);
});

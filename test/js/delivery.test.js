'use strict';

// Events from real file-system changes reach the callback: the exact JSON
// texts, the calling convention, errors for names that are not UTF-8, and
// callbacks that throw.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');

const {
  tempDir, watchFor, collect, runChild, childReport, loadSupport, renamesTracked, trackerAsT, pairedTrackers,
} = require('./helpers');
const { watch, unwatch } = require('../..');

const about = (file) => (e) => e !== null && e.paths.includes(file);

// The text of an event with one path and no attributes, written out by the
// JSON rules: members "type", "paths", "attrs" in that order, no spaces.
const text = (type, file) => `{"type":${type},"paths":[${JSON.stringify(file)}],"attrs":{}}`;
const CREATE_FILE = '{"create":{"kind":"file"}}';
const WRITE_CONTENT = '{"modify":{"kind":"data","mode":"content"}}';
const RENAME_FROM = '{"modify":{"kind":"rename","mode":"from"}}';
const REMOVE_FILE = '{"remove":{"kind":"file"}}';
const tracked = (type, file) => `{"type":${type},"paths":[${JSON.stringify(file)}],"attrs":{"tracker":T}}`;
const renameText = renamesTracked ? tracked : text;

function assertEventCall(call) {
  assert.strictEqual(call.self, undefined, 'this is undefined in the callback');
  assert.strictEqual(call.argc, 2, `two arguments: ${call.json}`);
  assert.strictEqual(call.error, null);
  assert.strictEqual(typeof call.json, 'string');
}

// Windows reports one write as one or more modifications, so the exact list
// of texts holds elsewhere only; the Windows tests check each change by itself.
const windowsBursts = process.platform === 'win32' && 'a write may give several modifications on Windows';

test('a file created, written, renamed and removed arrives as the exact JSON texts, in order', { skip: windowsBursts }, async (t) => {
  const dir = tempDir();
  const a = path.join(dir, 'a.txt');
  const b = path.join(dir, 'b.txt');
  const seen = collect();
  watchFor(t, dir, seen.callback);

  // Each step waits for its own event, so the order of the steps is the
  // order of the calls.
  const steps = [
    { change: () => fs.writeFileSync(a, ''), want: [text(CREATE_FILE, a)] },
    { change: () => fs.appendFileSync(a, 'some text'), want: [text(WRITE_CONTENT, a)] },
    { change: () => fs.renameSync(a, b), want: [renameText(RENAME_FROM, a), renameText(RENAME_FROM, b)] },
    { change: () => fs.unlinkSync(b), want: [text(REMOVE_FILE, b)] },
  ];
  const expected = [];
  for (const step of steps) {
    step.change();
    expected.push(...step.want);
    const last = step.want[step.want.length - 1];
    await seen.waitFor((e, c) => c.json !== undefined && trackerAsT(c.json) === last);
  }
  for (const call of seen.calls) assertEventCall(call);
  assert.deepStrictEqual(seen.texts().map(trackerAsT), expected, seen.describe());
  pairedTrackers(seen.texts());
});

test('several changes in a row arrive as separate calls in the order they happened', async (t) => {
  const dir = tempDir();
  const seen = collect();
  watchFor(t, dir, seen.callback);
  const files = Array.from({ length: 40 }, (_, i) => path.join(dir, `f${String(i).padStart(2, '0')}`));
  for (const f of files) fs.mkdirSync(f);
  await seen.waitFor(about(files[files.length - 1]));
  const created = seen.calls.filter((c) => c.event && 'create' in c.event.type).map((c) => c.event.paths[0]);
  assert.deepStrictEqual(created, files, seen.describe());
  for (const call of seen.calls) assertEventCall(call);
});

// Windows names are UTF-16: no file there has a name that is not valid UTF-8.
// Its counterpart, an unpaired surrogate, is a case of the C++ tests.
const utf16Names = process.platform === 'win32' && 'Windows names are UTF-16';

test('a name that is not valid UTF-8 gives a one-argument InvalidArg error between normal events', { skip: utf16Names }, async (t) => {
  const dir = tempDir();
  const before = path.join(dir, 'before');
  const after = path.join(dir, 'after');
  const seen = collect();
  watchFor(t, dir, seen.callback);

  fs.writeFileSync(before, '');
  await seen.waitFor(about(before));
  // The name is the bytes 0xFF "bad"; only a Buffer can name such a file.
  fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), Buffer.from([0xff]), Buffer.from('bad')]), '');
  await seen.waitFor((e, c) => c.error !== null);
  fs.writeFileSync(after, '');
  await seen.waitFor(about(after));

  const firstError = seen.calls.findIndex((c) => c.error !== null);
  const errors = seen.calls.filter((c) => c.error !== null);
  for (const c of errors) {
    assert.strictEqual(c.argc, 1, 'an error comes alone');
    assert.ok(c.error instanceof Error);
    assert.deepStrictEqual({ code: c.error.code, message: c.error.message },
      { code: 'InvalidArg', message: 'path contains invalid UTF-8 characters' });
    assert.strictEqual(c.self, undefined);
  }
  const normal = seen.calls.filter((c) => c.error === null);
  for (const c of normal) assertEventCall(c);
  assert.deepStrictEqual(normal[0].json, text(CREATE_FILE, before), seen.describe());
  assert.ok(seen.calls.slice(0, firstError).some((c) => c.json === text(CREATE_FILE, before)), seen.describe());
  assert.ok(seen.calls.slice(firstError).some((c) => c.json === text(CREATE_FILE, after)), seen.describe());
  // Nothing about the bad name arrives as text.
  assert.deepStrictEqual(normal.filter((c) => !c.event.paths.every((p) => p === before || p === after)), []);
});

test('two watchers on one path both report, and unwatch stops the reports of one', async (t) => {
  const dir = tempDir();
  const first = collect();
  const second = collect();
  const h1 = watch(dir, first.callback);
  watchFor(t, dir, second.callback);

  const f1 = path.join(dir, 'one');
  fs.writeFileSync(f1, '');
  await first.waitFor(about(f1));
  await second.waitFor(about(f1));

  assert.strictEqual(unwatch(h1, dir), undefined);
  const seenBefore = first.calls.length;
  // The second watcher reporting both later changes shows they were seen;
  // the first must have stayed silent.
  for (const name of ['two', 'three']) {
    const f = path.join(dir, name);
    fs.writeFileSync(f, '');
    await second.waitFor(about(f));
  }
  assert.deepStrictEqual(first.calls.slice(seenBefore), [], first.describe());
});

test('a changed file in a nested directory is reported with its full path', async (t) => {
  const dir = tempDir();
  const seen = collect();
  watchFor(t, dir, seen.callback);
  const sub = path.join(dir, 's', 't');
  fs.mkdirSync(sub, { recursive: true });
  await seen.waitFor(about(sub));
  const f = path.join(sub, 'deep.txt');
  fs.writeFileSync(f, '');
  const call = await seen.waitFor(about(f));
  assert.strictEqual(call.json, text(CREATE_FILE, f), seen.describe());
});

test('a thrown value reaches uncaughtException and later events still arrive', async (t) => {
  const dir = tempDir();
  const source = `
    const fs = require('node:fs');
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const thrown = { mine: true };
    let threw = false;
    process.on('uncaughtException', (e) => {
      console.log('uncaught ' + (e === thrown ? 'same value' : 'other value ' + e));
      fs.writeFileSync(dir + '/second', '');
    });
    const handle = watch(dir, (error, json) => {
      if (error) { console.log('error ' + error.code); return; }
      const event = JSON.parse(json);
      if (event.paths[0] === require('node:path').join(dir, 'first') && !threw) { threw = true; throw thrown; }
      if (event.paths[0] === require('node:path').join(dir, 'second')) {
        console.log('second arrived');
        unwatch(handle, dir);
      }
    });
    fs.writeFileSync(dir + '/first', '');
  `;
  const r = await runChild(source, { env: { TW_DIR: dir } });
  assert.strictEqual(r.timedOut, false, childReport(r));
  assert.strictEqual(r.status, 0, childReport(r));
  assert.strictEqual(r.stderr, '', childReport(r));
  const lines = r.stdout.trim().split('\n');
  assert.strictEqual(lines[0], 'uncaught same value', childReport(r));
  assert.ok(lines.includes('second arrived'), childReport(r));
});

test('an Error thrown by the callback without a handler ends the process with that error', async (t) => {
  const dir = tempDir();
  const source = `
    const fs = require('node:fs');
    const { watch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const handle = watch(dir, () => { throw new Error('thrown by the callback'); });
    fs.writeFileSync(dir + '/x', '');
  `;
  const r = await runChild(source, { env: { TW_DIR: dir } });
  assert.strictEqual(r.timedOut, false, childReport(r));
  assert.strictEqual(r.status, 1, childReport(r));
  assert.match(r.stderr, /Error: thrown by the callback/, childReport(r));
});

// The program of the blocked-callback test's child. Its first callback call
// blocks the JavaScript thread while files are made in two watched trees,
// more than the mark in each. A watch in a worker thread, whose own event
// loop runs meanwhile, says when the last file of both trees has been
// read; the block then lasts a little longer, as the two watches' streams
// read the same events side by side. Once the JavaScript thread is free, a
// file is made in each tree after everything else. Prints every call as
// JSON.
function blockedChild() {
  const fs = require('node:fs');
  const path = require('node:path');
  const { Worker } = require('node:worker_threads');
  const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
  const roots = JSON.parse(process.env.TW_ROOTS);
  const mark = Number(process.env.TW_MARK);
  const flood = Number(process.env.TW_FLOOD);
  const signal = new Int32Array(new SharedArrayBuffer(4));

  function observer() {
    const { workerData } = require('node:worker_threads');
    const { watch: watchThere } = require(workerData.module);
    const seen = new Int32Array(workerData.signal.buffer);
    let left = workerData.roots.length;
    for (const root of workerData.roots) {
      const last = require('node:path').join(root, 'last');
      let found = false;
      watchThere(root, (error, json) => {
        if (error || found || JSON.parse(json).paths[0] !== last) return;
        found = true;
        left -= 1;
        if (left === 0) {
          Atomics.store(seen, 0, 1);
          Atomics.notify(seen, 0);
        }
      });
    }
    require('node:worker_threads').parentPort.postMessage('watching');
  }

  const calls = Object.fromEntries(roots.map((root) => [root, []]));
  let blocked = false;
  function block() {
    for (const root of roots) {
      for (let i = 0; i < flood; i += 1) fs.writeFileSync(path.join(root, `f${i}`), '');
    }
    for (const root of roots) fs.writeFileSync(path.join(root, 'last'), '');
    if (Atomics.wait(signal, 0, 0, 30000) === 'timed-out') {
      console.error('the observer never saw the last files');
      process.exit(2);
    }
    Atomics.wait(signal, 0, 1, 500);
  }

  const worker = new Worker(`(${observer})()`, {
    eval: true,
    workerData: { module: process.env.TREEWATCH_ROOT, roots, signal },
  });
  worker.once('message', () => {
    const handles = roots.map((root) => watch(root, (error, json) => {
      calls[root].push(error ? { code: error.code, message: error.message } : json);
      if (!blocked) {
        blocked = true;
        block();
      }
    }, { highWaterMark: mark }));
    fs.writeFileSync(path.join(roots[0], 'start'), '');
    const after = (root) => calls[root].some((c) => typeof c === 'string' && JSON.parse(c).paths[0] === path.join(root, 'after'));
    const last = (root) => calls[root].some((c) => typeof c === 'string' && JSON.parse(c).paths[0] === path.join(root, 'last'));
    let made = false;
    const poll = setInterval(() => {
      if (!made && blocked && roots.every(last)) {
        made = true;
        for (const root of roots) fs.writeFileSync(path.join(root, 'after'), '');
      }
      if (!made || !roots.every(after)) return;
      clearInterval(poll);
      roots.forEach((root, i) => unwatch(handles[i], root));
      console.log(JSON.stringify(calls));
      process.exit(0);
    }, 20);
  });
}

test('a blocked callback above the mark gets one Rescan per root for the backlog, and every event after it', async () => {
  const roots = [tempDir(), tempDir()];
  const mark = 50;
  const flood = 1000;
  const r = await runChild(`(${blockedChild})()`, {
    env: { TW_ROOTS: JSON.stringify(roots), TW_MARK: String(mark), TW_FLOOD: String(flood) },
    deadlineMs: 60000,
  });
  assert.strictEqual(r.timedOut, false, childReport(r));
  assert.strictEqual(r.status, 0, childReport(r));
  assert.strictEqual(r.stderr, '', childReport(r));
  const calls = JSON.parse(r.stdout);
  const floodNames = Array.from({ length: flood }, (_, i) => `f${i}`);
  for (const root of roots) {
    const texts = calls[root];
    const errors = texts.filter((c) => typeof c !== 'string');
    assert.deepStrictEqual(errors, [], `${root}: no errors`);
    const rescan = `{"type":"other","paths":[${JSON.stringify(root)}],"attrs":{"flag":"Rescan","info":"rescan: user dropped"}}`;
    const at = texts.indexOf(rescan);
    assert.notStrictEqual(at, -1, `${root}: a Rescan of the root\n${texts.join('\n')}`);
    assert.deepStrictEqual(texts.filter((t) => JSON.parse(t).attrs.flag === 'Rescan'), [rescan], `${root}: exactly one Rescan`);
    // Before it: only what came before the block, the event that started it.
    const before = texts.slice(0, at).map((t) => path.relative(root, JSON.parse(t).paths[0]));
    assert.deepStrictEqual(before, root === roots[0] ? ['start'] : [], `${root}: before the Rescan`);
    // After it: the newest files of the flood, with none left out between
    // them, then the last file and the one made after the block, each as
    // its create (Windows may add modifications of a new file, and the mark
    // may fall between a file's events, so a name's events in a row count
    // as one).
    const after = texts.slice(at + 1).map((t) => JSON.parse(t));
    const kinds = [{ create: { kind: 'file' } }];
    if (process.platform === 'win32') kinds.push({ modify: { kind: 'data', mode: 'content' } });
    for (const e of after) assert.ok(kinds.some((k) => util.isDeepStrictEqual(e.type, k)), JSON.stringify(e));
    const names = after.map((e) => path.relative(root, e.paths[0])).filter((n, i, all) => i === 0 || n !== all[i - 1]);
    assert.deepStrictEqual(names.slice(-2), ['last', 'after'], `${root}: the last events`);
    const kept = names.slice(0, -2);
    assert.ok(kept.length < mark, `${root}: at most the mark is kept: ${kept.length}`);
    assert.deepStrictEqual(kept, floodNames.slice(flood - kept.length), `${root}: the newest files of the flood, in order`);
  }
});

test('what a handler queued before it was let go is all delivered, in order', {
  skip: loadSupport() === null && 'no test support add-on in this build',
}, async () => {
  const dir = tempDir();
  const seen = collect();
  loadSupport().failOnWorker(seen.callback, 'queued', dir, 200);
  const want = Array.from({ length: 200 }, (_, i) => `queued ${i} about [${JSON.stringify(dir)}]`);
  await seen.waitFor((e, c) => c.error !== null && c.error.message === want[want.length - 1]);
  assert.deepStrictEqual(seen.calls.map((c) => c.error && c.error.message), want, seen.describe());
});

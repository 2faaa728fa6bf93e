'use strict';

// The third argument of watch: persistent, signal, and what a wrong type
// gives.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { getEventListeners } = require('node:events');

const { tempDir, watchFor, collect, runChild, childReport, assertCleanEnd } = require('./helpers');
const { watch, unwatch } = require('../..');

const noop = () => {};
const NOT_FOUND = { code: 'GenericFailure', message: 'No watch was found.' };

test('options of the wrong type are refused with InvalidArg and a message naming the option', () => {
  const dir = tempDir();
  const cases = [
    { name: 'a number', options: 5, message: 'options must be an object' },
    { name: 'a string', options: 'utf8', message: 'options must be an object' },
    { name: 'an array', options: [], message: 'options must be an object' },
    { name: 'a function', options: noop, message: 'options must be an object' },
    { name: 'persistent as a number', options: { persistent: 0 }, message: 'options.persistent must be a boolean' },
    { name: 'persistent as a string', options: { persistent: 'false' }, message: 'options.persistent must be a boolean' },
    { name: 'persistent as null', options: { persistent: null }, message: 'options.persistent must be a boolean' },
    { name: 'signal as a plain object', options: { signal: {} }, message: 'options.signal must be an AbortSignal' },
    { name: 'signal as null', options: { signal: null }, message: 'options.signal must be an AbortSignal' },
    { name: 'signal as a controller', options: { signal: new AbortController() }, message: 'options.signal must be an AbortSignal' },
    ...[
      ['zero', 0], ['negative', -5], ['a fraction', 2.5], ['NaN', NaN], ['Infinity', Infinity],
      ['above 2^53 - 1', 2 ** 53], ['a string', '100'], ['a BigInt', 100n], ['null', null],
    ].map(([name, value]) => ({
      name: `highWaterMark as ${name}`, options: { highWaterMark: value }, message: 'options.highWaterMark must be a positive integer',
    })),
    {
      name: 'highWaterMark beside ignore globs',
      options: { ignore: ['*.log'], highWaterMark: 0 },
      message: 'options.highWaterMark must be a positive integer',
    },
  ];
  for (const c of cases) {
    assert.throws(() => watch(dir, noop, c.options), (e) => {
      assert.deepStrictEqual({ code: e.code, message: e.message }, { code: 'InvalidArg', message: c.message }, c.name);
      return true;
    }, c.name);
  }
  // The path and the callback are checked before the options.
  assert.throws(() => watch(1, noop, 5), { code: 'StringExpected', message: '' });
  assert.throws(() => watch(dir, 1, 5), { code: 'InvalidArg', message: '' });
});

test('watch with no options, undefined, null, or an empty object watches as usual', async (t) => {
  const dir = tempDir();
  const forms = [
    [], [undefined], [null], [{}], [{ persistent: undefined, signal: undefined }], [{ unknown: 1 }],
    [{ highWaterMark: 1 }], [{ highWaterMark: 2 ** 53 - 1 }], [{ highWaterMark: undefined }],
  ];
  const seen = forms.map(() => collect());
  forms.forEach((form, i) => {
    const handle = watch(dir, seen[i].callback, ...form);
    t.after(() => unwatch(handle, dir));
  });
  const file = path.join(dir, 'f');
  fs.writeFileSync(file, '');
  for (const s of seen) await s.waitFor((e) => e !== null && e.paths[0] === file);
});

test('persistent: false still reports while something else keeps the process running', async (t) => {
  const dir = tempDir();
  const seen = collect();
  const handle = watch(dir, seen.callback, { persistent: false });
  t.after(() => unwatch(handle, dir));
  const file = path.join(dir, 'f');
  fs.writeFileSync(file, '');
  // The collector's deadline timer keeps this process running meanwhile.
  await seen.waitFor((e) => e !== null && e.paths[0] === file);
});

const persistenceCases = [
  { name: 'persistent: false lets the process end by itself', options: '{ persistent: false }', ends: true },
  { name: 'persistent: true keeps it running', options: '{ persistent: true }', ends: false },
  { name: 'no options keep it running', options: 'undefined', ends: false },
];

for (const c of persistenceCases) {
  test(c.name, async () => {
    const dir = tempDir();
    const source = `
      const { watch } = require(process.env.TREEWATCH_ROOT);
      watch(process.env.TW_DIR, () => {}, ${c.options});
      console.log('watching');
    `;
    // A process that keeps running is ended 3 s after it is watching; the
    // watch must hold it that long. Counted from its line, not its start,
    // which under emulation (the arm64 run) can take seconds.
    let endedByUs = false;
    const onStdout = c.ends ? undefined : (out, child) => {
      if (out.includes('watching\n') && !endedByUs) {
        endedByUs = true;
        setTimeout(() => child.kill('SIGKILL'), 3000);
      }
    };
    const r = await runChild(source, { env: { TW_DIR: dir }, deadlineMs: 60000, onStdout });
    if (c.ends) {
      assertCleanEnd(r, ['watching']);
    } else {
      assert.strictEqual(r.stdout, 'watching\n', childReport(r));
      assert.strictEqual(r.timedOut, false, childReport(r));
      assert.strictEqual(r.signal, 'SIGKILL', `the child ended although its watch was live\n${childReport(r)}`);
    }
  });
}

test('aborting the signal unwatches: no callback after abort, and unwatch then finds nothing', async (t) => {
  const dir = tempDir();
  const controller = new AbortController();
  const seen = collect();
  const handle = watch(dir, seen.callback, { signal: controller.signal });
  const before = path.join(dir, 'before');
  fs.writeFileSync(before, '');
  await seen.waitFor((e) => e !== null && e.paths[0] === before);
  controller.abort();
  const calls = seen.calls.length;
  assert.throws(() => unwatch(handle, dir), NOT_FOUND);
  assert.strictEqual(getEventListeners(controller.signal, 'abort').length, 0);
  // A second watch shows when the later change has been seen.
  const witness = collect();
  watchFor(t, dir, witness.callback);
  const after = path.join(dir, 'after');
  fs.writeFileSync(after, '');
  await witness.waitFor((e) => e !== null && e.paths[0] === after);
  assert.strictEqual(seen.calls.length, calls, seen.describe());
});

test('unwatch takes the listener off the signal, and a later abort does nothing', () => {
  const dir = tempDir();
  const controller = new AbortController();
  const handle = watch(dir, noop, { signal: controller.signal });
  assert.strictEqual(getEventListeners(controller.signal, 'abort').length, 1);
  unwatch(handle, dir);
  assert.strictEqual(getEventListeners(controller.signal, 'abort').length, 0);
  controller.abort();
  assert.throws(() => unwatch(handle, dir), NOT_FOUND);
});

test('an already aborted signal: watch checks its arguments, returns a handle that holds nothing, never calls back', async () => {
  const dir = tempDir();
  assert.throws(() => watch(path.join(dir, 'missing'), noop, { signal: AbortSignal.abort() }), { code: 'GenericFailure' });
  const source = `
    const fs = require('node:fs');
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const handle = watch(dir, () => { console.log('called'); }, { signal: AbortSignal.abort() });
    fs.writeFileSync(dir + '/f', '');
    try { unwatch(handle, dir); } catch (e) { console.log(e.message); }
  `;
  const r = await runChild(source, { env: { TW_DIR: dir } });
  assertCleanEnd(r, ['No watch was found.']);
});

test('a watch ended by its signal lets the process end by itself', async () => {
  const dir = tempDir();
  const source = `
    const fs = require('node:fs');
    const { watch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const controller = new AbortController();
    watch(dir, (error, json) => {
      if (!error && JSON.parse(json).paths[0] === require('node:path').join(dir, 'f')) { controller.abort(); console.log('aborted'); }
    }, { signal: controller.signal });
    fs.writeFileSync(dir + '/f', '');
  `;
  const r = await runChild(source, { env: { TW_DIR: dir } });
  assertCleanEnd(r, ['aborted']);
});

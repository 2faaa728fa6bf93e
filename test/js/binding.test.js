'use strict';

// The exported functions: what they accept, what they return and exactly
// what they throw.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { types } = require('node:util');

const { addonPath, tempDir, watchFor, loadSupport, collect, runChild, childReport } = require('./helpers');
const treewatch = require('../..');

const { watch, unwatch } = treewatch;
const noop = () => {};

function assertThrowsCode(fn, code, message) {
  assert.throws(fn, (e) => {
    assert.ok(e instanceof Error, `not an Error: ${e}`);
    assert.strictEqual(e.code, code);
    assert.strictEqual(e.message, message);
    return true;
  });
}

test('the add-on defines exactly watch, unwatch, startWatch and the snapshot calls, and the package the functions built on them too', () => {
  const addon = require(addonPath);
  assert.deepStrictEqual(Object.keys(addon).sort(), ['getEventsSince', 'startWatch', 'unwatch', 'watch', 'writeSnapshot']);
  assert.strictEqual(typeof addon.watch, 'function');
  assert.strictEqual(typeof addon.unwatch, 'function');
  assert.deepStrictEqual(Object.keys(treewatch).sort(), [
    'events', 'getEventsSince', 'subscribe', 'unwatch', 'watch', 'writeSnapshot',
  ]);
  for (const name of Object.keys(treewatch)) assert.strictEqual(typeof treewatch[name], 'function', name);
  assert.strictEqual(typeof treewatch.watch, 'function');
  assert.strictEqual(typeof treewatch.unwatch, 'function');
});

test('watch returns an external handle and unwatch of its path returns undefined', (t) => {
  const dir = tempDir();
  const handle = watch(dir, noop);
  assert.ok(types.isExternal(handle), 'the handle is an external value');
  assert.strictEqual(unwatch(handle, dir), undefined);
});

test('watch and unwatch refuse bad arguments with the exact code and message', (t) => {
  const dir = tempDir();
  const other = tempDir();
  const missing = path.join(dir, 'no-such-entry');
  const handle = watch(dir, noop);
  // A handle whose only path is unwatched already: it stays a valid handle,
  // so unwatching that path again is the watch error, not a handle error.
  const gone = tempDir();
  const emptied = watch(gone, noop);
  assert.strictEqual(unwatch(emptied, gone), undefined);
  const support = loadSupport();
  const foreign = support ? support.makeForeignExternal() : null;
  if (foreign !== null) assert.ok(types.isExternal(foreign));
  // What a lone surrogate would turn into: a path that exists.
  fs.mkdirSync(path.join(dir, 'a\uFFFD'));
  const loop = path.join(dir, 'loop');
  if (process.platform !== 'win32') fs.symlinkSync('loop', loop);
  const tooLong = `${dir}${'/x'.repeat(2100)}`;

  const cases = [
    { name: 'watch with no arguments', call: () => watch(), code: 'StringExpected', message: '' },
    { name: 'watch with a number as path', call: () => watch(42, noop), code: 'StringExpected', message: '' },
    { name: 'watch with a Buffer as path', call: () => watch(Buffer.from(dir), noop), code: 'StringExpected', message: '' },
    { name: 'watch with a bad path and a bad callback', call: () => watch(null, 'x'), code: 'StringExpected', message: '' },
    // Node.js reports a thread-safe function over a non-function as an
    // invalid argument; that status is what the caller sees.
    { name: 'watch without a callback', call: () => watch(dir), code: 'InvalidArg', message: '' },
    { name: 'watch with a string as callback', call: () => watch(dir, 'cb'), code: 'InvalidArg', message: '' },
    { name: 'watch with an object as callback', call: () => watch(dir, {}), code: 'InvalidArg', message: '' },
    {
      name: 'watch of a missing path names the path',
      call: () => watch(missing, noop),
      code: 'GenericFailure',
      // The path is shown quoted and escaped, which matters for the
      // backslashes of a Windows path.
      message: `No path was found. about [${JSON.stringify(missing)}]`,
    },
    // A path that is there but cannot be reached says why, in the
    // system's words; Windows has no such failures.
    ...(process.platform === 'win32' ? [] : [
      {
        name: 'watch of a loop of symbolic links gives the reason',
        call: () => watch(loop, noop),
        code: 'GenericFailure',
        message: `Too many levels of symbolic links about [${JSON.stringify(loop)}]`,
      },
      {
        name: 'watch of a path longer than PATH_MAX gives the reason',
        call: () => watch(tooLong, noop),
        code: 'GenericFailure',
        message: `File name too long about [${JSON.stringify(tooLong)}]`,
      },
    ]),
    {
      name: 'watch of a path holding a NUL character',
      call: () => watch(`${dir}\0/elsewhere`, noop),
      code: 'InvalidArg',
      message: 'path must not contain NUL characters',
    },
    {
      name: 'watch of a path that is only a NUL character',
      call: () => watch('\0', noop),
      code: 'InvalidArg',
      message: 'path must not contain NUL characters',
    },
    {
      name: 'watch checks the callback before the NUL character',
      call: () => watch(`${dir}\0`, 1),
      code: 'InvalidArg',
      message: '',
    },
    // The host would write a lone surrogate as U+FFFD, which could name
    // another file that exists; a U+FFFD written as such is a character
    // like any other.
    ...[
      ['a high one at the end', `${dir}/a\uD800`],
      ['a low one', `${dir}/\uDC00b`],
      ['two high ones', `${dir}/\uD800\uD800`],
      ['a low one before a high one', `${dir}/\uDC00\uD800`],
    ].map(([what, p]) => ({
      name: `watch of a path with a lone surrogate: ${what}`,
      call: () => watch(p, noop),
      code: 'InvalidArg',
      message: 'path must not contain lone surrogates',
    })),
    {
      name: 'watch of a missing path with a true U+FFFD and a pair',
      call: () => watch(`${dir}/\uFFFD\uD83D\uDE00`, noop),
      code: 'GenericFailure',
      message: `No path was found. about [${JSON.stringify(`${dir}/\uFFFD\uD83D\uDE00`)}]`,
    },
    {
      name: 'watch checks the callback before the lone surrogate',
      call: () => watch(`${dir}/\uD800`, 1),
      code: 'InvalidArg',
      message: '',
    },
    {
      name: 'unwatch of a path with a lone surrogate',
      call: () => unwatch(handle, `${dir}\uDFFF`),
      code: 'InvalidArg',
      message: 'path must not contain lone surrogates',
    },
    { name: 'unwatch with no arguments', call: () => unwatch(), code: 'StringExpected', message: '' },
    { name: 'unwatch with a number as path', call: () => unwatch(handle, 7), code: 'StringExpected', message: '' },
    { name: 'unwatch with a bad path and a bad handle', call: () => unwatch({}, 7), code: 'StringExpected', message: '' },
    { name: 'unwatch with a plain object as handle', call: () => unwatch({}, dir), code: 'InvalidArg', message: '' },
    { name: 'unwatch with a number as handle', call: () => unwatch(3, dir), code: 'InvalidArg', message: '' },
    { name: 'unwatch with a function as handle', call: () => unwatch(noop, dir), code: 'InvalidArg', message: '' },
    { name: 'unwatch with no handle', call: () => unwatch(undefined, dir), code: 'InvalidArg', message: '' },
    {
      name: 'unwatch of a path never watched',
      call: () => unwatch(handle, other),
      code: 'GenericFailure',
      message: 'No watch was found.',
    },
    {
      name: 'unwatch of a path already unwatched',
      call: () => unwatch(emptied, gone),
      code: 'GenericFailure',
      message: 'No watch was found.',
    },
    {
      name: 'unwatch of that path once more',
      call: () => unwatch(emptied, gone),
      code: 'GenericFailure',
      message: 'No watch was found.',
    },
    {
      name: 'unwatch of a missing path',
      call: () => unwatch(handle, missing),
      code: 'GenericFailure',
      message: 'No watch was found.',
    },
    {
      name: 'unwatch of a path holding a NUL character',
      call: () => unwatch(handle, `${dir}\0`),
      code: 'InvalidArg',
      message: 'path must not contain NUL characters',
    },
    {
      name: 'unwatch checks the handle before the NUL character',
      call: () => unwatch({}, `${dir}\0`),
      code: 'InvalidArg',
      message: '',
    },
    ...(foreign === null ? [] : [
      {
        name: 'unwatch with an external of another module',
        call: () => unwatch(foreign, dir),
        code: 'InvalidArg',
        message: 'T on get_value_external is not the type of wrapped object',
      },
      {
        name: 'unwatch with a foreign external and a bad path',
        call: () => unwatch(foreign, 1),
        code: 'StringExpected',
        message: '',
      },
    ]),
  ];

  for (const c of cases) {
    assert.throws(c.call, (e) => {
      assert.ok(e instanceof Error, `${c.name}: not an Error: ${e}`);
      assert.deepStrictEqual({ code: e.code, message: e.message }, { code: c.code, message: c.message }, c.name);
      return true;
    }, c.name);
  }
  // None of the refusals, a foreign external's among them, disturbed the
  // live handle.
  assert.strictEqual(unwatch(handle, dir), undefined);
});

test('the same path given in another spelling is the same watch', (t) => {
  const dir = tempDir();
  const handle = watch(dir, noop);
  assert.strictEqual(unwatch(handle, `${dir}//`), undefined);
  assertThrowsCode(() => unwatch(handle, dir), 'GenericFailure', 'No watch was found.');
});

test('a failed watch leaves nothing behind that keeps the process alive', async (t) => {
  const dir = tempDir();
  // A channel or stream left over by the failed calls would hold the event
  // loop open; the child then never ends and is killed at the deadline.
  const source = `
    const { watch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    let called = 0;
    const cb = () => { called += 1; };
    const attempts = [
      () => watch(dir + '/missing', cb),
      () => watch(dir + '\\0x', cb),
      () => watch(dir, 'not a function'),
      () => watch(5, cb),
    ];
    for (const attempt of attempts) {
      try { attempt(); console.log('no throw'); } catch (e) { console.log(e.code); }
    }
    require('node:fs').writeFileSync(dir + '/after', 'x');
    process.on('exit', () => console.log('called ' + called));
  `;
  const r = await runChild(source, { env: { TW_DIR: dir } });
  assert.strictEqual(r.timedOut, false, childReport(r));
  assert.strictEqual(r.status, 0, childReport(r));
  assert.strictEqual(r.stderr, '', childReport(r));
  assert.deepStrictEqual(r.stdout.trim().split('\n'), [
    'GenericFailure', 'InvalidArg', 'InvalidArg', 'StringExpected', 'called 0',
  ]);
});

test('the callback of a failed watch is never called', async (t) => {
  const dir = tempDir();
  const seen = collect();
  assert.throws(() => watch(path.join(dir, 'later'), seen.callback), { code: 'GenericFailure' });
  // The path appears afterwards; a watcher that survived the failure would
  // report it. A second watch on the directory shows when the change has
  // been seen.
  const witness = collect();
  watchFor(t, dir, witness.callback);
  fs.mkdirSync(path.join(dir, 'later'));
  fs.writeFileSync(path.join(dir, 'later', 'f'), 'x');
  await witness.waitFor((e) => e !== null && e.paths[0] === path.join(dir, 'later', 'f'));
  assert.deepStrictEqual(seen.calls, []);
});

'use strict';

// What a tree reports, change by change, as the Windows layer must give it:
// each row makes a change in a fresh watched directory and waits for the
// events it must bring. On Windows the paths are also checked to be Windows
// paths (drive letter, backslashes). The rows hold on every system.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, watchFor, collect } = require('./helpers');
const { watch, unwatch } = require('../..');

const is = (kind, want) => (e) => e !== null && e.type[kind] !== undefined &&
  Object.entries(want).every(([k, v]) => e.type[kind][k] === v);

const cases = [
  {
    name: 'a file created',
    change: (dir) => fs.writeFileSync(path.join(dir, 'a.txt'), 'x'),
    want: (dir) => [[path.join(dir, 'a.txt'), is('create', { kind: 'file' })]],
  },
  {
    name: 'a file renamed, by its old and its new name',
    before: (dir) => fs.writeFileSync(path.join(dir, 'old.txt'), 'x'),
    change: (dir) => fs.renameSync(path.join(dir, 'old.txt'), path.join(dir, 'new.txt')),
    want: (dir) => [
      [path.join(dir, 'old.txt'), is('modify', { kind: 'rename' })],
      [path.join(dir, 'new.txt'), is('modify', { kind: 'rename' })],
    ],
  },
  {
    name: 'a file created inside a directory just made',
    change: (dir) => {
      fs.mkdirSync(path.join(dir, 'sub'));
      fs.writeFileSync(path.join(dir, 'sub', 'inner.txt'), 'x');
    },
    want: (dir) => [
      [path.join(dir, 'sub'), is('create', { kind: 'folder' })],
      [path.join(dir, 'sub', 'inner.txt'), is('create', { kind: 'file' })],
    ],
  },
  {
    name: 'a file removed',
    before: (dir) => fs.writeFileSync(path.join(dir, 'gone.txt'), 'x'),
    change: (dir) => fs.rmSync(path.join(dir, 'gone.txt')),
    want: (dir) => [[path.join(dir, 'gone.txt'), is('remove', { kind: 'file' })]],
  },
  {
    name: 'a directory removed',
    before: (dir) => fs.mkdirSync(path.join(dir, 'empty')),
    change: (dir) => fs.rmdirSync(path.join(dir, 'empty')),
    want: (dir) => [[path.join(dir, 'empty'), is('remove', { kind: 'folder' })]],
  },
];

for (const c of cases) {
  test(`reported in a tree: ${c.name}`, async (t) => {
    const dir = tempDir();
    if (c.before) c.before(dir);
    const seen = collect();
    watchFor(t, dir, seen.callback);
    c.change(dir);
    let from = 0;
    for (const [want, matches] of c.want(dir)) {
      // In order: each event after the one before it.
      const found = await seen.waitFor((e, call) => seen.calls.indexOf(call) >= from &&
        matches(e) && e.paths[0] === want);
      from = seen.calls.indexOf(found) + 1;
    }
    if (process.platform === 'win32') {
      for (const call of seen.calls) {
        if (call.event === null) continue;
        for (const p of call.event.paths) {
          assert.match(p, /^[A-Za-z]:\\[^/]*$/, `not a Windows path: ${p}`);
        }
      }
    }
  });
}

test('nothing is reported after unwatch returns', async () => {
  const dir = tempDir();
  const seen = collect();
  const handle = watch(dir, seen.callback);
  fs.writeFileSync(path.join(dir, 'before.txt'), 'x');
  await seen.waitFor((e) => e !== null && e.paths[0] === path.join(dir, 'before.txt'));
  unwatch(handle, dir);
  const count = seen.calls.length;
  // A witness that is still watched sees the later change, so the unwatched
  // callback has had every chance to be called for it too.
  const witness = collect();
  const other = watch(dir, witness.callback);
  fs.writeFileSync(path.join(dir, 'after.txt'), 'x');
  await witness.waitFor((e) => e !== null && e.paths[0] === path.join(dir, 'after.txt'));
  unwatch(other, dir);
  assert.strictEqual(seen.calls.length, count, seen.describe());
});

// Globs are written with '/' on every system, and match the paths of
// events whatever the system's separator.
test('an ignore glob leaves out a directory and all in it', async (t) => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'node_modules', 'lib'), { recursive: true });
  const seen = collect();
  const handle = watch(dir, seen.callback, { ignore: '**/node_modules' });
  t.after(() => unwatch(handle, dir));
  fs.writeFileSync(path.join(dir, 'node_modules', 'lib', 'index.js'), 'x');
  fs.mkdirSync(path.join(dir, 'node_modules', 'new'));
  fs.writeFileSync(path.join(dir, 'app.js'), 'x');
  await seen.waitFor((e) => e !== null && e.paths[0] === path.join(dir, 'app.js'));
  const inside = seen.calls.filter((c) => c.event !== null &&
    c.event.paths.some((p) => p.startsWith(path.join(dir, 'node_modules'))));
  assert.deepStrictEqual(inside, [], seen.describe());
});

'use strict';

// What a tree reports, change by change, as the Windows layer must give it:
// each row makes a change in a fresh watched directory and waits for the
// events it must bring. On Windows the paths are also checked to be Windows
// paths (drive letter, backslashes). The rows hold on every system.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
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

// The relative paths that RegExps and functions see have '/' between their
// components on every system, as globs do; root's spelling is the one
// watch was given, the event's the one the system reports.
test('ignore filters see paths relative to the root, joined with /', () => {
  const { relativeTo } = require('../../ignore.js');
  const cases = [
    // [windows, root, event path, relative path]
    [true, 'C:\\w', 'C:\\w\\node_modules\\a.js', 'node_modules/a.js'],
    [true, 'C:\\w', 'c:\\W\\Sub\\b', 'Sub/b'],
    [true, 'C:\\', 'C:\\a\\b', 'a/b'],
    [true, 'C:\\w', 'C:\\w', undefined],
    [true, 'C:\\w', 'C:\\wx\\a', undefined],
    [true, '\\\\server\\share\\w', '\\\\server\\share\\w\\a\\b', 'a/b'],
    [false, '/w', '/w/node_modules/a.js', 'node_modules/a.js'],
    [false, '/', '/a/b', 'a/b'],
    [false, '/w', '/wx/a', undefined],
    [false, '/w', '/w', undefined],
  ];
  for (const [windows, root, event, want] of cases) {
    assert.strictEqual(relativeTo(root, event, windows), want, `${root} and ${event}`);
  }
});

for (const { name, ignore } of [
  { name: 'RegExp', ignore: () => /^node_modules\// },
  { name: 'function', ignore: (seenPaths) => (rel) => { seenPaths.push(rel); return rel.startsWith('node_modules/'); } },
]) {
  test(`an ignore ${name} leaves out what it matches in the path relative to the root`, async (t) => {
    const dir = tempDir();
    fs.mkdirSync(path.join(dir, 'node_modules', 'lib'), { recursive: true });
    const seenPaths = [];
    const seen = collect();
    const handle = watch(dir, seen.callback, { ignore: ignore(seenPaths) });
    t.after(() => unwatch(handle, dir));
    fs.writeFileSync(path.join(dir, 'node_modules', 'lib', 'index.js'), 'x');
    fs.writeFileSync(path.join(dir, 'app.js'), 'x');
    await seen.waitFor((e) => e !== null && e.paths[0] === path.join(dir, 'app.js'));
    const inside = seen.calls.filter((c) => c.event !== null &&
      c.event.paths.some((p) => p.startsWith(path.join(dir, 'node_modules'))));
    assert.deepStrictEqual(inside, [], seen.describe());
    if (name === 'function') {
      assert.ok(seenPaths.includes('node_modules/lib/index.js'), seenPaths.join('\n'));
      assert.ok(seenPaths.includes('app.js'), seenPaths.join('\n'));
    }
  });
}

// Without the system's extended records (Windows before 1709, FAT, SMB
// shares, ReFS, and Wine) the layer knows a removed entry's type only from
// what it saw before, so a tree that came in whole must be learnt whole.
test('a tree moved in from outside and then removed reports its directories as folders', async (t) => {
  const dir = tempDir();
  const outside = tempDir();
  fs.mkdirSync(path.join(outside, 'tree', 'a', 'b'), { recursive: true });
  fs.writeFileSync(path.join(outside, 'tree', 'a', 'b', 'f'), 'x');
  const seen = collect();
  watchFor(t, dir, seen.callback);
  const tree = path.join(dir, 'tree');
  fs.renameSync(path.join(outside, 'tree'), tree);
  await seen.waitFor((e) => e !== null && e.paths[0] === tree);
  fs.rmSync(tree, { recursive: true });
  for (const [at, kind] of [
    [path.join(tree, 'a', 'b', 'f'), 'file'],
    [path.join(tree, 'a', 'b'), 'folder'],
    [path.join(tree, 'a'), 'folder'],
    [tree, 'folder'],
  ]) {
    await seen.waitFor((e) => e !== null && e.paths[0] === at && e.type.remove !== undefined);
    const removals = seen.calls.filter((c) => c.event !== null && c.event.paths[0] === at &&
      c.event.type.remove !== undefined);
    assert.ok(removals.every((c) => c.event.type.remove.kind === kind), `${at} is a ${kind}\n${seen.describe()}`);
  }
});

// Two thousand new files with long names: about 450 KiB of the system's
// records, far more than one 64 KiB read holds.
test('a burst of new files is reported file by file, without a rescan', async (t) => {
  const dir = tempDir();
  const seen = collect();
  watchFor(t, dir, seen.callback);
  const count = 2000;
  const names = Array.from({ length: count }, (_, i) => `${String(i).padStart(5, '0')}-${'n'.repeat(90)}`);
  for (const name of names) fs.writeFileSync(path.join(dir, name), '');
  const last = path.join(dir, names[count - 1]);
  await seen.waitFor((e) => e !== null && e.paths[0] === last && e.type.create !== undefined, 30000);
  const created = new Set(seen.calls.filter((c) => c.event !== null && c.event.type.create !== undefined)
    .map((c) => c.event.paths[0]));
  const rescans = seen.calls.filter((c) => c.event !== null && c.event.attrs.flag === 'Rescan');
  assert.deepStrictEqual(rescans, [], 'a rescan came');
  assert.deepStrictEqual(names.filter((n) => !created.has(path.join(dir, n))), [], 'files not reported');
});

test('a copy of node.exe under another name loads the add-on', {
  skip: process.platform !== 'win32' && 'the host is imported by file name on Windows only',
}, async () => {
  const dir = tempDir();
  const host = path.join(dir, 'renamed-host.exe');
  fs.copyFileSync(process.execPath, host);
  const program = `
    const fs = require('node:fs');
    const path = require('node:path');
    const { watch, unwatch } = require(${JSON.stringify(path.resolve(__dirname, '..', '..'))});
    const dir = ${JSON.stringify(dir)};
    const file = path.join(dir, 'new.txt');
    const handle = watch(dir, (error, json) => {
      if (error) throw error;
      if (JSON.parse(json).paths[0] === file) { unwatch(handle, dir); console.log('reported ' + json); }
    });
    fs.writeFileSync(file, 'x');
  `;
  const r = await new Promise((resolve) => {
    execFile(host, ['-e', program], { timeout: 60000 }, (error, stdout, stderr) =>
      resolve({ error, stdout, stderr }));
  });
  assert.ifError(r.error);
  assert.match(r.stdout, /^reported .*"create":\{"kind":"file"\}/m, r.stderr);
});

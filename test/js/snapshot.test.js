'use strict';

// writeSnapshot and getEventsSince on real directories: each change made
// between the two calls, and what getEventsSince reports of it; files that
// are no snapshot, or no longer a whole one, are refused.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { repoRoot, tempDir } = require('./helpers');

const { writeSnapshot, getEventsSince } = require(repoRoot);

const linuxOnly = process.platform === 'darwin' && 'snapshots walk on Linux and Windows only, so far';
// ignore.js finds a path's part below the root by '/' alone, so functions
// and RegExps see no Windows path yet, in watch as here.
const windowsRelative = process.platform === 'win32' && "ignore.js's relativeTo splits at '/' only";

// Each case: the tree before (dirs end in '/'), the change, and the events
// as [kind, ...relative paths].
const cases = [
  { name: 'a file created', tree: [], change: (p) => fs.writeFileSync(p('a'), 'x'), want: [['create file', 'a']] },
  { name: 'a directory created with a file in it', tree: [], change: (p) => { fs.mkdirSync(p('d')); fs.writeFileSync(p('d/f'), 'x'); }, want: [['create folder', 'd'], ['create file', 'd/f']] },
  { name: 'a file removed', tree: ['a'], change: (p) => fs.unlinkSync(p('a')), want: [['remove file', 'a']] },
  { name: 'a directory removed with what it held', tree: ['d/', 'd/f'], change: (p) => fs.rmSync(p('d'), { recursive: true }), want: [['remove folder', 'd'], ['remove file', 'd/f']] },
  { name: 'a file written', tree: ['a'], change: (p) => fs.appendFileSync(p('a'), 'more'), want: [['modify data', 'a']] },
  { name: 'a file whose mode changed', tree: ['a'], change: (p) => fs.chmodSync(p('a'), 0o600), want: [['modify metadata', 'a']] },
  { name: 'a file renamed in its directory', tree: ['a'], change: (p) => fs.renameSync(p('a'), p('b')), want: [['rename', 'a', 'b']] },
  { name: 'a file moved to another directory and written', tree: ['d/', 'e/', 'd/a'], change: (p) => { fs.renameSync(p('d/a'), p('e/a')); fs.appendFileSync(p('e/a'), 'more'); }, want: [['rename', 'd/a', 'e/a'], ['modify data', 'e/a']] },
  { name: 'a directory renamed, what it holds not again', tree: ['d/', 'd/s/', 'd/s/f'], change: (p) => fs.renameSync(p('d'), p('e')), want: [['rename', 'd', 'e']] },
  { name: 'a file renamed out of a directory renamed', tree: ['d/', 'd/f'], change: (p) => { fs.renameSync(p('d'), p('e')); fs.renameSync(p('e/f'), p('e/g')); }, want: [['rename', 'd', 'e'], ['rename', 'd/f', 'e/g']] },
  { name: 'a file replaced by a directory', tree: ['a'], change: (p) => { fs.unlinkSync(p('a')); fs.mkdirSync(p('a')); }, want: [['remove file', 'a'], ['create folder', 'a']] },
  {
    name: 'a directory replaced by a file', tree: ['a/', 'a/f'], change: (p) => { fs.rmSync(p('a'), { recursive: true }); fs.writeFileSync(p('a'), 'x'); }, want: [['remove folder', 'a'], ['remove file', 'a/f'], ['create file', 'a']],
    // Seen under Wine: a rename of a/f to a. Its file ids are the Linux
    // inode numbers, given out again at once, and the new file took the
    // removed one's; an NTFS id changes its sequence number instead.
    skip: process.env.TREEWATCH_UNDER_WINE !== undefined && "under Wine a file id is an inode number, and a freed one is reused at once",
  },
  { name: 'a file saved through a temporary file renamed over it', tree: ['a'], change: (p) => { fs.writeFileSync(p('a.tmp'), 'new text'); fs.renameSync(p('a.tmp'), p('a')); }, want: [['modify data', 'a']] },
  { name: 'a file renamed over another', tree: ['a', 'b'], change: (p) => fs.renameSync(p('a'), p('b')), want: [['rename', 'a', 'b'], ['remove file', 'b']] },
  {
    name: 'a link made', tree: ['a'], change: (p) => fs.symlinkSync('a', p('l')), want: [['create other', 'l']],
    // What was seen under Wine: no event at all; the link's walk there is
    // left to Windows.
    skip: process.env.TREEWATCH_UNDER_WINE !== undefined && 'under Wine the walk finds no link made by fs.symlinkSync',
  },
  { name: 'nothing changed', tree: ['a', 'd/', 'd/f'], change: () => {}, want: [] },
];

function kindOf(event) {
  const { type } = event;
  if (type.create) return `create ${type.create.kind}`;
  if (type.remove) return `remove ${type.remove.kind}`;
  if (type.modify.kind === 'rename') return 'rename';
  return `modify ${type.modify.kind}`;
}

function makeTree(root, entries) {
  for (const entry of entries) {
    if (entry.endsWith('/')) fs.mkdirSync(path.join(root, entry));
    else fs.writeFileSync(path.join(root, entry), 'text');
  }
}

for (const c of cases) {
  test(`getEventsSince: ${c.name}`, { skip: linuxOnly || c.skip }, async () => {
    const base = tempDir();
    const root = path.join(base, 'tree');
    const file = path.join(base, 'snapshot');
    fs.mkdirSync(root);
    makeTree(root, c.tree);
    await writeSnapshot(root, file);
    c.change((rel) => path.join(root, rel));
    const events = await getEventsSince(root, file);
    // Relative paths with '/', whatever the system's separator.
    const got = events.map((e) => [kindOf(e), ...e.paths.map((p) => path.relative(root, p).split(path.sep).join('/'))]);
    assert.deepStrictEqual(got, c.want);
    for (const e of events) {
      assert.deepStrictEqual(Object.keys(e), ['type', 'paths', 'attrs']);
      if (kindOf(e) === 'rename') assert.ok(Number.isSafeInteger(e.attrs.tracker), JSON.stringify(e));
    }
  });
}

test('ignore applies to both walks, its globs natively and its functions here', { skip: linuxOnly || windowsRelative }, async () => {
  const base = tempDir();
  const root = path.join(base, 'tree');
  const file = path.join(base, 'snapshot');
  fs.mkdirSync(path.join(root, 'node_modules'), { recursive: true });
  await writeSnapshot(root, file, { ignore: ['node_modules/', (rel) => rel.endsWith('.log')] });
  fs.writeFileSync(path.join(root, 'node_modules', 'x'), 'x');
  fs.writeFileSync(path.join(root, 'a.log'), 'x');
  fs.writeFileSync(path.join(root, 'kept'), 'x');
  const events = await getEventsSince(root, file, { ignore: ['node_modules/', (rel) => rel.endsWith('.log')] });
  assert.deepStrictEqual(events.map((e) => e.paths[0]), [path.join(root, 'kept')]);
});

test('the snapshot is written whole through a temporary file, and replaces an older one', { skip: linuxOnly }, async () => {
  const base = tempDir();
  const root = path.join(base, 'tree');
  fs.mkdirSync(root);
  const file = path.join(base, 'snapshot');
  fs.writeFileSync(file, 'an older file');
  makeTree(root, ['a', 'd/', 'd/b']);
  await writeSnapshot(root, file);
  assert.deepStrictEqual(fs.readdirSync(base).sort(), ['snapshot', 'tree']);
  assert.deepStrictEqual(await getEventsSince(root, file), []);
  // A snapshot of a directory that cannot be read leaves the file alone.
  const before = fs.readFileSync(file);
  await assert.rejects(writeSnapshot(path.join(base, 'missing'), file), { code: 'GenericFailure' });
  assert.deepStrictEqual(fs.readFileSync(file), before);
  assert.deepStrictEqual(fs.readdirSync(base).sort(), ['snapshot', 'tree']);
});

test('a file that is no whole snapshot of this tree is refused, never read as an empty tree', { skip: linuxOnly }, async () => {
  const base = tempDir();
  const root = path.join(base, 'tree');
  fs.mkdirSync(root);
  makeTree(root, ['a', 'b', 'd/', 'd/c']);
  const good = path.join(base, 'good');
  await writeSnapshot(root, good);
  const bytes = fs.readFileSync(good);
  const flipped = Buffer.from(bytes);
  flipped[Math.floor(bytes.length / 2)] ^= 0x40;
  const otherVersion = Buffer.from(bytes);
  otherVersion[8] = 2;
  const other = path.join(base, 'other');
  fs.mkdirSync(other);
  const otherSnapshot = path.join(base, 'other-snapshot');
  await writeSnapshot(other, otherSnapshot);
  const cases = [
    ['damaged', flipped, /^The snapshot .* cannot be used: it is damaged \(its checksum does not match\)\.$/],
    ['truncated', bytes.subarray(0, bytes.length - 5), /^The snapshot .* cannot be used: it is truncated: \d+ of \d+ bytes\.$/],
    ['cut within its header', bytes.subarray(0, 12), /^The snapshot .* cannot be used: it is truncated\.$/],
    ['longer than written', Buffer.concat([bytes, Buffer.from('x')]), /cannot be used: it is damaged \(1 bytes too many\)\.$/],
    ['of another version', otherVersion, /cannot be used: it is a snapshot of version 2, and this treewatch reads version 1 only\.$/],
    ['another kind of file', Buffer.from('{"entries":[]}\n'), /cannot be used: it is not a treewatch snapshot\.$/],
    ['empty', Buffer.alloc(0), /cannot be used: it is not a treewatch snapshot\.$/],
    ['of another tree', fs.readFileSync(otherSnapshot), /cannot be used: it was written for .*other, not for .*tree\.$/],
  ];
  for (const [name, content, message] of cases) {
    const file = path.join(base, name);
    fs.writeFileSync(file, content);
    await assert.rejects(getEventsSince(root, file), (error) => {
      assert.strictEqual(error.code, 'GenericFailure', name);
      assert.match(error.message, message, name);
      return true;
    });
  }
  await assert.rejects(getEventsSince(root, path.join(base, 'missing')), /cannot be used: cannot open it: No such file or directory\.$/);
});

test('bad arguments are refused as watch refuses them', async () => {
  const root = tempDir();
  await assert.rejects(writeSnapshot(42, path.join(root, 's')), { code: 'StringExpected' });
  await assert.rejects(getEventsSince(root, undefined), { code: 'StringExpected' });
  await assert.rejects(writeSnapshot(root, path.join(root, 's'), 5), { code: 'InvalidArg' });
  await assert.rejects(writeSnapshot(root, path.join(root, 's'), { ignore: '!x' }), { code: 'InvalidArg' });
});

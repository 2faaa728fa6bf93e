'use strict';

// The ignore option: which directories get an inotify watch and which
// changes reach the callback, on real trees; the native verdicts against
// minimatch's; and the refusal of bad patterns.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { minimatch } = require('minimatch');
const { tempDir, collect, loadSupport, runChild, assertCleanEnd, repoRoot } = require('./helpers.js');
const { readIgnore, kGlobOptions } = require('../../ignore.js');

const { watch, unwatch } = require(repoRoot);
const support = loadSupport();
// Watches are counted from the kernel's account of inotify instances.
const countsWatches = process.platform === 'linux';

// The inode numbers of every inotify watch this process holds, read from
// /proc/self/fdinfo; a tree's directories are then told apart by inode.
function watchedInodes() {
  const inodes = new Set();
  for (const fd of fs.readdirSync('/proc/self/fdinfo')) {
    let text;
    try {
      text = fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8');
    } catch {
      continue; // closed meanwhile
    }
    for (const m of text.matchAll(/^inotify wd:\S+ ino:([0-9a-f]+) /gm)) {
      inodes.add(BigInt(`0x${m[1]}`));
    }
  }
  return inodes;
}

function watchedOf(root, rels) {
  const inodes = watchedInodes();
  return rels.filter((rel) => inodes.has(fs.statSync(path.join(root, rel), { bigint: true }).ino));
}

// A small project: directories end in '/'.
const FIXTURE = [
  'node_modules/', 'node_modules/lib/', 'node_modules/lib/index.js',
  'pkg/', 'pkg/index.js', 'pkg/node_modules/', 'pkg/node_modules/dep.js',
  'src/', 'src/app.js', 'src/app.test.js', 'src/.env', 'src/build',
  '.git/', '.git/HEAD', 'build/', 'build/out.js', 'README.md',
];
const DIRS = FIXTURE.filter((e) => e.endsWith('/')).map((e) => e.slice(0, -1));
const ENTRIES = FIXTURE.map((e) => e.replace(/\/$/, ''));
const SENTINEL = 'sentinel.txt';

function makeFixture() {
  const root = tempDir();
  for (const entry of FIXTURE) {
    const at = path.join(root, entry);
    if (entry.endsWith('/')) fs.mkdirSync(at);
    else fs.writeFileSync(at, '');
  }
  return root;
}

function waitWatched(seen, root, rel) {
  return seen.waitFor((e) => e !== null && e.paths[0] === path.join(root, rel));
}

// Touches every entry (a write to each file, a mode change of each
// directory), then the sentinel, and gives the entries reported before it.
async function reportedAfterTouchingAll(root, seen) {
  for (const entry of ENTRIES) {
    const at = path.join(root, entry);
    if (DIRS.includes(entry)) fs.chmodSync(at, 0o750);
    else fs.appendFileSync(at, 'x');
  }
  fs.writeFileSync(path.join(root, SENTINEL), 'x');
  await waitWatched(seen, root, SENTINEL);
  const reported = new Set();
  for (const c of seen.calls) {
    assert.strictEqual(c.error, null, seen.describe());
    const rel = path.relative(root, c.event.paths[0]);
    if (rel !== SENTINEL && rel !== '') reported.add(rel);
  }
  return [...reported].sort();
}

// The verdict minimatch gives: the path, or a directory above it, matches;
// a directory also matches a glob that ends in '/'.
function minimatchIgnores(glob, rel, isDir) {
  const options = { dot: true, nocomment: true, nonegate: true };
  const parts = rel.split('/');
  for (let i = 1; i <= parts.length; i += 1) {
    const prefix = parts.slice(0, i).join('/');
    const dir = i < parts.length || isDir;
    if (minimatch(prefix, glob, options)) return true;
    if (dir && glob.endsWith('/') && minimatch(`${prefix}/`, glob, options)) return true;
  }
  return false;
}

// Each case: the option, the directories that get no watch, and the
// entries never reported.
const CASES = [
  { name: 'nothing', ignore: [], unwatched: [], unreported: [] },
  {
    name: 'a bare name: only the top one, with all in it',
    ignore: 'node_modules',
    unwatched: ['node_modules', 'node_modules/lib'],
    unreported: ['node_modules', 'node_modules/lib', 'node_modules/lib/index.js'],
  },
  {
    name: '**/name: at any depth, with all in it',
    ignore: '**/node_modules',
    unwatched: ['node_modules', 'node_modules/lib', 'pkg/node_modules'],
    unreported: ['node_modules', 'node_modules/lib', 'node_modules/lib/index.js', 'pkg/node_modules', 'pkg/node_modules/dep.js'],
  },
  {
    name: '**/name/**: all in it, the directory itself reported but not watched',
    ignore: '**/node_modules/**',
    unwatched: ['node_modules', 'node_modules/lib', 'pkg/node_modules'],
    unreported: ['node_modules/lib', 'node_modules/lib/index.js', 'pkg/node_modules/dep.js'],
  },
  {
    name: 'a trailing slash: directories only',
    ignore: '**/build/',
    unwatched: ['build'],
    unreported: ['build', 'build/out.js'],
  },
  {
    name: 'no trailing slash: files and directories',
    ignore: '**/build',
    unwatched: ['build'],
    unreported: ['build', 'build/out.js', 'src/build'],
  },
  {
    name: 'dot names are matched by wildcards',
    ignore: '**/.*',
    unwatched: ['.git'],
    unreported: ['.git', '.git/HEAD', 'src/.env'],
  },
  {
    name: 'a glob that ends in **/ matches the directory before it too',
    ignore: '*/**/',
    unwatched: DIRS,
    unreported: ENTRIES.filter((e) => e !== 'README.md'),
  },
  { name: 'a glob without a slash is matched at the top', ignore: '*.js', unwatched: [], unreported: [] },
  { name: 'letter case counts', ignore: 'readme.md', unwatched: [], unreported: [] },
  { name: 'a file glob at any depth', ignore: '**/*.test.js', unwatched: [], unreported: ['src/app.test.js'] },
  {
    name: 'every entry of a directory',
    ignore: 'src/*',
    unwatched: ['src'],
    unreported: ['src/app.js', 'src/app.test.js', 'src/.env', 'src/build'],
  },
  {
    name: 'braces',
    ignore: '{build,.git}',
    unwatched: ['build', '.git'],
    unreported: ['build', 'build/out.js', '.git', '.git/HEAD'],
  },
  // Applied on the JavaScript thread: every directory is still watched.
  {
    name: 'an extended glob',
    ignore: '+(node_modules|build)',
    unwatched: [],
    unreported: ['node_modules', 'node_modules/lib', 'node_modules/lib/index.js', 'build', 'build/out.js'],
  },
  { name: 'a POSIX class', ignore: '[[:upper:]]*', unwatched: [], unreported: ['README.md'] },
  { name: 'a RegExp', ignore: /\.test\.js$/, unwatched: [], unreported: ['src/app.test.js'] },
  {
    name: 'a function',
    ignore: (rel) => rel.startsWith('src/'),
    unwatched: [],
    unreported: ['src/app.js', 'src/app.test.js', 'src/.env', 'src/build'],
  },
  {
    name: 'a mixed array',
    ignore: ['**/node_modules', /\.env$/, 'build/'],
    unwatched: ['node_modules', 'node_modules/lib', 'pkg/node_modules', 'build'],
    unreported: ['node_modules', 'node_modules/lib', 'node_modules/lib/index.js', 'pkg/node_modules', 'pkg/node_modules/dep.js', 'build', 'build/out.js', 'src/.env'],
  },
];

for (const c of CASES) {
  test(`ignore, ${c.name}: watched and reported`, async (t) => {
    const root = makeFixture();
    const seen = collect();
    const handle = watch(root, seen.callback, { ignore: c.ignore });
    t.after(() => unwatch(handle, root));

    if (countsWatches) {
      assert.deepStrictEqual(watchedOf(root, DIRS), DIRS.filter((d) => !c.unwatched.includes(d)));
    }
    const reported = await reportedAfterTouchingAll(root, seen);
    assert.deepStrictEqual(reported, ENTRIES.filter((e) => !c.unreported.includes(e)).sort(), seen.describe());

    // What the native side did for a glob is what minimatch says.
    if (typeof c.ignore === 'string' && !c.ignore.includes('{')) {
      const byMinimatch = FIXTURE.filter((e) => minimatchIgnores(c.ignore, e.replace(/\/$/, ''), e.endsWith('/')));
      assert.deepStrictEqual(byMinimatch.map((e) => e.replace(/\/$/, '')).sort(), [...c.unreported].sort());
    }
  });
}

// The native matcher against minimatch, glob by glob, on paths chosen to
// sit on either side of each rule.
const AGREEMENT_GLOBS = [
  'node_modules', '**/node_modules', '**/node_modules/**', 'build/', '**/build/', '*', '**', '*.js', '**/*.js',
  '**/.*', '.git', 'src/*', 'src/**/*.ts', 'a/**/b', '?.md', '??', '[ab]*', '[!a]*', '[^a-c]x', '[]]', '[a-]',
  '\\*', 'a\\?b', '#*#', '*~', 'README.*', '*.[jt]s', 'é*', 'x/*/', '**/x/**/y', 'a**b', '**/', 'src/*.test.js',
  '**/npm-debug.log*', '**/*.min.js', '.pnp.*', '*/', 'a/*', '**/b/*', '*a*b*', '[a-c][!x]?',
  '*/**/', 'a/**/', '**/b/**/', 'src/**/',
];
const AGREEMENT_PATHS = [
  'node_modules/', 'node_modules/x/index.js', 'a/node_modules/', 'a/node_modules/b/c.js', 'build/', 'build',
  'src/build/', 'src/build', 'a.js', 'src/a.js', 'src/a.jsx', '.env', 'src/.env', '.git/', '.git/HEAD',
  'src/x.ts', 'src/d/e/f.ts', 'a/b', 'a/x/y/b', 'a/b/c', 'a.md', 'ab.md', 'ab', 'b', 'cx', 'dx', ']', '-', 'a',
  '*', 'a?b', 'axb', '#draft#', 'draft~', 'README.md', 'readme.md', 'x.ts', 'x.cs', 'été', 'x/y/', 'x/y',
  'x/y/z', 'p/x/q/y', 'x/y/w', 'aXXb', 'a/b/', 'src/app.test.js', 'src/deep/app.test.js',
  'npm-debug.log.1', 'logs/npm-debug.log', 'a.min.js', 'lib/a.min.js', '.pnp.cjs', '.pnp', 'a/', 'a/c/', 'q/b/c', 'bxaxb', 'cab',
];

test('the native verdicts on globs are minimatch\'s', { skip: support === null && 'no test support add-on' }, () => {
  const disagreements = [];
  for (const glob of AGREEMENT_GLOBS) {
    const native = support.ignoredPaths({ ignore: [glob] }, AGREEMENT_PATHS);
    AGREEMENT_PATHS.forEach((entry, i) => {
      const rel = entry.replace(/\/$/, '');
      const want = minimatchIgnores(glob, rel, entry.endsWith('/'));
      if (native[i] !== want) disagreements.push(`${glob} on ${entry}: native ${native[i]}, minimatch ${want}`);
    });
  }
  assert.deepStrictEqual(disagreements, []);
});

test('with **/node_modules, a tree of 1,000 directories under node_modules and 10 outside holds 11 watches', { skip: !countsWatches && 'inotify only' }, async (t) => {
  const root = tempDir();
  // 50 packages of 19 directories each: 1,000 below node_modules.
  const dirs = ['node_modules'];
  for (let i = 0; i < 10; i += 1) dirs.push(`src${i}`);
  for (let p = 0; p < 50; p += 1) {
    dirs.push(`node_modules/p${p}`);
    for (let d = 0; d < 19; d += 1) dirs.push(`node_modules/p${p}/d${d}`);
  }
  for (const d of dirs) fs.mkdirSync(path.join(root, d), { recursive: true });
  assert.strictEqual(dirs.filter((d) => d.startsWith('node_modules/')).length, 1000);

  const ignored = watch(root, () => {}, { ignore: '**/node_modules' });
  const ofTree = () => watchedOf(root, ['.', ...dirs]).length;
  try {
    assert.strictEqual(ofTree(), 11); // the root and the 10 outside
  } finally {
    unwatch(ignored, root);
  }
  const plain = watch(root, () => {});
  t.after(() => unwatch(plain, root));
  assert.strictEqual(ofTree(), 1012);
});

test('directories made or moved in later: under node_modules no watch and no event, elsewhere both; dist/** reports dist alone', async (t) => {
  const root = tempDir();
  const outside = tempDir();
  fs.mkdirSync(path.join(root, 'node_modules'));
  fs.mkdirSync(path.join(root, 'src'));
  fs.mkdirSync(path.join(outside, 'pkg', 'lib'), { recursive: true });
  fs.mkdirSync(path.join(outside, 'feature', 'part'), { recursive: true });
  const seen = collect();
  const handle = watch(root, seen.callback, { ignore: ['**/node_modules', 'dist/**'] });
  t.after(() => unwatch(handle, root));

  fs.mkdirSync(path.join(root, 'dist', 'assets'), { recursive: true });
  fs.mkdirSync(path.join(root, 'node_modules', 'x', 'y'), { recursive: true });
  fs.writeFileSync(path.join(root, 'node_modules', 'x', 'y', 'f.js'), 'x');
  fs.renameSync(path.join(outside, 'pkg'), path.join(root, 'node_modules', 'pkg'));
  fs.mkdirSync(path.join(root, 'src', 'z'));
  fs.renameSync(path.join(outside, 'feature'), path.join(root, 'src', 'feature'));
  fs.writeFileSync(path.join(root, 'src', 'z', 'f.js'), 'x');
  await waitWatched(seen, root, 'src/z');
  // A directory moved in is watched by the time its rename is reported.
  await waitWatched(seen, root, 'src/feature');
  fs.writeFileSync(path.join(root, 'src', 'feature', 'part', 'g.js'), 'x');
  await waitWatched(seen, root, 'src/z/f.js');
  await waitWatched(seen, root, 'src/feature/part/g.js');

  await waitWatched(seen, root, 'dist');
  const underIgnored = seen.calls.filter((c) => {
    const p = c.event.paths[0];
    return p.startsWith(path.join(root, 'node_modules')) || p.startsWith(path.join(root, 'dist/'));
  });
  assert.deepStrictEqual(underIgnored, [], seen.describe());
  if (!countsWatches) return;
  assert.deepStrictEqual(
    watchedOf(root, ['dist', 'dist/assets', 'node_modules/x', 'node_modules/x/y', 'node_modules/pkg', 'node_modules/pkg/lib', 'src/z', 'src/feature', 'src/feature/part']),
    ['src/z', 'src/feature', 'src/feature/part'],
  );
});

test('a watched directory renamed to an ignored name loses its watches and its events', async (t) => {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'lib', 'deep'), { recursive: true });
  const seen = collect();
  const handle = watch(root, seen.callback, { ignore: '**/node_modules' });
  t.after(() => unwatch(handle, root));
  if (countsWatches) assert.deepStrictEqual(watchedOf(root, ['lib', 'lib/deep']), ['lib', 'lib/deep']);

  fs.renameSync(path.join(root, 'lib'), path.join(root, 'node_modules'));
  await waitWatched(seen, root, 'lib');
  fs.writeFileSync(path.join(root, 'node_modules', 'deep', 'f.js'), 'x');
  fs.writeFileSync(path.join(root, SENTINEL), 'x');
  await waitWatched(seen, root, SENTINEL);
  if (countsWatches) assert.deepStrictEqual(watchedOf(root, ['node_modules', 'node_modules/deep']), []);
  assert.deepStrictEqual(
    [...new Set(seen.calls.map((c) => path.relative(root, c.event.paths[0])))],
    ['lib', SENTINEL],
    seen.describe(),
  );
});

test('rm -rf of an ignored directory sends no event, the removal of what is around it does', async (t) => {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'node_modules', 'a', 'b'), { recursive: true });
  fs.writeFileSync(path.join(root, 'node_modules', 'a', 'b', 'i.js'), '');
  fs.writeFileSync(path.join(root, 'package.json'), '{}');
  const seen = collect();
  const handle = watch(root, seen.callback, { ignore: '**/node_modules' });
  t.after(() => unwatch(handle, root));
  fs.rmSync(path.join(root, 'node_modules'), { recursive: true });
  fs.rmSync(path.join(root, 'package.json'));
  await seen.waitFor((e) => e.paths[0] === path.join(root, 'package.json') && e.type.remove !== undefined);
  assert.deepStrictEqual(seen.calls.map((c) => c.event.paths[0]), [path.join(root, 'package.json')], seen.describe());
});

test('a dev server: only changes to .js files outside the ignored places reach the callback', async (t) => {
  const root = tempDir();
  for (const d of ['src/components', 'node_modules/react', '.git/objects', 'dist', 'coverage']) {
    fs.mkdirSync(path.join(root, d), { recursive: true });
  }
  const seen = collect();
  const handle = watch(root, seen.callback, {
    ignore: ['**/node_modules', '.git', 'dist', 'coverage', '**/*.map', '**/*.log', '**/.*.swp', (rel) => rel.endsWith('~')],
  });
  t.after(() => unwatch(handle, root));
  const writes = [
    'node_modules/react/index.js', '.git/objects/ab', '.git/index', 'dist/bundle.js', 'dist/bundle.js.map',
    'coverage/lcov.info', 'npm-debug.log', 'src/.app.js.swp', 'src/app.js~', 'src/app.js.map',
    'src/app.js', 'src/components/button.js',
  ];
  for (const rel of writes) fs.writeFileSync(path.join(root, rel), 'x');
  fs.writeFileSync(path.join(root, 'src', 'last.js'), 'x');
  await waitWatched(seen, root, 'src/last.js');
  const reported = [...new Set(seen.calls.map((c) => path.relative(root, c.event.paths[0])))];
  assert.deepStrictEqual(reported, ['src/app.js', 'src/components/button.js', 'src/last.js'], seen.describe());
});

test('bad patterns are refused with InvalidArg, and nothing is left running', async () => {
  // In a child: a watch left running would keep it from ending by itself.
  const source = `
    const { watch } = require(process.env.TREEWATCH_ROOT);
    const bad = [5, [null], {}, '', ['ok', ''], 'a[b', '!src', '{,}', '/abs/x', 'a//b', 'x\\\\',
      '[b-a]', Array(64).fill('c').join('/'), 'x'.repeat(70000), '{a,b}'.repeat(17),
      '{'.repeat(5000) + 'a,b' + '}'.repeat(5000), '*(*(a|a))b', '*a*a*a+(a)b',
      '{a}' + '}'.repeat(3000) + ',z}', '{x,y}{a}' + '}'.repeat(3000) + ',z}'];
    for (const ignore of bad) {
      try {
        watch(process.cwd(), () => { console.log('called'); }, { ignore });
        console.log('accepted', JSON.stringify(ignore));
      } catch (e) {
        console.log(e.code + ': ' + e.message);
      }
    }`;
  const r = await runChild(source, { cwd: tempDir() });
  const types = 'InvalidArg: options.ignore must be a string, a RegExp, a function, or an array of them';
  assertCleanEnd(r, [
    types, types, types,
    'InvalidArg: options.ignore must not hold an empty string',
    'InvalidArg: options.ignore must not hold an empty string',
    "InvalidArg: invalid ignore glob 'a[b': a '[' has no closing ']'",
    "InvalidArg: invalid ignore glob '!src': negation with '!' is not supported",
    "InvalidArg: invalid ignore glob '{,}': its braces leave an empty glob",
    "InvalidArg: invalid ignore glob '/abs/x': it starts with '/', but globs are matched against paths relative to the watched path",
    "InvalidArg: invalid ignore glob 'a//b': it has an empty, '.' or '..' component, which no relative path has",
    "InvalidArg: invalid ignore glob 'x\\': it ends in an escape '\\'",
    "InvalidArg: invalid ignore glob '[b-a]': a class has a range whose end is first",
    `InvalidArg: invalid ignore glob '${Array(64).fill('c').join('/')}': it has more than 63 components`,
    `InvalidArg: invalid ignore glob '${'x'.repeat(32)}...': it is 70,000 characters long, more than 65,536`,
    `InvalidArg: invalid ignore glob '${'{a,b}'.repeat(17)}': its braces expand to more than 100,000 globs`,
    `InvalidArg: invalid ignore glob '${'{'.repeat(5000)}a,b${'}'.repeat(5000)}': its braces nest more than 100 deep`,
    "InvalidArg: invalid ignore glob '*(*(a|a))b': its repeated group '*(a|a)' can match a name in too many ways",
    "InvalidArg: invalid ignore glob '*a*a*a+(a)b': its component '*a*a*a+(a)b' could take too long to match: it has too many wildcards and alternatives",
    // Each '}' between '{a}' and ',z}' costs the expander a pass over the
    // whole glob: both of its runs stop at the same place and would leave it
    // literal, where minimatch's reading with room enough is two globs.
    `InvalidArg: invalid ignore glob '{a}${'}'.repeat(3000)},z}': its braces are too large to expand in full`,
    `InvalidArg: invalid ignore glob '{x,y}{a}${'}'.repeat(3000)},z}': its braces are too large to expand in full`,
  ]);
});

test('braces are expanded in full: every one of 65,536 names is ignored', { skip: support === null && 'no test support add-on' }, () => {
  // The expander stops at 100,000 globs; 2^16 is below that, 2^17 refused.
  const { globs } = readIgnore('{a,b}'.repeat(16));
  assert.strictEqual(globs.length, 65536);
  const names = [];
  for (let i = 0; i < 65536; i += 4099) names.push(i.toString(2).padStart(16, '0').replace(/0/g, 'a').replace(/1/g, 'b'));
  names.push('b'.repeat(16), 'a'.repeat(15), 'c'.repeat(16));
  assert.deepStrictEqual(support.ignoredPaths({ ignore: globs }, names), names.map((n) => /^[ab]{16}$/.test(n)));
});

// Braces the expander leaves as they are, in whole or from some point on,
// and its `{a},b}` rewrite when it has room enough: the globs readIgnore
// gives must ignore what minimatch ignores.
const BRACE_GLOBS = [
  '{a}', 'x{a}y', 'a,{b}', '{x,{a}', 'a{b', 'a}b', '{}', '${a,b}', '{a}x{1..3}', 'a{b,c}d{e}', '{{a,b}}',
  '{a..c}x', '{a},b}', '{a},b}{c}', `{a}${'}'.repeat(100)},z}`, '\\{a,b}',
];
const BRACE_PATHS = [
  '{a}', 'a', 'x{a}y', 'xay', 'a,{b}', 'ab', '{x,{a}', 'x', 'a{b', 'a}b', '{}', '${a,b}', '$a', '{a}x{1..3}',
  '{a}x1', 'abd{e}', 'acd{e}', 'abde', '{b}', 'ax', 'cx', 'a}', 'b', 'a}{c}', 'b{c}', `a${'}'.repeat(101)}`, 'z',
  '{a,b}',
];

test('braces left as they are, or rewritten, are read as minimatch reads them', { skip: support === null && 'no test support add-on' }, () => {
  const disagreements = [];
  for (const glob of BRACE_GLOBS) {
    const native = support.ignoredPaths({ ignore: readIgnore(glob).globs }, BRACE_PATHS);
    BRACE_PATHS.forEach((rel, i) => {
      const want = minimatchIgnores(glob, rel, false);
      if (native[i] !== want) disagreements.push(`${glob} on ${rel}: native ${native[i]}, minimatch ${want}`);
    });
  }
  assert.deepStrictEqual(disagreements, []);
});

test('short globs of braces, commas, sequences and escapes are expanded as minimatch expands them', () => {
  // Far below every bound: none may be refused, and none read otherwise.
  // Loose braces and commas between whole sets: three in four globs have
  // a set to expand, half expand to several globs.
  const pieces = ['{', '}', ',', 'a', 'b', '{a,b}', '{1..3}', '{a}', '{,x}', '..', '$', '\\', '\n', '{}', 'x'];
  let seed = 21;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const disagreements = [];
  for (let i = 0; i < 20000; i += 1) {
    let glob = '';
    for (let n = 1 + next(10); n > 0; n -= 1) glob += pieces[next(pieces.length)];
    if (glob.endsWith('\\')) continue;
    const want = minimatch.braceExpand(glob, kGlobOptions);
    let got;
    try {
      got = readIgnore(glob).globs;
    } catch (error) {
      got = (want.length === 0 || want.includes('')) && /its braces leave an empty glob$/.test(error.message) ? want : error.message;
    }
    if (JSON.stringify(got) !== JSON.stringify(want)) disagreements.push(`${JSON.stringify(glob)}: ${JSON.stringify(got)}, minimatch ${JSON.stringify(want)}`);
  }
  assert.deepStrictEqual(disagreements, []);
});

test('an extended glob that could backtrack is refused; one that cannot is matched as minimatch does', () => {
  // Each refused one takes minimatch seconds or more on some name of 30 to
  // 255 characters; each kept one has a bound.
  const refusedGlobs = ['*(*(a|a))b', '*(a|a)b', '+(a|aa)', '*(a|)x', '+(a*)', '+([ab]|a)', '*a*a*a+(a)b', `${'?(a|a)'.repeat(14)}b`];
  for (const glob of refusedGlobs) {
    assert.throws(() => readIgnore(glob), { code: 'InvalidArg', message: new RegExp(`^invalid ignore glob '${glob.replace(/[()*+?|[\]]/g, '\\$&')}': `) }, glob);
  }
  const kept = [
    ['+(node_modules|build)', 'buildbuild', true], ['*.+(js|jsx)', 'a.jsjsx', true], ['*.+(js|jsx)', 'a.jsxj', false],
    ['!(*.d).ts', 'a.ts', true], ['!(*.d).ts', 'a.d.ts', false], ['+([0-9])', '2026', true], ['*-*.+(js|ts)', 'a-b.ts', true],
    ['@(*a|*b)*(c)', 'xbcc', true], ['*(abc', '*(abc', true],
  ];
  for (const [glob, name, want] of kept) {
    const { filter } = readIgnore(glob);
    assert.strictEqual(filter(name, false), want, `${glob} on ${name}`);
    assert.strictEqual(minimatch(name, glob, kGlobOptions), want, `minimatch: ${glob} on ${name}`);
  }
});

test('the path and the callback are checked before the ignore option', () => {
  assert.throws(() => watch(5, () => {}, { ignore: 5 }), { code: 'StringExpected' });
  assert.throws(() => watch(tempDir(), 5, { ignore: 5 }), { code: 'InvalidArg', message: '' });
});

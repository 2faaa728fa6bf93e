'use strict';

// The command-line watcher's --ignore, through a real process.

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, runChild } = require('./helpers.js');

const BIN = path.join(__dirname, '..', '..', 'bin', 'treewatch');
const DEADLINE_MS = 15000;

// Starts the watcher and resolves once it reports a file made in dir,
// made again every 50 ms until then; gives a reader of its later lines.
async function startWatching(t, args, dir) {
  const child = spawn(process.execPath, [BIN, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const paths = () => stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l).paths[0]);
  const until = (predicate, what) => new Promise((resolve, reject) => {
    const deadline = Date.now() + DEADLINE_MS;
    const poll = () => {
      if (predicate()) return resolve();
      if (Date.now() > deadline) return reject(new Error(`no ${what}; stdout:\n${stdout}\nstderr:\n${stderr}`));
      return setTimeout(poll, 20);
    };
    poll();
  });
  let n = 0;
  const warm = setInterval(() => fs.writeFileSync(path.join(dir, `warm-${n++}`), ''), 50);
  try {
    await until(() => paths().some((p) => path.basename(p).startsWith('warm-')), 'warm-up event');
  } finally {
    clearInterval(warm);
  }
  return { paths, until, stderr: () => stderr };
}

test('--ignore, given twice, leaves out what either glob matches', async (t) => {
  const dir = tempDir();
  fs.mkdirSync(path.join(dir, 'node_modules', 'x'), { recursive: true });
  const run = await startWatching(t, ['--ignore', '**/node_modules', '--ignore=*.log', dir], dir);
  for (const rel of ['node_modules/x/i.js', 'debug.log', 'app.js']) fs.writeFileSync(path.join(dir, rel), 'x');
  await run.until(() => run.paths().includes(path.join(dir, 'app.js')), 'event for app.js');
  const reported = new Set(run.paths().filter((p) => !path.basename(p).startsWith('warm-')));
  assert.deepStrictEqual([...reported], [path.join(dir, 'app.js')]);
  // Only the ready line: no complaint about the globs. node_modules is left
  // out, and so not counted.
  assert.strictEqual(run.stderr(), `treewatch: ready: watching ${dir} (1 path; 1 directory)\n`);
});

test('--ignore without a glob, or with a bad one, is refused', async () => {
  const dir = tempDir();
  const cases = [
    { args: [dir, '--ignore'], status: 2, stderr: 'treewatch: InvalidArg: --ignore needs a value (see --help)\n' },
    {
      args: ['--ignore', 'a[b', dir],
      status: 2,
      stderr: "treewatch: InvalidArg: invalid ignore glob 'a[b': a '[' has no closing ']'\n",
    },
  ];
  for (const c of cases) {
    const r = await runChild(null, { file: BIN, args: c.args });
    assert.deepStrictEqual({ status: r.status, stderr: r.stderr, stdout: r.stdout }, { status: c.status, stderr: c.stderr, stdout: '' });
  }
});

test('--help names --ignore', async () => {
  const r = await runChild(null, { file: BIN, args: ['--help'] });
  assert.strictEqual(r.status, 0);
  assert.match(r.stdout, /^ {2}--ignore GLOB +leave out what GLOB matches/m);
});

// .gitignore and the default ignores, through a real process over real
// trees: which of the probe files written after the ready line are
// reported, and which directories the process holds an inotify watch on
// (from /proc/<pid>/fdinfo). A tree's entries ending in '/' are
// directories; the others are files with the given text.
const {
  cliTempDir, startCli, eventsOf, waitUntilReady, parseInotifyFdinfo, parseStat, watchedInodes, watchedOf,
} = require('./cli_support.js');

const LINUX = { skip: process.platform === 'linux' ? false : 'watches are counted from /proc' };
// Elsewhere the tables check what is reported, not what is watched.
const COUNTS_WATCHES = process.platform === 'linux';
const SENTINEL = 'zz-sentinel';

// Windows has no SIGTERM to catch: there the watcher is just ended.
async function stopCli(run) {
  run.child.kill('SIGTERM');
  const exit = await run.exited();
  if (process.platform !== 'win32') assert.deepStrictEqual(exit, { code: 0, signal: null });
}

// A reported path below top, with '/' between its names as in the tables.
function relBelow(top, p) {
  return path.relative(top, p).split(path.sep).join('/');
}

function makeTree(root, tree) {
  for (const [rel, text] of Object.entries(tree)) {
    const at = path.join(root, rel);
    if (rel.endsWith('/')) fs.mkdirSync(at, { recursive: true });
    else {
      fs.mkdirSync(path.dirname(at), { recursive: true });
      fs.writeFileSync(at, text);
    }
  }
}

function dirsOf(root) {
  const found = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
      if (!entry.isDirectory()) continue;
      const child = rel === '' ? entry.name : `${rel}/${entry.name}`;
      found.push(child);
      walk(child);
    }
  };
  walk('');
  return found.sort();
}

// Writes each probe, then the sentinel, and returns the probes reported,
// relative to top, once the sentinel and every expected probe are in.
async function reportedProbes(run, top, watched, probes, expected) {
  for (const rel of probes) fs.writeFileSync(path.join(top, rel), 'x');
  const sentinel = path.join(watched, SENTINEL);
  fs.writeFileSync(sentinel, 'x');
  const seen = () => new Set(eventsOf(run).map((e) => relBelow(top, e.paths[0])));
  await run.waitFor(
    () => seen().has(relBelow(top, sentinel)) && expected.every((p) => seen().has(p)),
    `the sentinel and ${expected.join(', ')}`,
  );
  return probes.filter((p) => seen().has(p));
}

const GITIGNORE_CASES = [
  {
    name: 'negation re-includes a file, last line wins',
    tree: { '.gitignore': '*.log\n!keep.log\n', 'sub/': '' },
    probes: ['a.log', 'keep.log', 'sub/b.log', 'sub/keep.log'],
    reported: ['keep.log', 'sub/keep.log'],
    watched: ['sub'],
    directories: 2,
  },
  {
    name: 'a directory the JavaScript thread leaves out is still watched, and counted',
    tree: { '.gitignore': '*.d\n!keep.d\n', 'x.d/sub/': '', 'keep.d/': '' },
    probes: ['x.d/a', 'x.d/sub/b', 'keep.d/c'],
    reported: ['keep.d/c'],
    watched: ['keep.d', 'x.d', 'x.d/sub'],
    directories: 4,
  },
  {
    name: 'a slash at the start or in the middle anchors to the file\'s directory',
    tree: {
      '.gitignore': '/build\ndocs/tmp\ncache\n',
      'build/': '', 'docs/tmp/': '', 'cache/': '', 'sub/build/': '', 'sub/docs/tmp/': '', 'sub/cache/': '',
    },
    probes: ['build/x', 'docs/tmp/x', 'cache/x', 'sub/build/x', 'sub/docs/tmp/x', 'sub/cache/x'],
    reported: ['sub/build/x', 'sub/docs/tmp/x'],
    watched: ['docs', 'sub', 'sub/build', 'sub/docs', 'sub/docs/tmp'],
    directories: 6,
  },
  {
    name: 'a trailing slash matches directories only',
    tree: { '.gitignore': 'out/\n', 'out/': '', 'sub/': '', 'sub/out': '' },
    probes: ['out/x', 'sub/out'],
    reported: ['sub/out'],
    watched: ['sub'],
  },
  {
    name: 'a nested .gitignore applies below its own directory and overrides the one above',
    tree: {
      '.gitignore': '*.tmp\n',
      'pkg/.gitignore': 'gen/\n!important.tmp\n',
      'pkg/gen/': '', 'gen/': '',
    },
    probes: ['a.tmp', 'important.tmp', 'pkg/important.tmp', 'pkg/other.tmp', 'pkg/gen/x', 'gen/x'],
    reported: ['pkg/important.tmp', 'gen/x'],
    watched: ['gen', 'pkg'],
  },
  {
    name: 'comments, escapes, trailing spaces and ** in the middle',
    tree: {
      '.gitignore': '# a comment\n\n\\#hash\ntrail.txt   \ndocs/**/draft.md\n',
      'docs/a/': '', 'sub/docs/': '',
    },
    probes: ['#hash', 'trail.txt', 'docs/draft.md', 'docs/a/draft.md', 'sub/docs/draft.md', '# a comment', 'plain'],
    reported: ['sub/docs/draft.md', '# a comment', 'plain'],
    watched: ['docs', 'docs/a', 'sub', 'sub/docs'],
  },
  {
    name: 'nothing below an excluded directory can be re-included',
    tree: { '.gitignore': 'logs/\n!logs/keep.txt\n', 'logs/': '' },
    probes: ['logs/keep.txt', 'logs/other.txt'],
    reported: [],
    watched: [],
  },
  {
    name: '.git/info/exclude, and .ignore overriding the .gitignore beside it',
    tree: {
      '.git/info/exclude': 'secret*\n', '.git/objects/': '',
      '.gitignore': '*.bak\n', '.ignore': '!keep.bak\nscratch/\n', 'scratch/': '',
    },
    probes: ['secret.txt', 'x.bak', 'keep.bak', 'scratch/x', 'plain.txt'],
    reported: ['keep.bak', 'plain.txt'],
    // .git/info is watched apart, for its exclude file; as with every
    // watched path, the directory it is in is watched too, to see it go.
    watched: ['.git', '.git/info'],
  },
  {
    name: 'the directories above the watched one, up to the repository\'s top',
    tree: { '.git/': '', '.gitignore': '/src/gen\n*.o\n', 'src/gen/': '', 'src/lib/': '' },
    watch: 'src',
    probes: ['src/a.o', 'src/gen/x', 'src/lib/y', 'src/lib/z.o'],
    reported: ['src/lib/y'],
    watched: ['src', 'src/lib'],
  },
  {
    name: 'by default: version control folders and editor temporaries; node_modules is left to .gitignore',
    tree: { '.git/objects/': '', '.hg/': '', '.svn/': '', 'node_modules/x/': '' },
    probes: ['a.swp', 'a.swx', 'a~', '.#a', '4913', '#a#', '.hg/x', '.svn/x', 'node_modules/x/i.js', 'a.js'],
    reported: ['node_modules/x/i.js', 'a.js'],
    watched: ['node_modules', 'node_modules/x'],
  },
  {
    name: '--no-default-ignore watches and reports them',
    tree: { '.git/objects/': '', '.hg/': '' },
    args: ['--no-default-ignore'],
    probes: ['a.swp', 'a~', '4913', '.hg/x', '.git/objects/x'],
    reported: ['a.swp', 'a~', '4913', '.hg/x', '.git/objects/x'],
    watched: ['.git', '.git/objects', '.hg'],
  },
  {
    name: '--no-vcs-ignore reads no ignore file',
    tree: { '.git/info/exclude': 'b.txt\n', '.gitignore': 'a.txt\ngen/\n', '.ignore': 'c.txt\n', 'gen/': '' },
    args: ['--no-vcs-ignore'],
    probes: ['a.txt', 'b.txt', 'c.txt', 'gen/x'],
    reported: ['a.txt', 'b.txt', 'c.txt', 'gen/x'],
    watched: ['gen'],
  },
];

// Under Wine, in the full run of the Windows test list, a file made in a
// subdirectory just after the ready line went unreported within the deadline
// in 4 of 5 runs, and never with this file run alone. The cause is not
// found; Wine's emulation of the directory reads is the suspect. The
// Windows workflow runs these rows on Windows itself.
const UNDER_WINE = process.env.TREEWATCH_UNDER_WINE === '1';
function wineSkip(c) {
  return UNDER_WINE && c.probes.some((p) => p.includes('/'))
    && 'under Wine in the full run, files made in subdirectories right after the ready line can go unreported (cause not found)';
}

test('.gitignore with git\'s meaning and the default ignores: what is reported, what is watched', async (t) => {
  for (const c of GITIGNORE_CASES) {
    await t.test(c.name, { skip: wineSkip(c) }, async (t) => {
      const top = cliTempDir(t);
      makeTree(top, c.tree);
      const watched = path.join(top, c.watch ?? '');
      const run = startCli(t, [...(c.args ?? []), watched]);
      await waitUntilReady(run);
      if (COUNTS_WATCHES) assert.deepStrictEqual(watchedOf(run.child.pid, top, dirsOf(top)), [...c.watched].sort());
      if (c.directories !== undefined) assert.match(run.stderr, new RegExp(`\\(1 path; ${c.directories} directories\\)\n$`));
      const expected = [...c.reported];
      assert.deepStrictEqual(await reportedProbes(run, top, watched, c.probes, expected), expected);
      await stopCli(run);
    });
  }
});

test('the /proc parsers read what this kernel writes', LINUX, async (t) => {
  // A command name with a space and a bracket, as comm allows.
  const odd = parseStat('12 (a b) c) S 7 12 12 0 -1 4194560 97 0 0 0');
  assert.deepStrictEqual(odd, { state: 'S', ppid: 7 });

  const dir = cliTempDir(t);
  fs.mkdirSync(path.join(dir, 'a', 'b'), { recursive: true });
  const run = startCli(t, [dir]);
  await waitUntilReady(run);
  // Another process's stat line: qemu-user, which runs the arm64 tests,
  // answers for /proc/self itself, with text of its own.
  const child = parseStat(fs.readFileSync(`/proc/${run.child.pid}/stat`, 'latin1'));
  assert.strictEqual(child.ppid, process.pid);
  assert.match(child.state, /^[RSD]$/);
  const texts = fs.readdirSync(`/proc/${run.child.pid}/fdinfo`)
    .map((fd) => fs.readFileSync(`/proc/${run.child.pid}/fdinfo/${fd}`, 'utf8'));
  const inodes = texts.flatMap(parseInotifyFdinfo);
  // The tree's three directories and the one it is in, each once.
  const want = [path.dirname(dir), dir, path.join(dir, 'a'), path.join(dir, 'a', 'b')]
    .map((d) => fs.statSync(d, { bigint: true }).ino);
  assert.deepStrictEqual([...inodes].sort(), want.sort());
  assert.deepStrictEqual([...watchedInodes(run.child.pid)].sort(), want.sort());
});

// Waits until the set of watched directories among dirs is want.
async function untilWatched(run, top, dirs, want) {
  let last;
  await run.waitFor(() => {
    last = watchedOf(run.child.pid, top, dirs);
    return JSON.stringify(last) === JSON.stringify(want);
  }, `watched ${JSON.stringify(want)} (last seen ${JSON.stringify(last)})`).catch(async (error) => {
    throw error;
  });
}

test('a .gitignore changed while watching takes effect, and no change is lost or doubled meanwhile', LINUX, async (t) => {
  const cases = [
    { name: 'in the watched tree', file: '.gitignore', watch: '' },
    { name: 'in .git/info/exclude', file: '.git/info/exclude', watch: '' },
    { name: 'above the watched directory', file: '.gitignore', watch: 'src' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const top = cliTempDir(t);
      makeTree(top, { '.git/info/': '', [c.file]: 'gen/\n', 'src/gen/': '', 'src/app/': '' });
      const run = startCli(t, [path.join(top, c.watch)]);
      await waitUntilReady(run);
      const dirs = ['src/app', 'src/gen'];
      assert.deepStrictEqual(watchedOf(run.child.pid, top, dirs), ['src/app']);

      // Files are made all along, at a steady pace, while the ignore file
      // changes and the watch is taken over.
      let n = 0;
      const made = [];
      const stream = setInterval(() => {
        const file = path.join(top, 'src', 'app', `f${n++}`);
        fs.writeFileSync(file, '');
        made.push(file);
      }, 5);
      t.after(() => clearInterval(stream));
      fs.writeFileSync(path.join(top, c.file), '# nothing\n');
      // The directory gets a watch as the poll of the kernel's list shows.
      await run.waitFor(() => watchedOf(run.child.pid, top, dirs).length === 2, 'src/gen watched');
      fs.writeFileSync(path.join(top, 'src', 'gen', 'now-seen'), 'x');
      await run.waitFor(() => eventsOf(run).some((e) => e.paths[0].endsWith('/gen/now-seen')), 'src/gen/now-seen reported');

      fs.writeFileSync(path.join(top, c.file), 'gen/\n');
      await run.waitFor(() => watchedOf(run.child.pid, top, dirs).length === 1, 'src/gen no longer watched');
      clearInterval(stream);
      fs.writeFileSync(path.join(top, 'src', 'gen', 'hidden'), 'x');
      const last = made[made.length - 1];
      await run.waitFor(() => eventsOf(run).some((e) => e.paths[0] === last), 'the last file made');
      fs.writeFileSync(path.join(top, 'src', SENTINEL), 'x');
      await run.waitFor(() => eventsOf(run).some((e) => e.paths[0].endsWith(SENTINEL)), 'the sentinel');

      const creates = eventsOf(run).filter((e) => e.type.create !== undefined).map((e) => e.paths[0]);
      const count = (p) => creates.filter((q) => q === p).length;
      assert.deepStrictEqual(made.filter((p) => count(p) !== 1).map((p) => [p, count(p)]), [], 'each file made is reported once');
      assert.ok(!creates.some((p) => p.endsWith('/gen/hidden')), 'ignored again');
      await stopCli(run);
    });
  }
});

test('-e/--exts and --filter report only what they name; directories are still watched', async (t) => {
  const probes = ['a.js', 'b.css', 'c.txt', 'src/d.js', 'src/e.ts', 'src/deep/f.js', 'lib/g.js'];
  const cases = [
    { args: ['-e', 'js,css'], reported: ['a.js', 'b.css', 'src/d.js', 'src/deep/f.js', 'lib/g.js'] },
    { args: ['--exts', '.ts', '-e', 'css'], reported: ['b.css', 'src/e.ts'], last: 'src/z.ts' },
    { args: ['--filter', '*.js'], reported: ['a.js', 'src/d.js', 'src/deep/f.js', 'lib/g.js'] },
    { args: ['--filter', 'src/*.js', '--filter', 'lib'], reported: ['src/d.js', 'lib/g.js'] },
    { args: ['--filter', 'src/**/*.{js,ts}'], reported: ['src/d.js', 'src/e.ts', 'src/deep/f.js'] },
    { args: ['-e', 'js', '--filter', 'src/**'], reported: ['src/d.js', 'src/deep/f.js'] },
  ];
  for (const c of cases) {
    // As with the .gitignore rows: under Wine, in the full run, the file two
    // directories down went unreported (2 of 6 rows in one run).
    const skip = UNDER_WINE && c.reported.some((p) => p.split('/').length > 2)
      && 'under Wine in the full run, a file made two directories down right after the ready line can go unreported (cause not found)';
    await t.test(c.args.join(' '), { skip }, async (t) => {
      const top = cliTempDir(t);
      makeTree(top, { 'src/deep/': '', 'lib/': '' });
      const run = startCli(t, [...c.args, top]);
      await waitUntilReady(run);
      if (COUNTS_WATCHES) assert.deepStrictEqual(watchedOf(run.child.pid, top, dirsOf(top)), ['lib', 'src', 'src/deep']);
      for (const rel of probes) fs.writeFileSync(path.join(top, rel), 'x');
      // A file the filters let through ends the wait.
      const last = path.join(top, c.last ?? 'src/z.js');
      fs.writeFileSync(last, 'x');
      await run.waitFor(() => eventsOf(run).some((e) => e.paths[0] === last), last);
      const reported = new Set(eventsOf(run).map((e) => relBelow(top, e.paths[0])));
      reported.delete(relBelow(top, last));
      assert.deepStrictEqual([...reported].sort(), [...c.reported].sort());
      await stopCli(run);
    });
  }
});

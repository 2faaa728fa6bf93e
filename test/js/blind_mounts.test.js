'use strict';

// Mounts whose changes made elsewhere raise no inotify event, with a FUSE
// mount as the fixture: bindfs shows a directory (the store) at a mount
// point, and a write into the store directly is what another machine's
// write to a share is to this kernel.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { tempDir, collect, runChild, childReport, repoRoot } = require('./helpers.js');

const { watch, unwatch } = require(repoRoot);

function fuseSkip() {
  if (process.platform !== 'linux') return 'FUSE mounts are a Linux fixture';
  if (process.getuid() !== 0) return 'mounting bindfs needs root';
  if (!fs.existsSync('/dev/fuse')) return 'no /dev/fuse';
  if (spawnSync('bindfs', ['--version']).error) return 'bindfs is not installed';
  return false;
}
const skip = fuseSkip();
if (skip) console.log(`# skipping the FUSE mount tests: ${skip}`);

// A store and its bindfs mount in a fresh directory; unmounted when the test
// ends, whatever happened.
function bindfsMount(t, at = tempDir()) {
  const store = path.join(at, 'store');
  const mount = path.join(at, 'mnt');
  fs.mkdirSync(store, { recursive: true });
  fs.mkdirSync(mount, { recursive: true });
  execFileSync('bindfs', [store, mount]);
  t.after(() => unmount(mount));
  return { store, mount };
}

function unmount(mount) {
  spawnSync('fusermount', ['-u', '-z', mount]);
}

const QUICK = { pollInterval: 100, pollNotice: false };

function watching(t, dir, options = QUICK) {
  const seen = collect();
  const handle = watch(dir, seen.callback, options);
  t.after(() => unwatch(handle, dir));
  return { seen, handle };
}

function typeOf(event) {
  return JSON.stringify(event.type);
}

const CREATE_FILE = '{"create":{"kind":"file"}}';
const CREATE_FOLDER = '{"create":{"kind":"folder"}}';
const REMOVE_FILE = '{"remove":{"kind":"file"}}';
const REMOVE_FOLDER = '{"remove":{"kind":"folder"}}';
const WRITE = '{"modify":{"kind":"data","mode":"content"}}';
const RENAME = '{"modify":{"kind":"rename","mode":"from"}}';
const MOUNT = '{"create":{"kind":"other"}}';
const UNMOUNT = '{"remove":{"kind":"other"}}';

// Each row: what the store holds before, the change made in it, and the
// events expected under the mount, each as [relative path, type].
const changes = [
  { name: 'a new file', change: (s) => fs.writeFileSync(path.join(s, 'a'), 'x'), want: [['a', CREATE_FILE]] },
  {
    name: 'a write of the same size in the same second',
    before: (s) => fs.writeFileSync(path.join(s, 'm'), 'aaaa'),
    change: (s) => fs.writeFileSync(path.join(s, 'm'), 'bbbb'),
    want: [['m', WRITE]],
  },
  {
    name: 'a removed file',
    before: (s) => fs.writeFileSync(path.join(s, 'r'), 'x'),
    change: (s) => fs.rmSync(path.join(s, 'r')),
    want: [['r', REMOVE_FILE]],
  },
  {
    name: 'mkdir -p, then a file',
    change: (s) => {
      fs.mkdirSync(path.join(s, 'p', 'q'), { recursive: true });
      fs.writeFileSync(path.join(s, 'p', 'q', 'f'), 'x');
    },
    want: [['p', CREATE_FOLDER], ['p/q', CREATE_FOLDER], ['p/q/f', CREATE_FILE]],
  },
  {
    name: 'a renamed file',
    before: (s) => fs.writeFileSync(path.join(s, 'x'), 'x'),
    change: (s) => fs.renameSync(path.join(s, 'x'), path.join(s, 'y')),
    want: [['x', RENAME], ['y', RENAME]],
  },
  {
    name: 'a renamed directory',
    before: (s) => {
      fs.mkdirSync(path.join(s, 'dx'));
      fs.writeFileSync(path.join(s, 'dx', 'in'), 'x');
    },
    change: (s) => fs.renameSync(path.join(s, 'dx'), path.join(s, 'dy')),
    want: [['dx', RENAME], ['dy', RENAME]],
    // The directory moves whole: what is in it is neither removed nor made.
    never: ['dx/in', 'dy/in'],
  },
  {
    name: 'rm -rf of a subtree',
    before: (s) => {
      fs.mkdirSync(path.join(s, 't', 'u'), { recursive: true });
      fs.writeFileSync(path.join(s, 't', 'u', 'v'), 'x');
    },
    change: (s) => fs.rmSync(path.join(s, 't'), { recursive: true }),
    want: [['t/u/v', REMOVE_FILE], ['t/u', REMOVE_FOLDER], ['t', REMOVE_FOLDER]],
  },
];

for (const row of changes) {
  test(`a change made behind a FUSE mount is reported under the mount: ${row.name}`, { skip }, async (t) => {
    const { store, mount } = bindfsMount(t);
    if (row.before) row.before(store);
    const { seen } = watching(t, mount);
    row.change(store);
    for (const [rel, type] of row.want) {
      const where = path.join(mount, rel);
      await seen.waitFor((e) => e !== null && e.paths[0] === where && typeOf(e) === type);
    }
    for (const rel of row.never ?? []) {
      const where = path.join(mount, rel);
      assert.ok(!seen.calls.some((c) => c.event?.paths[0] === where), `${rel} was reported:\n${seen.describe()}`);
    }
  });
}

test('a change made through the mount is reported once, at inotify speed, and not again by the poller', { skip }, async (t) => {
  const { store, mount } = bindfsMount(t);
  const { seen } = watching(t, mount);
  const through = path.join(mount, 'through');
  fs.writeFileSync(through, 'x');
  await seen.waitFor((e) => e?.paths[0] === through && typeOf(e) === WRITE);
  // A change behind the mount after it: once the poller has reported that,
  // it has looked at the directory that holds both.
  const marker = path.join(mount, 'marker');
  fs.writeFileSync(path.join(store, 'marker'), 'x');
  await seen.waitFor((e) => e?.paths[0] === marker);
  fs.writeFileSync(path.join(store, 'marker2'), 'x');
  await seen.waitFor((e) => e?.paths[0] === path.join(mount, 'marker2'));
  // What inotify gives for a new file written, and nothing more.
  const reports = seen.calls.filter((c) => c.event?.paths[0] === through).map((c) => typeOf(c.event));
  assert.deepStrictEqual(reports, [CREATE_FILE, WRITE], seen.describe());
});

test('a mount made inside a watched tree while watching is polled, and forgotten when it is unmounted', { skip }, async (t) => {
  const root = tempDir();
  const { seen } = watching(t, root);
  const store = path.join(root, 'store');
  const mount = path.join(root, 'mnt');
  fs.mkdirSync(store);
  fs.mkdirSync(mount);
  await seen.waitFor((e) => e?.paths[0] === mount);
  execFileSync('bindfs', [store, mount]);
  t.after(() => unmount(mount));
  // The mount is taken in before its record is delivered; until then a
  // change behind it could be taken for what was there.
  await seen.waitFor((e) => e?.paths[0] === mount && typeOf(e) === MOUNT && e.attrs.info === 'mount');
  fs.writeFileSync(path.join(store, 'behind'), 'x');
  await seen.waitFor((e) => e?.paths[0] === path.join(mount, 'behind') && typeOf(e) === CREATE_FILE);
  unmount(mount);
  // After the unmount the directory under it is what the tree holds, and
  // changes to it are seen by inotify as before.
  const after = path.join(mount, 'after');
  await seen.waitFor((e) => e?.paths[0] === mount && typeOf(e) === UNMOUNT && e.attrs.info === 'mount');
  fs.writeFileSync(after, 'x');
  await seen.waitFor((e) => e?.paths[0] === after && typeOf(e) === CREATE_FILE);
});

test('what ignore leaves out is neither polled nor reported', { skip }, async (t) => {
  const { store, mount } = bindfsMount(t);
  fs.mkdirSync(path.join(store, 'skip'));
  const { seen } = watching(t, mount, { ...QUICK, ignore: ['skip/', '*.log'] });
  fs.writeFileSync(path.join(store, 'skip', 'a'), 'x');
  fs.writeFileSync(path.join(store, 'b.log'), 'x');
  fs.writeFileSync(path.join(store, 'kept'), 'x');
  await seen.waitFor((e) => e?.paths[0] === path.join(mount, 'kept'));
  // The next look after that one covers the ignored entries too.
  fs.writeFileSync(path.join(store, 'kept2'), 'x');
  await seen.waitFor((e) => e?.paths[0] === path.join(mount, 'kept2'));
  const leaked = seen.calls.filter((c) => c.event && /\/skip\/|\.log$/.test(c.event.paths[0]));
  assert.deepStrictEqual(leaked, [], seen.describe());
});

test("poll: 'never' leaves a FUSE mount to inotify alone, and 'always' polls a local tree without a second report", { skip }, async (t) => {
  const { store, mount } = bindfsMount(t);
  const never = watching(t, mount, { poll: 'never' });
  const local = tempDir();
  const always = watching(t, local, { ...QUICK, poll: 'always' });
  const quick = watching(t, mount);
  fs.writeFileSync(path.join(store, 'a'), 'x');
  await quick.seen.waitFor((e) => e?.paths[0] === path.join(mount, 'a'));
  // No write to a local tree bypasses inotify; that the poller runs there is
  // shown by its notice (below). Here it must add nothing.
  fs.writeFileSync(path.join(local, 'b'), 'x');
  await always.seen.waitFor((e) => e?.paths[0] === path.join(local, 'b'));
  fs.writeFileSync(path.join(store, 'c'), 'x');
  await quick.seen.waitFor((e) => e?.paths[0] === path.join(mount, 'c'));
  assert.deepStrictEqual(never.seen.calls, [], never.seen.describe());
  assert.ok(always.seen.calls.filter((c) => c.event?.paths[0] === path.join(local, 'b') && typeOf(c.event) === CREATE_FILE).length === 1, always.seen.describe());
});

test('the first fallback to polling is told once on standard error, naming the mount, its type and the interval', { skip }, async (t) => {
  const { store, mount } = bindfsMount(t);
  const local = tempDir();
  const type = localType(local);
  const source = `
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const fs = require('node:fs');
    const mount = ${JSON.stringify(mount)};
    const local = ${JSON.stringify(local)};
    const l = watch(local, () => {}, { poll: 'always', pollInterval: 300 });
    const h = watch(mount, (e, j) => {
      if (j && JSON.parse(j).paths[0] === mount + '/a') { unwatch(h, mount); unwatch(l, local); console.log('seen'); }
    }, { pollInterval: 250 });
    const q = watch(mount, () => {}, { pollNotice: false });
    unwatch(q, mount);
    fs.writeFileSync(${JSON.stringify(path.join(store, 'a'))}, 'x');
  `;
  const r = await runChild(source);
  assert.strictEqual(r.status, 0, childReport(r));
  assert.strictEqual(r.stdout, 'seen\n', childReport(r));
  assert.strictEqual(r.stderr, [
    `treewatch: ${local} is on a ${type} file system, whose changes made elsewhere raise no event; polling it every 300 ms\n`,
    `treewatch: ${mount} is on a fuse file system, whose changes made elsewhere raise no event; polling it every 250 ms\n`,
  ].join(''), childReport(r));
});

test('a share that stops answering hangs neither the watch nor unwatch, and brings a Rescan when it answers again', { skip }, async (t) => {
  const { store, mount } = bindfsMount(t);
  const daemon = bindfsPid(mount);
  assert.ok(daemon > 0, 'no bindfs process for the mount');
  t.after(() => { try { process.kill(daemon, 'SIGCONT'); } catch {} });
  fs.writeFileSync(path.join(store, 'a'), 'x');
  const { seen } = watching(t, mount);
  process.kill(daemon, 'SIGSTOP');
  t.after(() => process.kill(daemon, 'SIGCONT'));
  // Long enough for a look to stall on the stopped daemon.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  // The JavaScript thread and a second watch's unwatch do not wait on it.
  const other = collect();
  const local = tempDir();
  const h = watch(local, other.callback);
  unwatch(h, local);
  process.kill(daemon, 'SIGCONT');
  await seen.waitFor((e) => e?.paths[0] === mount && e.attrs.flag === 'Rescan');
  fs.writeFileSync(path.join(store, 'after'), 'x');
  await seen.waitFor((e) => e?.paths[0] === path.join(mount, 'after') && typeOf(e) === CREATE_FILE);
});

test('unwatch while the share does not answer returns, and nothing is delivered after it', { skip }, async (t) => {
  const { store, mount } = bindfsMount(t);
  const daemon = bindfsPid(mount);
  assert.ok(daemon > 0, 'no bindfs process for the mount');
  t.after(() => { try { process.kill(daemon, 'SIGCONT'); } catch {} });
  for (let i = 0; i < 200; i += 1) fs.writeFileSync(path.join(store, `f${i}`), 'x');
  // In a child, so that an unwatch that hung would fail this test at its
  // deadline rather than hold the daemon stopped for good.
  const source = `
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const mount = ${JSON.stringify(mount)};
    let after = false;
    const h = watch(mount, () => { if (after) console.log('delivered after unwatch'); }, { pollInterval: 100, pollNotice: false });
    console.log('ready');
    process.stdin.once('data', () => {
      unwatch(h, mount);
      after = true;
      console.log('unwatched');
      process.stdin.once('data', () => setTimeout(() => process.exit(0), 1000));
    });
  `;
  const child = spawn(process.execPath, ['-e', source], {
    env: { ...process.env, TREEWATCH_ROOT: repoRoot }, stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => child.kill('SIGKILL'));
  let out = '';
  const said = (line) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no '${line}' within 10 s; said: ${out}`)), 10000);
    const look = () => {
      if (!out.includes(`${line}\n`)) return;
      clearTimeout(timer);
      child.stdout.off('data', look);
      resolve();
    };
    child.stdout.on('data', look);
    look();
  });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  await said('ready');
  process.kill(daemon, 'SIGSTOP');
  // A change of the mount table meanwhile, which every stream looks at.
  const other = tempDir();
  execFileSync('mount', ['-t', 'tmpfs', 'none', other]);
  t.after(() => spawnSync('umount', ['-l', other]));
  // Long enough for the poller's look to block on the stopped daemon.
  await new Promise((resolve) => setTimeout(resolve, 500));
  child.stdin.write('unwatch\n');
  try {
    await said('unwatched');
  } finally {
    process.kill(daemon, 'SIGCONT');
  }
  fs.writeFileSync(path.join(store, 'late'), 'x');
  child.stdin.write('end\n');
  const status = await new Promise((resolve) => child.on('exit', resolve));
  assert.strictEqual(status, 0, out);
  assert.ok(!out.includes('delivered after unwatch'), out);
  // And the mount can go at once.
  const r = spawnSync('fusermount', ['-u', mount]);
  assert.strictEqual(r.status, 0, String(r.stderr));
});

test('bad poll options are refused with InvalidArg', () => {
  const dir = tempDir();
  const cases = [
    [{ poll: 'sometimes' }, /options\.poll must be 'auto', 'always' or 'never'/],
    [{ poll: true }, /options\.poll must be/],
    [{ pollInterval: 0 }, /options\.pollInterval must be a whole number of milliseconds from 10 to 3600000/],
    [{ pollInterval: 1.5 }, /options\.pollInterval must be/],
    [{ pollInterval: NaN }, /options\.pollInterval must be/],
    [{ pollInterval: '100' }, /options\.pollInterval must be/],
    [{ pollNotice: 'no' }, /options\.pollNotice must be a boolean/],
  ];
  for (const [options, message] of cases) {
    assert.throws(() => watch(dir, () => {}, options), (e) => e.code === 'InvalidArg' && message.test(e.message), JSON.stringify(options));
  }
});

function bindfsPid(mount) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (path.basename(argv[0]) === 'bindfs' && argv.includes(mount)) return Number(pid);
    } catch {}
  }
  return -1;
}

// The type the mount table gives for the file system that holds dir.
function localType(dir) {
  let best = { point: '', type: '' };
  for (const line of fs.readFileSync('/proc/self/mountinfo', 'utf8').split('\n')) {
    const fields = line.split(' ');
    const dash = fields.indexOf('-');
    if (dash < 0) continue;
    const point = fields[4];
    if ((dir === point || dir.startsWith(point === '/' ? '/' : `${point}/`)) && point.length >= best.point.length) {
      best = { point, type: fields[dash + 1] };
    }
  }
  return best.type;
}

test('the command line polls a FUSE mount, tells of it unless --quiet, and refuses a bad --poll', { skip }, async (t) => {
  const { startCli, waitUntilReady, waitUntilWatching, eventsOf } = require('./cli_support.js');
  const { store, mount } = bindfsMount(t);
  const told = startCli(t, [mount]);
  const quiet = startCli(t, ['--quiet', '--no-poll', mount]);
  await waitUntilReady(told);
  // Writes through the mount, which inotify sees, show when it watches.
  await waitUntilWatching(quiet, mount);
  const behind = path.join(mount, 'behind');
  fs.writeFileSync(path.join(store, 'behind'), 'x');
  await told.waitFor(() => eventsOf(told).some((e) => e.paths[0] === behind), 'the change behind the mount');
  // The polling watcher has looked since; the one that does not poll saw
  // the warm-up files only.
  fs.writeFileSync(path.join(store, 'behind2'), 'x');
  await told.waitFor(() => eventsOf(told).some((e) => e.paths[0] === `${behind}2`), 'a second change behind the mount');
  assert.match(told.stderr, new RegExp(`treewatch: ${mount} is on a fuse\\S* file system, whose changes made elsewhere raise no event; polling it every 1000 ms\\n`));
  told.child.kill('SIGTERM');
  quiet.child.kill('SIGTERM');
  await told.waitFor(() => told.exit !== null, 'the end');
  await quiet.waitFor(() => quiet.exit !== null, 'the end');
  assert.strictEqual(quiet.stderr, '');
  assert.ok(!eventsOf(quiet).some((e) => e.paths[0].startsWith(behind)), quiet.stdout);
  for (const bad of ['--poll=5', '--poll=x', '--poll=']) {
    const r = spawnSync(process.execPath, [path.join(repoRoot, 'bin', 'treewatch'), bad, mount]);
    assert.strictEqual(r.status, 2, `${bad}: ${r.stderr}`);
  }
});

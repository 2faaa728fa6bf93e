'use strict';

// unwatch finds its watch by the path as it was given to watch, or by the
// real path that path named then, whatever has happened to the path since,
// in any spelling that path.resolve makes equal to one of the two;
// a path it does not find changes nothing. Each case runs in its own
// process, which must then end by itself: a watch left running would keep
// it alive until the deadline.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { repoRoot, tempDir, runChild, childReport, assertCleanEnd } = require('./helpers');

// What every case program starts with: the base directory as the current
// one, attempt() to print what an unwatch gave, and changed() to wait for a
// change of a file below a watch.
const prelude = `
  const fs = require('node:fs');
  const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
  const base = process.env.TW_DIR;
  process.chdir(base);
  const attempt = (handle, p) => {
    try { unwatch(handle, p); return 'ok'; } catch (e) { return e.code + ': ' + e.message; }
  };
  const waiting = new Map();
  const report = (error, json) => {
    if (error) throw error;
    const file = JSON.parse(json).paths[0];
    if (waiting.has(file)) { waiting.get(file)(); waiting.delete(file); }
  };
  const changed = (file) => new Promise((resolve) => {
    waiting.set(file, resolve);
    fs.writeFileSync(file, 'x');
  });
`;

const NOT_FOUND = 'GenericFailure: No watch was found.';

const cases = [
  {
    name: 'a relative root that was removed, by its relative path',
    body: `
      fs.mkdirSync('rel');
      const h = watch('rel', report);
      fs.rmSync('rel', { recursive: true });
      console.log(attempt(h, 'rel'));`,
    want: ['ok'],
  },
  {
    name: 'a relative root, by the real path it had',
    body: `
      fs.mkdirSync('rel');
      const h = watch('rel', report);
      console.log(attempt(h, base + '/rel/'));`,
    want: ['ok'],
  },
  {
    name: 'a symlinked root that was retargeted, by the link',
    body: `
      fs.mkdirSync('a'); fs.mkdirSync('b');
      fs.symlinkSync(base + '/a', 'link');
      const h = watch('link', report);
      fs.unlinkSync('link'); fs.symlinkSync(base + '/b', 'link');
      console.log(attempt(h, 'link'));`,
    want: ['ok'],
  },
  {
    name: 'a symlinked root that was retargeted, by its old target',
    body: `
      fs.mkdirSync('a'); fs.mkdirSync('b');
      fs.symlinkSync(base + '/a', 'link');
      const h = watch(base + '/link', report);
      fs.unlinkSync('link'); fs.symlinkSync(base + '/b', 'link');
      console.log(attempt(h, base + '/a'));`,
    want: ['ok'],
  },
  {
    name: 'a symlinked root that was retargeted, not by its new target, and still watching',
    body: `
      fs.mkdirSync('a'); fs.mkdirSync('b');
      fs.symlinkSync(base + '/a', 'link');
      const h = watch('link', report);
      fs.unlinkSync('link'); fs.symlinkSync(base + '/b', 'link');
      console.log(attempt(h, base + '/b'));
      changed(base + '/a/f').then(() => {
        console.log('still watching a');
        console.log(attempt(h, 'link'));
      });`,
    want: [NOT_FOUND, 'still watching a', 'ok'],
  },
  {
    name: 'a path that differs only in letter case, which is another directory here',
    body: `
      fs.mkdirSync('Dir'); fs.mkdirSync('DIR');
      const h = watch(base + '/Dir', report);
      console.log(attempt(h, base + '/DIR'));
      console.log(attempt(h, base + '/dir'));
      changed(base + '/Dir/f').then(() => {
        console.log('still watching Dir');
        console.log(attempt(h, base + '/Dir'));
      });`,
    want: [NOT_FOUND, NOT_FOUND, 'still watching Dir', 'ok'],
  },
  {
    name: 'a root by spellings that path.resolve makes equal to the given one',
    body: `
      fs.mkdirSync('proj');
      for (const [given, named] of [
        [base + '/./proj', './proj'], ['./proj', base + '/./proj'], ['proj', base + '/proj/'],
        [base + '/proj/', 'proj/../proj'],
      ]) {
        console.log(attempt(watch(given, report), named));
      }`,
    want: ['ok', 'ok', 'ok', 'ok'],
  },
  {
    name: 'a root by a spelling that names another path, and still watching',
    body: `
      fs.mkdirSync('proj'); fs.mkdirSync('other');
      const h = watch(base + '/./proj', report);
      console.log(attempt(h, './other'));
      console.log(attempt(h, './proj/..'));
      changed(require('node:path').join(base, 'proj', 'f')).then(() => {
        console.log('still watching proj');
        console.log(attempt(h, 'proj'));
      });`,
    want: [NOT_FOUND, NOT_FOUND, 'still watching proj', 'ok'],
  },
  {
    name: 'a path that differs only in letter case from a spelling resolved',
    body: `
      fs.mkdirSync('Dir'); fs.mkdirSync('DIR');
      const h = watch('./Dir', report);
      console.log(attempt(h, base + '/DIR/'));
      console.log(attempt(h, base + '/Dir/'));`,
    want: [NOT_FOUND, 'ok'],
  },
  {
    name: 'the second unwatch of a path',
    body: `
      fs.mkdirSync('w');
      const h = watch('w', report);
      console.log(attempt(h, 'w'));
      console.log(attempt(h, 'w'));`,
    want: ['ok', NOT_FOUND],
  },
];

// Windows file systems ignore letter case too; and there a link made
// without a type is a file link, which does not lead to a directory (a
// directory link needs a privilege).
function skipReason(name) {
  const caseInsensitive = process.platform === 'darwin' || process.platform === 'win32';
  if (caseInsensitive && name.includes('letter case')) return 'case-insensitive file system';
  if (process.platform === 'win32' && name.includes('symlinked')) return 'a link to a directory needs its type and a privilege on Windows';
  return false;
}

for (const c of cases) {
  test(`unwatch of ${c.name}`, { skip: skipReason(c.name) }, async () => {
    const base = tempDir();
    const r = await runChild(prelude + c.body, { env: { TW_DIR: base } });
    assertCleanEnd(r, c.want);
  });
}

// Threads are counted per user, and root is not held to the limit, so the
// child runs as the user nobody, with the limit lowered for it alone.
function threadLimitSkip() {
  if (process.platform !== 'linux') return 'the thread limit is lowered with prlimit on Linux';
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'needs root to run the child as nobody';
  if (spawnSync('prlimit', ['--version']).status !== 0) return 'prlimit is not installed';
  if ((fs.statSync(repoRoot).mode & 0o005) !== 0o005) return 'the package cannot be read by nobody';
  return false;
}

test('unwatch of a path never watched, with no thread to be had, leaves a good watch running', { skip: threadLimitSkip() }, async () => {
  const base = tempDir();
  for (const dir of [base, path.join(base, 'w'), path.join(base, 'other')]) {
    fs.mkdirSync(dir, { recursive: true });
    fs.chmodSync(dir, 0o777);
  }
  const source = `${prelude}
    const { execFileSync } = require('node:child_process');
    const h = watch(base + '/w', report);
    // From here on this user may start no further thread or process.
    execFileSync('prlimit', ['--pid', String(process.pid), '--nproc=1']);
    try { watch(base + '/other', report); console.log('a new watch started'); } catch (e) {
      console.log(e.message.startsWith('failed to spawn thread') ? 'no thread for a new watch' : e.message);
    }
    console.log(attempt(h, base + '/unknown'));
    changed(base + '/w/f').then(() => {
      console.log('still watching');
      console.log(attempt(h, base + '/w'));
    });
  `;
  const r = await runChild(source, { env: { TW_DIR: base }, uid: 65534 });
  assertCleanEnd(r, ['no thread for a new watch', NOT_FOUND, 'still watching', 'ok']);
});

// The instance limit is lowered in a user namespace of the child's own,
// where it is that namespace's limit: nothing outside the child is touched.
function userNamespaceSkip() {
  if (process.platform !== 'linux') return 'inotify is Linux only';
  const probe = spawnSync('unshare', ['--user', '--map-root-user', 'true']);
  return probe.status === 0 ? false : 'cannot make a user namespace here';
}

test('with one inotify instance allowed, watches share it, and a watch right after an unwatch finds it free', { skip: userNamespaceSkip() }, async () => {
  const dir = tempDir();
  const source = `
    const fs = require('node:fs');
    // Never the initial namespace, whose limit is the whole machine's.
    if (fs.readFileSync('/proc/self/uid_map', 'utf8').includes('4294967295')) throw new Error('not in a namespace of its own');
    fs.writeFileSync('/proc/sys/user/max_inotify_instances', '1');
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const heard = [false, false];
    const hear = (i) => (error, json) => { if (!error && JSON.parse(json).paths[0] === dir + '/f') heard[i] = true; };
    const handles = [watch(dir, hear(0)), watch(dir, hear(1))];
    fs.writeFileSync(dir + '/f', 'x');
    const end = Date.now() + 20000;
    const poll = () => {
      if (!heard.every(Boolean) && Date.now() < end) return setTimeout(poll, 5);
      console.log(heard.every(Boolean) ? 'both watches report' : 'heard ' + heard);
      handles.forEach((h) => unwatch(h, dir));
      const failures = [];
      for (let i = 0; i < 200; i += 1) {
        try { unwatch(watch(dir, () => {}), dir); } catch (e) { failures.push(e.message); }
      }
      console.log('failed ' + failures.length + ' of 200' + (failures.length ? ': ' + failures[0] : ''));
    };
    poll();
  `;
  const r = await runChild(source, {
    env: { TW_DIR: dir }, command: 'unshare', commandArgs: ['--user', '--map-root-user'], deadlineMs: 60000,
  });
  assertCleanEnd(r, ['both watches report', 'failed 0 of 200']);
});

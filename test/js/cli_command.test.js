'use strict';

// `treewatch [options] [path...] -- command [args...]`, run as a user runs
// it. The command is a small shell script that says on standard output (the
// watcher's, which it inherits) that it runs: its process id, that of its
// background job if it has one, and what it got in the environment.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { cliTempDir, startCli, readyLine, waitUntilReady, processRunning } = require('./cli_support.js');

const POSIX = { skip: process.platform === 'win32' ? 'the command is a POSIX shell script' : false };

// before runs first (`sleep 1000 &` makes a background job), then the
// report, then after.
function command({ before = '', after = '' } = {}) {
  const report = `printf 'run %s %s %s\\n%s\\nend\\n' "$$" "$!" "$TREEWATCH_PATHS_OMITTED" "$TREEWATCH_PATHS"`;
  return ['sh', '-c', `${before} ${report}; ${after}`];
}

// Background jobs for the command: one that ends on SIGTERM, one that takes
// a while to end after it, and the way to ignore SIGTERM in the command and
// its job alike.
const JOB = 'sleep 1000 &';
const SLOW_JOB = '(trap "sleep 0.3; exit 0" TERM; while :; do sleep 0.05; done) &';
const IGNORE_TERM = 'trap "" TERM;';

// Every complete report so far: { pid, job, omitted, paths }.
function runsOf(run) {
  const runs = [];
  const lines = run.lines;
  for (let i = 0; i < lines.length; i += 1) {
    const head = /^run ([0-9]+) ([0-9]*) ([0-9]+)$/.exec(lines[i]);
    if (head === null) continue;
    const end = lines.indexOf('end', i + 1);
    if (end < 0) break;
    const paths = lines.slice(i + 1, end);
    runs.push({
      pid: Number(head[1]),
      job: head[2] === '' ? null : Number(head[2]),
      omitted: Number(head[3]),
      paths: paths.length === 1 && paths[0] === '' ? [] : paths,
    });
    i = end;
  }
  return runs;
}

function exitLines(run) {
  return run.stderr.split('\n').filter((line) => line.startsWith('treewatch: exit: '));
}

// The watcher with a command; whatever a failed test leaves running is
// killed with its group.
function startWatcher(t, args, options) {
  const run = startCli(t, args, options);
  t.after(() => {
    for (const { pid } of runsOf(run)) {
      try {
        process.kill(-pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  });
  return run;
}

async function stop(run, signal = 'SIGTERM') {
  run.child.kill(signal);
  assert.deepStrictEqual(await run.exited(), { code: 0, signal: null }, run.stderr);
}

test('the command runs on a change, with the changed paths, and its status is reported', POSIX, async (t) => {
  const cases = [
    { name: 'absolute paths', relative: false, code: 0 },
    { name: '--relative, and a failing command', relative: true, code: 3 },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = cliTempDir(t);
      fs.mkdirSync(path.join(dir, 'sub'));
      const args = [...(c.relative ? ['--relative', '.'] : [dir]), '--', ...command({ after: `exit ${c.code}` })];
      const run = startWatcher(t, args, { cwd: dir });
      await waitUntilReady(run);
      fs.writeFileSync(path.join(dir, 'sub', 'probe.txt'), 'x');
      await run.waitFor(() => exitLines(run).length === 1, 'the end of a run');

      const want = c.relative ? path.join('sub', 'probe.txt') : path.join(dir, 'sub', 'probe.txt');
      assert.deepStrictEqual(runsOf(run).map((r) => [r.paths, r.omitted]), [[[want], 0]]);
      assert.strictEqual(run.stderr, `${readyLine([c.relative ? '.' : dir], 2)}\ntreewatch: exit: ${c.code}\n`);
      await stop(run);
    });
  }
});

test('100 writes in a row give one run, or very few', POSIX, async (t) => {
  const dir = cliTempDir(t);
  const run = startWatcher(t, [dir, '--', ...command()]);
  await waitUntilReady(run);
  const files = Array.from({ length: 100 }, (_, i) => path.join(dir, `f${i}`));
  for (const file of files) fs.writeFileSync(file, 'x');
  await run.waitFor(() => {
    const runs = runsOf(run);
    const seen = new Set(runs.flatMap((r) => r.paths));
    return files.every((f) => seen.has(f)) && exitLines(run).length === runs.length;
  }, 'runs that name every file');
  await stop(run);

  const runs = runsOf(run);
  assert.ok(runs.length <= 3, `${runs.length} runs: ${JSON.stringify(runs)}`);
  for (const r of runs) assert.strictEqual(new Set(r.paths).size, r.paths.length, 'each path once');
});

test('a change during a run makes exactly one more run after it', POSIX, async (t) => {
  const log = cliTempDir(t);
  const dir = cliTempDir(t);
  // Each run waits until the test lets it end.
  const waitRelease = 'while [ ! -e "$LOG/release-$$" ]; do sleep 0.02; done';
  const run = startWatcher(t, ['--initial', dir, '--', ...command({ after: waitRelease })], { env: { LOG: log } });
  await run.waitFor(() => runsOf(run).length === 1, 'the initial run');
  assert.deepStrictEqual(runsOf(run)[0].paths, []);

  const files = ['a', 'b', 'c'].map((name) => path.join(dir, name));
  for (const file of files) fs.writeFileSync(file, 'x');
  fs.writeFileSync(path.join(log, `release-${runsOf(run)[0].pid}`), '');
  await run.waitFor(() => runsOf(run).length === 2, 'a second run');
  assert.deepStrictEqual(runsOf(run)[1].paths, files);

  fs.writeFileSync(path.join(log, `release-${runsOf(run)[1].pid}`), '');
  await run.waitFor(() => exitLines(run).length === 2, 'the end of the second run');
  await stop(run);
  assert.strictEqual(runsOf(run).length, 2);
});

test('--restart ends the running command and its process group before the next run', POSIX, async (t) => {
  const cases = [
    { name: 'a command that ends on SIGTERM', job: JOB, status: 'SIGTERM' },
    { name: 'one whose job takes a while to end', job: SLOW_JOB, status: 'SIGTERM' },
    { name: 'one that ignores SIGTERM, killed after the grace time', job: `${IGNORE_TERM} ${JOB}`, status: 'SIGKILL' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = cliTempDir(t);
      const script = command({ before: c.job, after: 'wait' });
      const run = startWatcher(t, ['--restart', '--initial', '--grace', '300', dir, '--', ...script]);
      await run.waitFor(() => runsOf(run).length === 1, 'the initial run');
      const first = runsOf(run)[0];
      assert.ok(processRunning(first.job), 'the background job runs');

      fs.writeFileSync(path.join(dir, 'probe'), 'x');
      await run.waitFor(() => runsOf(run).length === 2, 'the run after the change');
      assert.strictEqual(processRunning(first.pid), false, 'the earlier command is gone');
      assert.strictEqual(processRunning(first.job), false, 'so is its background job');
      assert.deepStrictEqual(runsOf(run)[1].paths, [path.join(dir, 'probe')]);
      assert.deepStrictEqual(exitLines(run), [`treewatch: exit: ${c.status}`]);
      await stop(run);
    });
  }
});

// The watcher exits only once the command's whole group is gone.
test('a stop signal ends the running command and its group, with status 0', POSIX, async (t) => {
  const cases = [
    { name: 'SIGINT', signal: 'SIGINT', job: JOB, status: 'SIGTERM' },
    { name: 'SIGTERM', signal: 'SIGTERM', job: JOB, status: 'SIGTERM' },
    { name: 'SIGHUP, as when the terminal closes', signal: 'SIGHUP', job: JOB, status: 'SIGTERM' },
    { name: 'SIGINT, to a command whose job takes a while to end', signal: 'SIGINT', job: SLOW_JOB, status: 'SIGTERM' },
    { name: 'SIGINT, to a command that ignores SIGTERM', signal: 'SIGINT', job: `${IGNORE_TERM} ${JOB}`, status: 'SIGKILL' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = cliTempDir(t);
      const script = command({ before: c.job, after: 'wait' });
      const run = startWatcher(t, ['--initial', '--grace', '300', dir, '--', ...script]);
      await run.waitFor(() => runsOf(run).length === 1, 'the initial run');
      const { pid, job } = runsOf(run)[0];

      await stop(run, c.signal);
      assert.strictEqual(processRunning(pid), false, 'the command is gone');
      assert.strictEqual(processRunning(job), false, 'so is its background job');
      assert.deepStrictEqual(exitLines(run), [`treewatch: exit: ${c.status}`]);
    });
  }
});

test('a command that cannot be started is reported at each change, and watching goes on', POSIX, async (t) => {
  const dir = cliTempDir(t);
  const missing = path.join(dir, 'no-such-command');
  const run = startWatcher(t, ['--initial', dir, '--', missing, 'arg']);
  const error = `treewatch: ENOENT: cannot start ${JSON.stringify(missing)}: spawn ${missing} ENOENT`;
  await run.waitFor(() => run.stderr.includes(error), 'the error of the initial run');

  fs.writeFileSync(path.join(dir, 'probe'), 'x');
  await run.waitFor(() => run.stderr.split(error).length === 3, 'the error of the run after a change');
  await stop(run);
  assert.strictEqual(run.stderr, `${readyLine([dir], 1)}\n${error}\n${error}\n`);
});

// One string of the environment may hold 128 KiB on Linux; past that, the
// command could not even be started.
test('paths past 64 KiB are left out of TREEWATCH_PATHS and counted', POSIX, async (t) => {
  const dir = cliTempDir(t);
  const run = startWatcher(t, ['--debounce', '500', dir, '--', ...command()]);
  await waitUntilReady(run);
  const files = Array.from({ length: 600 }, (_, i) => path.join(dir, `${String(i).padStart(4, '0')}-${'n'.repeat(200)}`));
  for (const file of files) fs.writeFileSync(file, 'x');
  await run.waitFor(() => {
    const runs = runsOf(run);
    return runs.reduce((sum, r) => sum + r.paths.length + r.omitted, 0) >= files.length &&
      exitLines(run).length === runs.length;
  }, 'runs that account for every file');
  await stop(run);

  const runs = runsOf(run);
  assert.ok(runs.some((r) => r.omitted > 0), JSON.stringify(runs.map((r) => [r.paths.length, r.omitted])));
  for (const r of runs) {
    assert.ok(Buffer.byteLength(r.paths.join('\n')) <= 64 * 1024, `${r.paths.length} paths`);
    for (const p of r.paths) assert.ok(files.includes(p), p);
  }
});

// A project as git leaves it: .gitignore lists the build's output, and git
// itself writes in .git.
function makeProject(dir) {
  fs.mkdirSync(path.join(dir, 'src'));
  fs.mkdirSync(path.join(dir, '.git', 'objects'), { recursive: true });
  fs.writeFileSync(path.join(dir, '.gitignore'), 'dist/\n*.map\n');
  fs.writeFileSync(path.join(dir, 'src', 'app.js'), 'v0');
}

test('a build that writes what .gitignore lists runs exactly once per source change', POSIX, async (t) => {
  const dir = cliTempDir(t);
  makeProject(dir);
  const build = 'mkdir -p dist; cat src/app.js > dist/app.js; echo map > dist/app.js.map; echo map > app.js.map; ' +
    'echo ref > .git/index; mkdir -p .git/objects/ab; echo obj > .git/objects/ab/cd;';
  const run = startWatcher(t, ['--relative', '.', '--', ...command({ before: build })], { cwd: dir });
  await waitUntilReady(run);
  for (let change = 1; change <= 3; change += 1) {
    fs.writeFileSync(path.join(dir, 'src', 'app.js'), `v${change}`);
    await run.waitFor(() => exitLines(run).length === change, `the end of run ${change}`);
  }
  // A change of another file ends the test: a run the build set off would
  // have come before it, or named its own outputs with it.
  fs.writeFileSync(path.join(dir, 'src', 'last.js'), 'x');
  await run.waitFor(() => exitLines(run).length === 4, 'the run for src/last.js');
  await stop(run);
  assert.deepStrictEqual(runsOf(run).map((r) => r.paths), [
    ['src/app.js'], ['src/app.js'], ['src/app.js'], ['src/last.js'],
  ]);
  assert.strictEqual(fs.readFileSync(path.join(dir, 'dist', 'app.js'), 'utf8'), 'v3');
});

// How editors save: each step apart from the next by more than the quiet
// time, as a person types between them.
const EDITOR_SAVES = [
  {
    name: 'vim: a swap file while editing, the 4913 probe, the file renamed to a backup and written anew',
    steps: [
      (d) => fs.writeFileSync(path.join(d, '.app.js.swp'), 'swap'),
      (d) => {
        fs.writeFileSync(path.join(d, '4913'), '');
        fs.rmSync(path.join(d, '4913'));
        fs.renameSync(path.join(d, 'app.js'), path.join(d, 'app.js~'));
        fs.writeFileSync(path.join(d, 'app.js'), 'saved');
        fs.writeFileSync(path.join(d, '.app.js.swx'), 'swap');
      },
      (d) => {
        fs.rmSync(path.join(d, 'app.js~'));
        fs.rmSync(path.join(d, '.app.js.swp'));
        fs.rmSync(path.join(d, '.app.js.swx'));
      },
    ],
  },
  {
    name: 'emacs: a lock link and an auto-save file, then a write in place',
    steps: [
      (d) => fs.symlinkSync('user@host.1234', path.join(d, '.#app.js')),
      (d) => fs.writeFileSync(path.join(d, '#app.js#'), 'autosave'),
      (d) => {
        fs.writeFileSync(path.join(d, 'app.js'), 'saved');
        fs.rmSync(path.join(d, '#app.js#'));
      },
      (d) => fs.rmSync(path.join(d, '.#app.js')),
    ],
  },
  {
    name: 'an atomic save: a backup copy, then a new file renamed over the old one',
    steps: [
      (d) => {
        fs.copyFileSync(path.join(d, 'app.js'), path.join(d, 'app.js~'));
        fs.writeFileSync(path.join(d, '.app.js.swp'), 'saved');
        fs.renameSync(path.join(d, '.app.js.swp'), path.join(d, 'app.js'));
      },
      (d) => fs.rmSync(path.join(d, 'app.js~')),
    ],
  },
];

test('an editor\'s save runs the command once', POSIX, async (t) => {
  for (const c of EDITOR_SAVES) {
    await t.test(c.name, async (t) => {
      const dir = cliTempDir(t);
      fs.writeFileSync(path.join(dir, 'app.js'), 'v0');
      const run = startWatcher(t, ['--relative', '.', '--', ...command()], { cwd: dir });
      await waitUntilReady(run);
      for (const step of c.steps) {
        step(dir);
        // A person's pace: well past the quiet time of 50 ms, so that each
        // step would make a run of its own were it not left out.
        await new Promise((resolve) => { setTimeout(resolve, 300); });
      }
      fs.writeFileSync(path.join(dir, 'other.js'), 'x');
      await run.waitFor(() => runsOf(run).some((r) => r.paths.includes('other.js')) && exitLines(run).length === runsOf(run).length, 'the run for other.js');
      await stop(run);
      assert.deepStrictEqual(runsOf(run).map((r) => r.paths), [['app.js'], ['other.js']]);
    });
  }
});

test('--shell runs the command line through the shell; a changed name never reaches it', POSIX, async (t) => {
  const dir = cliTempDir(t);
  // A name that a shell would run, were it put in the command line.
  const trap = '$(touch pwned)';
  const run = startWatcher(t, ['--shell', '--relative', '.', '--', 'printf "run %s" "$$"', '&&', 'printf " x 0\\n%s\\nend\\n" "$TREEWATCH_PATHS";', 'exit 5'], { cwd: dir });
  await waitUntilReady(run);
  fs.writeFileSync(path.join(dir, trap), 'x');
  await run.waitFor(() => exitLines(run).length === 1, 'the end of the run');
  await stop(run);
  assert.deepStrictEqual(exitLines(run), ['treewatch: exit: 5']);
  assert.deepStrictEqual(run.lines.slice(1, 3), [trap, 'end']);
  assert.ok(!fs.existsSync(path.join(dir, 'pwned')));
});

test('without --shell the words after -- are the command and its arguments, as they are', POSIX, async (t) => {
  const dir = cliTempDir(t);
  const run = startWatcher(t, ['--initial', dir, '--', 'printf', '%s|', 'a b', '$HOME', '&&', 'exit']);
  await run.waitFor(() => exitLines(run).length === 1, 'the end of the initial run');
  await stop(run);
  assert.strictEqual(run.stdout, 'a b|$HOME|&&|exit|');
});

test('--signal is what --restart sends first', POSIX, async (t) => {
  const dir = cliTempDir(t);
  const script = command({ before: 'trap "echo got-int; exit 0" INT;', after: 'while :; do sleep 0.05; done' });
  const run = startWatcher(t, ['--restart', '--signal', 'int', '--initial', dir, '--', ...script]);
  await run.waitFor(() => runsOf(run).length === 1, 'the initial run');
  fs.writeFileSync(path.join(dir, 'probe'), 'x');
  await run.waitFor(() => runsOf(run).length === 2, 'the run after the restart');
  await stop(run);
  assert.ok(run.lines.includes('got-int'), JSON.stringify(run.lines));
  assert.strictEqual(exitLines(run)[0], 'treewatch: exit: 0');
});

test('--on-busy-update: what a change during a run does', POSIX, async (t) => {
  const cases = [
    // The change made during the first run is dropped: the next run names
    // only the one made after it.
    { mode: 'do-nothing', runs: [[], ['after']] },
    { mode: 'queue', runs: [[], ['during'], ['after']] },
  ];
  for (const c of cases) {
    await t.test(c.mode, async (t) => {
      const log = cliTempDir(t);
      const dir = cliTempDir(t);
      const waitRelease = 'while [ ! -e "$LOG/release-$$" ]; do sleep 0.02; done';
      const run = startWatcher(t, ['--on-busy-update', c.mode, '--initial', '--relative', '.', '--', ...command({ after: waitRelease })], {
        cwd: dir, env: { LOG: log },
      });
      await run.waitFor(() => runsOf(run).length === 1, 'the initial run');
      fs.writeFileSync(path.join(dir, 'during'), 'x');
      // Nothing shows that the watcher has seen the change while the run
      // goes on; an event takes far less than this to arrive.
      await new Promise((resolve) => { setTimeout(resolve, 300); });
      fs.writeFileSync(path.join(log, `release-${runsOf(run)[0].pid}`), '');
      await run.waitFor(() => exitLines(run).length === 1 && (c.mode !== 'queue' || runsOf(run).length === 2), 'the end of the first run');
      if (c.mode === 'queue') {
        fs.writeFileSync(path.join(log, `release-${runsOf(run)[1].pid}`), '');
        await run.waitFor(() => exitLines(run).length === 2, 'the end of the second run');
      }
      fs.writeFileSync(path.join(dir, 'after'), 'x');
      await run.waitFor(() => runsOf(run).some((r) => r.paths.includes('after')), 'the run for the change after');
      fs.writeFileSync(path.join(log, `release-${runsOf(run).at(-1).pid}`), '');
      await run.waitFor(() => exitLines(run).length === runsOf(run).length, 'the end of the last run');
      await stop(run);
      assert.deepStrictEqual(runsOf(run).map((r) => r.paths), c.runs);
    });
  }
});

test('--on-busy-update signal sends the signal to the running command and starts no run', POSIX, async (t) => {
  const dir = cliTempDir(t);
  const script = command({ before: 'trap "echo got-usr1" USR1;', after: 'while :; do sleep 0.05; done' });
  const run = startWatcher(t, ['--on-busy-update', 'signal', '--signal', 'SIGUSR1', '--initial', dir, '--', ...script]);
  await run.waitFor(() => runsOf(run).length === 1, 'the initial run');
  fs.writeFileSync(path.join(dir, 'one'), 'x');
  await run.waitFor(() => run.lines.filter((l) => l === 'got-usr1').length === 1, 'the first signal');
  fs.writeFileSync(path.join(dir, 'two'), 'x');
  await run.waitFor(() => run.lines.filter((l) => l === 'got-usr1').length === 2, 'the second signal');
  assert.strictEqual(runsOf(run).length, 1);
  assert.deepStrictEqual(exitLines(run), []);
  // Stopping sends it too, then SIGKILL after the grace time.
  run.child.kill('SIGTERM');
  assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
});

test('--clear clears the screen before each run', POSIX, async (t) => {
  const dir = cliTempDir(t);
  const run = startWatcher(t, ['--clear', '--initial', dir, '--', 'echo', 'ran']);
  await run.waitFor(() => exitLines(run).length === 1, 'the initial run');
  fs.writeFileSync(path.join(dir, 'probe'), 'x');
  await run.waitFor(() => exitLines(run).length === 2, 'the second run');
  await stop(run);
  const clear = '\x1b[H\x1b[2J\x1b[3J';
  assert.strictEqual(run.stdout, `${clear}ran\n${clear}ran\n`);
});

test('--once exits after the first run with its status', POSIX, async (t) => {
  const cases = [
    { name: 'the initial run', args: ['--initial'], script: 'exit 7', code: 7 },
    { name: 'a run on a change', args: [], script: 'exit 0', code: 0 },
    { name: 'a run ended by a signal: 128 and its number', args: ['--initial'], script: 'kill -TERM $$', code: 143 },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = cliTempDir(t);
      const run = startWatcher(t, ['--once', ...c.args, dir, '--', 'sh', '-c', c.script]);
      await waitUntilReady(run);
      if (c.args.length === 0) fs.writeFileSync(path.join(dir, 'probe'), 'x');
      assert.deepStrictEqual(await run.exited(), { code: c.code, signal: null });
      assert.strictEqual(exitLines(run).length, 1);
    });
  }
});

test('--max-wait: steady changes put a run off no longer than that', POSIX, async (t) => {
  const cases = [
    { name: '--max-wait 700', args: ['--max-wait', '700'] },
    { name: 'the default, a few seconds', args: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = cliTempDir(t);
      // A change every 100 ms never leaves the quiet time of 500 ms.
      const run = startWatcher(t, ['--debounce', '500', ...c.args, dir, '--', ...command()]);
      await waitUntilReady(run);
      let writes = 0;
      const steady = setInterval(() => fs.writeFileSync(path.join(dir, `f${writes++}`), 'x'), 100);
      t.after(() => clearInterval(steady));
      await run.waitFor(() => runsOf(run).length >= 1, 'a run while the changes go on');
      clearInterval(steady);
      assert.ok(writes < 100, `${writes} changes before the run`);
      await run.waitFor(() => exitLines(run).length === runsOf(run).length, 'the end of the runs');
      await stop(run);
    });
  }
});

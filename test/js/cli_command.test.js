'use strict';

// `treewatch [options] [path...] -- command [args...]`, run as a user runs
// it. The command is a small shell script that says on standard output (the
// watcher's, which it inherits) that it runs: its process id, that of its
// background job if it has one, and what it got in the environment.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { temp_dir, start_cli, ready_line, wait_until_ready, process_running } = require('./cli_support.js');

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
function runs_of(run) {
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

function exit_lines(run) {
  return run.stderr.split('\n').filter((line) => line.startsWith('treewatch: exit: '));
}

// The watcher with a command; whatever a failed test leaves running is
// killed with its group.
function start_watcher(t, args, options) {
  const run = start_cli(t, args, options);
  t.after(() => {
    for (const { pid } of runs_of(run)) {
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
      const dir = temp_dir(t);
      fs.mkdirSync(path.join(dir, 'sub'));
      const args = [...(c.relative ? ['--relative', '.'] : [dir]), '--', ...command({ after: `exit ${c.code}` })];
      const run = start_watcher(t, args, { cwd: dir });
      await wait_until_ready(run);
      fs.writeFileSync(path.join(dir, 'sub', 'probe.txt'), 'x');
      await run.wait_for(() => exit_lines(run).length === 1, 'the end of a run');

      const want = c.relative ? path.join('sub', 'probe.txt') : path.join(dir, 'sub', 'probe.txt');
      assert.deepStrictEqual(runs_of(run).map((r) => [r.paths, r.omitted]), [[[want], 0]]);
      assert.strictEqual(run.stderr, `${ready_line([c.relative ? '.' : dir], 2)}\ntreewatch: exit: ${c.code}\n`);
      await stop(run);
    });
  }
});

test('100 writes in a row give one run, or very few', POSIX, async (t) => {
  const dir = temp_dir(t);
  const run = start_watcher(t, [dir, '--', ...command()]);
  await wait_until_ready(run);
  const files = Array.from({ length: 100 }, (_, i) => path.join(dir, `f${i}`));
  for (const file of files) fs.writeFileSync(file, 'x');
  await run.wait_for(() => {
    const runs = runs_of(run);
    const seen = new Set(runs.flatMap((r) => r.paths));
    return files.every((f) => seen.has(f)) && exit_lines(run).length === runs.length;
  }, 'runs that name every file');
  await stop(run);

  const runs = runs_of(run);
  assert.ok(runs.length <= 3, `${runs.length} runs: ${JSON.stringify(runs)}`);
  for (const r of runs) assert.strictEqual(new Set(r.paths).size, r.paths.length, 'each path once');
});

test('a change during a run makes exactly one more run after it', POSIX, async (t) => {
  const log = temp_dir(t);
  const dir = temp_dir(t);
  // Each run waits until the test lets it end.
  const wait_release = 'while [ ! -e "$LOG/release-$$" ]; do sleep 0.02; done';
  const run = start_watcher(t, ['--initial', dir, '--', ...command({ after: wait_release })], { env: { LOG: log } });
  await run.wait_for(() => runs_of(run).length === 1, 'the initial run');
  assert.deepStrictEqual(runs_of(run)[0].paths, []);

  const files = ['a', 'b', 'c'].map((name) => path.join(dir, name));
  for (const file of files) fs.writeFileSync(file, 'x');
  fs.writeFileSync(path.join(log, `release-${runs_of(run)[0].pid}`), '');
  await run.wait_for(() => runs_of(run).length === 2, 'a second run');
  assert.deepStrictEqual(runs_of(run)[1].paths, files);

  fs.writeFileSync(path.join(log, `release-${runs_of(run)[1].pid}`), '');
  await run.wait_for(() => exit_lines(run).length === 2, 'the end of the second run');
  await stop(run);
  assert.strictEqual(runs_of(run).length, 2);
});

test('--restart ends the running command and its process group before the next run', POSIX, async (t) => {
  const cases = [
    { name: 'a command that ends on SIGTERM', job: JOB, status: 'SIGTERM' },
    { name: 'one whose job takes a while to end', job: SLOW_JOB, status: 'SIGTERM' },
    { name: 'one that ignores SIGTERM, killed after the grace time', job: `${IGNORE_TERM} ${JOB}`, status: 'SIGKILL' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = temp_dir(t);
      const script = command({ before: c.job, after: 'wait' });
      const run = start_watcher(t, ['--restart', '--initial', '--grace', '300', dir, '--', ...script]);
      await run.wait_for(() => runs_of(run).length === 1, 'the initial run');
      const first = runs_of(run)[0];
      assert.ok(process_running(first.job), 'the background job runs');

      fs.writeFileSync(path.join(dir, 'probe'), 'x');
      await run.wait_for(() => runs_of(run).length === 2, 'the run after the change');
      assert.strictEqual(process_running(first.pid), false, 'the earlier command is gone');
      assert.strictEqual(process_running(first.job), false, 'so is its background job');
      assert.deepStrictEqual(runs_of(run)[1].paths, [path.join(dir, 'probe')]);
      assert.deepStrictEqual(exit_lines(run), [`treewatch: exit: ${c.status}`]);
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
      const dir = temp_dir(t);
      const script = command({ before: c.job, after: 'wait' });
      const run = start_watcher(t, ['--initial', '--grace', '300', dir, '--', ...script]);
      await run.wait_for(() => runs_of(run).length === 1, 'the initial run');
      const { pid, job } = runs_of(run)[0];

      await stop(run, c.signal);
      assert.strictEqual(process_running(pid), false, 'the command is gone');
      assert.strictEqual(process_running(job), false, 'so is its background job');
      assert.deepStrictEqual(exit_lines(run), [`treewatch: exit: ${c.status}`]);
    });
  }
});

test('a command that cannot be started is reported at each change, and watching goes on', POSIX, async (t) => {
  const dir = temp_dir(t);
  const missing = path.join(dir, 'no-such-command');
  const run = start_watcher(t, ['--initial', dir, '--', missing, 'arg']);
  const error = `treewatch: ENOENT: cannot start ${JSON.stringify(missing)}: spawn ${missing} ENOENT`;
  await run.wait_for(() => run.stderr.includes(error), 'the error of the initial run');

  fs.writeFileSync(path.join(dir, 'probe'), 'x');
  await run.wait_for(() => run.stderr.split(error).length === 3, 'the error of the run after a change');
  await stop(run);
  assert.strictEqual(run.stderr, `${ready_line([dir], 1)}\n${error}\n${error}\n`);
});

// One string of the environment may hold 128 KiB on Linux; past that, the
// command could not even be started.
test('paths past 64 KiB are left out of TREEWATCH_PATHS and counted', POSIX, async (t) => {
  const dir = temp_dir(t);
  const run = start_watcher(t, ['--debounce', '500', dir, '--', ...command()]);
  await wait_until_ready(run);
  const files = Array.from({ length: 600 }, (_, i) => path.join(dir, `${String(i).padStart(4, '0')}-${'n'.repeat(200)}`));
  for (const file of files) fs.writeFileSync(file, 'x');
  await run.wait_for(() => {
    const runs = runs_of(run);
    return runs.reduce((sum, r) => sum + r.paths.length + r.omitted, 0) >= files.length &&
      exit_lines(run).length === runs.length;
  }, 'runs that account for every file');
  await stop(run);

  const runs = runs_of(run);
  assert.ok(runs.some((r) => r.omitted > 0), JSON.stringify(runs.map((r) => [r.paths.length, r.omitted])));
  for (const r of runs) {
    assert.ok(Buffer.byteLength(r.paths.join('\n')) <= 64 * 1024, `${r.paths.length} paths`);
    for (const p of r.paths) assert.ok(files.includes(p), p);
  }
});

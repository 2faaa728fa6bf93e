'use strict';

// The command-line watcher, run as a child process the way a user runs it:
// its standard output is a pipe, so every check here also shows that lines
// come out one by one while the process keeps running.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const {
  BIN, DEADLINE_MS, cliTempDir, startCli, eventsOf, namesPath, waitUntilWatching, readyLine, waitUntilReady,
  STIMULUS_MS, processRunning, parseStat,
} = require('./cli_support.js');

const VERSION = require('../../package.json').version;

test('every change comes out as one compact JSON line', async (t) => {
  const cases = [
    { name: 'a directory named on the command line', args: (dir) => [dir], cwd: () => undefined, named: (dir) => dir },
    { name: 'the current directory by default', args: () => [], cwd: (dir) => dir, named: () => '.' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = cliTempDir(t);
      const run = startCli(t, c.args(dir), { cwd: c.cwd(dir) });
      await waitUntilWatching(run, dir);

      const probe = path.join(dir, 'probe.txt');
      fs.writeFileSync(probe, 'hello');
      await run.waitFor(
        () => eventsOf(run).some((e) => namesPath(e, probe) && 'create' in Object(e.type)),
        `a create event for ${probe}`,
      );
      for (const line of run.lines.filter((l) => l.length > 0)) {
        const event = JSON.parse(line);
        assert.deepStrictEqual(Object.keys(event), ['type', 'paths', 'attrs'], line);
        assert.strictEqual(line, JSON.stringify(event), 'no whitespace between tokens');
      }
      assert.strictEqual(run.stderr, `${readyLine([c.named(dir)], 1)}\n`);

      run.child.kill('SIGTERM');
      assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
    });
  }
});

test('several paths are watched at once', async (t) => {
  const first = cliTempDir(t);
  const second = cliTempDir(t);
  const run = startCli(t, [first, second]);
  await waitUntilWatching(run, first);
  await waitUntilWatching(run, second);

  const probes = [path.join(first, 'one.txt'), path.join(second, 'two.txt')];
  for (const probe of probes) fs.writeFileSync(probe, 'x');
  await run.waitFor(
    () => probes.every((probe) => eventsOf(run).some((e) => namesPath(e, probe))),
    `events for ${probes.join(' and ')}`,
  );
  run.child.kill('SIGTERM');
  assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
});

test('a path that cannot be watched ends it with status 1, each one named with what is wrong', async (t) => {
  const dir = cliTempDir(t);
  const missing = path.join(dir, 'no-such-dir');
  const file = path.join(dir, 'a-file');
  fs.writeFileSync(file, '');
  fs.symlinkSync('loop', path.join(dir, 'loop'));
  const cases = [
    { name: 'alone', args: [missing], stderr: `treewatch: ${missing}: no such file or directory\n` },
    { name: 'after a path that exists', args: [dir, missing], stderr: `treewatch: ${missing}: no such file or directory\n` },
    { name: 'relative, as given', args: ['nonexist'], cwd: dir, stderr: 'treewatch: nonexist: no such file or directory\n' },
    { name: 'below a file', args: [`${file}/x`], stderr: `treewatch: ${file}/x: not a directory\n` },
    { name: 'a link to itself', args: [path.join(dir, 'loop')], stderr: `treewatch: ${dir}/loop: too many levels of symbolic links\n` },
    {
      name: 'two of them, both named',
      args: [missing, `${file}/x`],
      stderr: `treewatch: ${missing}: no such file or directory\ntreewatch: ${file}/x: not a directory\n`,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const run = startCli(t, c.args, { cwd: c.cwd });
      assert.deepStrictEqual(await run.exited(), { code: 1, signal: null });
      assert.strictEqual(run.stderr, c.stderr);
      assert.deepStrictEqual(run.lines, []);
    });
  }
});

test('a stop signal ends it cleanly with status 0', async (t) => {
  const cases = [
    { signal: 'SIGINT', options: [], stderr: (dir) => `${readyLine([dir], 1)}\n` },
    { signal: 'SIGTERM', options: [], stderr: (dir) => `${readyLine([dir], 1)}\n` },
    { signal: 'SIGTERM', options: ['--quiet'], stderr: () => '' },
  ];
  for (const c of cases) {
    await t.test([c.signal, ...c.options].join(' '), async (t) => {
      const dir = cliTempDir(t);
      const run = startCli(t, [...c.options, dir]);
      await waitUntilWatching(run, dir);
      run.child.kill(c.signal);
      assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
      assert.strictEqual(run.stderr, c.stderr(dir));
    });
  }
});

test('a reader that closes the pipe ends it quietly', async (t) => {
  const dir = cliTempDir(t);
  const run = startCli(t, [dir]);
  await waitUntilWatching(run, dir);
  run.child.stdout.destroy();

  // It notices the closed pipe at its next line, so keep changing files.
  let n = 0;
  const stimulus = setInterval(() => fs.writeFileSync(path.join(dir, `after-${n++}`), 'x'), STIMULUS_MS);
  try {
    assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
  } finally {
    clearInterval(stimulus);
  }
  assert.strictEqual(run.stderr, `${readyLine([dir], 1)}\n`);
});

test('options that answer and exit', async (t) => {
  const cases = [
    { args: ['--version'], code: 0, stdout: `${VERSION}\n`, stderr: '' },
    { args: ['-V'], code: 0, stdout: `${VERSION}\n`, stderr: '' },
    { args: ['--help'], code: 0, stdout: /^Usage: treewatch \[options\] \[path\.\.\.\]\n[^]*--version/, stderr: '' },
    { args: ['-h', 'ignored-path'], code: 0, stdout: /^Usage: treewatch /, stderr: '' },
    {
      args: ['--frobnicate'],
      code: 2,
      stdout: '',
      stderr: "treewatch: InvalidArg: unknown option '--frobnicate' (see --help)\n",
    },
    ...[
      [['--'], "no command after '--'"],
      [['--restart'], "--restart needs a command after '--'"],
      [['--debounce', '10'], "--debounce needs a command after '--'"],
      [['--debounce', 'soon', '--', 'true'], "--debounce takes a whole number of milliseconds, not 'soon'"],
      [['--grace=-1', '--', 'true'], "--grace takes a whole number of milliseconds, not '-1'"],
      [['--grace'], '--grace needs a value'],
      [['--quiet=yes'], '--quiet takes no value'],
      [['--ignore', '!x'], "--ignore: invalid ignore glob '!x': negation with '!' is not supported"],
      [['--filter', '!x'], "--filter: invalid ignore glob '!x': negation with '!' is not supported"],
      [['--filter', ''], '--filter takes a glob, not an empty string'],
      [['--ignore='], '--ignore takes a glob, not an empty string'],
      [['--filter'], '--filter needs a value'],
      [['-e', 'js,,ts'], "--exts takes file extensions separated by commas (js,ts), not 'js,,ts'"],
      [['--exts='], "--exts takes file extensions separated by commas (js,ts), not ''"],
      [['-e', 'a/b'], "--exts takes file extensions separated by commas (js,ts), not 'a/b'"],
      [['--no-vcs-ignore=1'], '--no-vcs-ignore takes no value'],
      [['--detach=no'], '--detach takes no value'],
      [['--signal', 'SIGNOPE', '--', 'true'], "--signal takes a signal name such as SIGTERM or HUP, not 'SIGNOPE'"],
      [['--signal', '', '--', 'true'], "--signal takes a signal name such as SIGTERM or HUP, not ''"],
      [['--signal', 'HUP'], "--signal needs a command after '--'"],
      [['--on-busy-update', 'wait', '--', 'true'], "--on-busy-update takes one of queue, restart, do-nothing, signal, not 'wait'"],
      [['--on-busy-update', 'Queue', '--', 'true'], "--on-busy-update takes one of queue, restart, do-nothing, signal, not 'Queue'"],
      [['--restart', '--on-busy-update', 'queue', '--', 'true'], '--on-busy-update restart and queue contradict each other'],
      [['--max-wait', '0', '--', 'true'], "--max-wait takes a whole number of milliseconds, at least 1, not '0'"],
      [['--max-wait', '1.5', '--', 'true'], "--max-wait takes a whole number of milliseconds, at least 1, not '1.5'"],
      [['--max-wait', '5000'], "--max-wait needs a command after '--'"],
      [['--once'], "--once needs a command after '--'"],
      [['--shell'], "--shell needs a command after '--'"],
      [['--clear=1', '--', 'true'], '--clear takes no value'],
    ].map(([args, message]) => ({
      args,
      code: 2,
      stdout: '',
      stderr: `treewatch: InvalidArg: ${message} (see --help)\n`,
    })),
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async (t) => {
      const run = startCli(t, c.args);
      assert.deepStrictEqual(await run.exited(), { code: c.code, signal: null });
      if (c.stdout instanceof RegExp) assert.match(run.stdout, c.stdout);
      else assert.strictEqual(run.stdout, c.stdout);
      assert.strictEqual(run.stderr, c.stderr);
    });
  }
});

test('--help describes every option', async (t) => {
  const run = startCli(t, ['--help']);
  assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
  const options = [
    '-h, --help', '-V, --version', '-q, --quiet', '--relative', '--debounce MS', '--restart', '--grace MS',
    '--initial', '--ignore GLOB', '--no-vcs-ignore', '--no-default-ignore', '-e, --exts LIST', '--filter GLOB',
    '--detach', '--max-wait MS', '--on-busy-update MODE', '--signal SIG', '--shell', '--clear', '--once', '--',
  ];
  for (const option of options) {
    assert.match(run.stdout, new RegExp(`^  ${option.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}  +\\S`, 'm'), option);
  }
  for (const word of ['TREEWATCH_PATHS', 'TREEWATCH_PATHS_OMITTED', 'treewatch: ready: ', 'treewatch: exit: ']) {
    assert.ok(run.stdout.includes(word), word);
  }
});

// The watcher is ready when it says so: the tree is walked and watched by
// then, so a change in its deepest directory, made at once, is reported.
// Several starts, since a missed change would show only now and then.
test('a change made right after the ready line is reported', async (t) => {
  const dir = cliTempDir(t);
  let deep = dir;
  for (let level = 0; level < 8; level += 1) {
    for (let sibling = 0; sibling < 8; sibling += 1) fs.mkdirSync(path.join(deep, `d${sibling}`));
    deep = path.join(deep, 'd7');
  }
  for (let round = 0; round < 3; round += 1) {
    await t.test(`start ${round + 1}`, async (t) => {
      const run = startCli(t, [dir]);
      await waitUntilReady(run);
      const probe = path.join(deep, `probe-${round}`);
      fs.writeFileSync(probe, 'x');
      await run.waitFor(
        () => eventsOf(run).some((e) => namesPath(e, probe) && 'create' in Object(e.type)),
        `a create event for ${probe}`,
      );
      // The root and 8 levels of 8 directories each.
      assert.strictEqual(run.stderr, `${readyLine([dir], 65)}\n`);
      run.child.kill('SIGTERM');
      assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
    });
  }
});

test('a tree named more than once is watched once', async (t) => {
  const dir = cliTempDir(t);
  const other = cliTempDir(t);
  fs.mkdirSync(path.join(dir, 'sub'));
  fs.symlinkSync(dir, path.join(other, 'link-to-dir'));
  const cases = [
    { name: 'the same path twice', args: [dir, dir], watched: [dir], directories: 2 },
    { name: 'a path inside another, either order', args: [path.join(dir, 'sub'), dir, path.join(dir, 'sub')], watched: [dir], directories: 2 },
    { name: 'another spelling and a link', args: [dir, `${dir}/./sub/..`, path.join(other, 'link-to-dir')], watched: [dir], directories: 2 },
    // A link to a directory is not followed: it is no directory of the tree.
    { name: 'two separate trees', args: [dir, other], watched: [dir, other], directories: 3 },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async (t) => {
      const run = startCli(t, c.args);
      await waitUntilReady(run);
      assert.strictEqual(run.stderr, `${readyLine(c.watched, c.directories)}\n`);
      const probe = path.join(dir, 'sub', `probe-${i}`);
      const marker = path.join(dir, `marker-${i}`);
      fs.writeFileSync(probe, 'x');
      fs.writeFileSync(marker, 'x');
      await run.waitFor(() => eventsOf(run).some((e) => namesPath(e, marker)), `an event for ${marker}`);
      const creates = eventsOf(run).filter((e) => namesPath(e, probe) && 'create' in Object(e.type));
      assert.strictEqual(creates.length, 1, JSON.stringify(eventsOf(run)));
      run.child.kill('SIGTERM');
      assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
    });
  }
});

test('--relative gives paths from the current directory, the rest of the line as it was', async (t) => {
  const dir = cliTempDir(t);
  fs.mkdirSync(path.join(dir, 'sub'));
  const odd = 'q"b\\s\tx';
  const cases = [
    { name: 'below it', cwd: dir, file: path.join('sub', odd), want: `sub/${odd}` },
    { name: 'beside it', cwd: path.join(dir, 'sub'), file: 'beside', want: '../beside' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const run = startCli(t, ['--relative', dir], { cwd: c.cwd });
      await waitUntilReady(run);
      fs.writeFileSync(path.join(dir, c.file), 'x');
      await run.waitFor(() => eventsOf(run).some((e) => e.paths.includes(c.want)), `an event for ${c.want}`);
      const line = run.lines.find((l) => l.length > 0 && JSON.parse(l).paths.includes(c.want));
      assert.strictEqual(line, JSON.stringify(JSON.parse(line)), 'compact, members in their order');
      assert.deepStrictEqual(Object.keys(JSON.parse(line)), ['type', 'paths', 'attrs']);
      run.child.kill('SIGTERM');
      assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
    });
  }
});

// As npx runs it: through a shell, which passes nothing on when it is
// killed. The shell says the watcher's process id first.
function startUnderShell(t, args) {
  const quoted = args.map((a) => `'${a.replace(/'/g, "'\\''")}'`).join(' ');
  const child = spawn('sh', ['-c', `"${process.execPath}" "${BIN}" ${quoted} & echo $!; wait`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (d) => { run.stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { run.stderr += d; });
  t.after(() => {
    child.kill('SIGKILL');
    const pid = Number(run.stdout.split('\n')[0]);
    if (pid > 0 && processRunning(pid)) process.kill(pid, 'SIGKILL');
  });
  return run;
}

function until(condition, what) {
  const deadline = Date.now() + DEADLINE_MS;
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (condition()) resolve();
      else if (Date.now() > deadline) reject(new Error(`timed out waiting for ${what}`));
      else setTimeout(poll, 20);
    };
    poll();
  });
}

test('the watcher ends when the process that started it is killed, unless --detach', { skip: process.platform !== 'linux' && 'reads /proc' }, async (t) => {
  // The command takes its time to end on SIGTERM, well within the grace.
  const slowEnd = ['--initial', '--', 'sh', '-c', 'trap "sleep 0.6; echo ended-in-time; exit 0" TERM; echo started; while :; do sleep 0.05; done'];
  const cases = [
    { name: 'without --detach it ends', args: [] },
    { name: 'with --detach it goes on', args: ['--detach'], detach: true },
    { name: 'a running command is ended as on Ctrl-C, with its grace time', args: slowEnd, command: true },
  ];
  for (const { name, args, detach, command } of cases) {
    await t.test(name, async (t) => {
      const dir = cliTempDir(t);
      const at = args.indexOf('--');
      const run = startUnderShell(t, at < 0 ? [...args, dir] : [...args.slice(0, at), dir, ...args.slice(at)]);
      await until(() => run.stderr.includes('treewatch: ready: '), `the ready line (stderr: ${run.stderr})`);
      if (command) await until(() => run.stdout.includes('started'), 'the command');
      const pid = Number(run.stdout.split('\n')[0]);
      const stat = () => parseStat(fs.readFileSync(`/proc/${pid}/stat`, 'latin1'));
      assert.strictEqual(stat().ppid, run.child.pid);
      run.child.kill('SIGKILL');
      if (!detach) {
        await until(() => !processRunning(pid), `the end of process ${pid}`);
        if (command) assert.match(run.stdout, /ended-in-time/);
        return;
      }
      await until(() => stat().ppid !== run.child.pid, 'a new parent');
      // It still reports changes, for well over the time it takes to see
      // that its parent is gone.
      const seen = () => run.stdout.split('\n').filter((l) => l.includes('/late-')).length;
      for (let i = 0; i < 10; i += 1) {
        fs.writeFileSync(path.join(dir, `late-${i}`), 'x');
        await until(() => seen() > i, `late-${i}`);
        await new Promise((resolve) => { setTimeout(resolve, 100); });
      }
      assert.ok(processRunning(pid));
    });
  }
});

'use strict';

// The command-line watcher, run as a child process the way a user runs it:
// its standard output is a pipe, so every check here also shows that lines
// come out one by one while the process keeps running.

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const BIN = path.join(__dirname, '..', '..', 'bin', 'treewatch');
const VERSION = require('../../package.json').version;
const DEADLINE_MS = 15000;
// How often a fresh file is made while waiting for the watcher to come up;
// the wait itself ends on the first reported line, not on this clock.
const STIMULUS_MS = 50;

function temp_dir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'treewatch-cli-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts bin/treewatch and follows its output. wait_for(condition) resolves
// as soon as condition() holds after any output or the exit, and fails at
// the deadline with what the process has said so far.
function start_cli(t, args, options = {}) {
  const child = spawn(process.execPath, [BIN, ...args], {
    cwd: options.cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, stdout: '', lines: [], stderr: '', exit: null, waiters: new Set() };
  let partial = '';
  const wake = () => {
    for (const waiter of run.waiters) waiter();
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    run.stdout += chunk;
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    run.lines.push(...parts);
    wake();
  });
  // Destroying our end of the pipe on purpose must not fail the test.
  child.stdout.on('error', () => {});
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    run.stderr += chunk;
    wake();
  });
  child.on('exit', (code, signal) => {
    run.exit = { code, signal };
    wake();
  });
  run.wait_for = (condition, what) =>
    new Promise((resolve, reject) => {
      const check = () => {
        if (!condition()) return false;
        run.waiters.delete(check);
        clearTimeout(timer);
        resolve();
        return true;
      };
      const timer = setTimeout(() => {
        run.waiters.delete(check);
        reject(
          new Error(
            `timed out waiting for ${what}; stdout: ${JSON.stringify(run.lines)}, ` +
              `stderr: ${JSON.stringify(run.stderr)}, exit: ${JSON.stringify(run.exit)}`,
          ),
        );
      }, DEADLINE_MS);
      run.waiters.add(check);
      check();
    });
  run.exited = () => run.wait_for(() => run.exit !== null, 'exit').then(() => run.exit);
  t.after(() => {
    if (run.exit === null) child.kill('SIGKILL');
  });
  return run;
}

function events_of(run) {
  return run.lines.filter((line) => line.length > 0).map((line) => JSON.parse(line));
}

function names_path(event, file) {
  return Array.isArray(event.paths) && event.paths.includes(file);
}

// Makes a new file in dir every few milliseconds until the watcher reports
// one of them, which shows that it is watching.
async function wait_until_watching(run, dir) {
  const made = new Set();
  let n = 0;
  const stimulus = setInterval(() => {
    const file = path.join(dir, `warm-up-${n++}`);
    fs.writeFileSync(file, 'x');
    made.add(file);
  }, STIMULUS_MS);
  try {
    await run.wait_for(
      () => events_of(run).some((event) => event.paths.some((p) => made.has(p))),
      `a warm-up file under ${dir} to be reported`,
    );
  } finally {
    clearInterval(stimulus);
  }
}

test('every change comes out as one compact JSON line', async (t) => {
  const cases = [
    { name: 'a directory named on the command line', args: (dir) => [dir], cwd: () => undefined },
    { name: 'the current directory by default', args: () => [], cwd: (dir) => dir },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = temp_dir(t);
      const run = start_cli(t, c.args(dir), { cwd: c.cwd(dir) });
      await wait_until_watching(run, dir);

      const probe = path.join(dir, 'probe.txt');
      fs.writeFileSync(probe, 'hello');
      await run.wait_for(
        () => events_of(run).some((e) => names_path(e, probe) && 'create' in Object(e.type)),
        `a create event for ${probe}`,
      );
      for (const line of run.lines.filter((l) => l.length > 0)) {
        const event = JSON.parse(line);
        assert.deepStrictEqual(Object.keys(event), ['type', 'paths', 'attrs'], line);
        assert.strictEqual(line, JSON.stringify(event), 'no whitespace between tokens');
      }
      assert.strictEqual(run.stderr, '');

      run.child.kill('SIGTERM');
      assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
    });
  }
});

test('several paths are watched at once', async (t) => {
  const first = temp_dir(t);
  const second = temp_dir(t);
  const run = start_cli(t, [first, second]);
  await wait_until_watching(run, first);
  await wait_until_watching(run, second);

  const probes = [path.join(first, 'one.txt'), path.join(second, 'two.txt')];
  for (const probe of probes) fs.writeFileSync(probe, 'x');
  await run.wait_for(
    () => probes.every((probe) => events_of(run).some((e) => names_path(e, probe))),
    `events for ${probes.join(' and ')}`,
  );
  run.child.kill('SIGTERM');
  assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
});

test('a path that does not exist ends it with status 1 and the module message', async (t) => {
  const dir = temp_dir(t);
  const missing = path.join(dir, 'no-such-dir');
  const cases = [
    { name: 'alone', args: [missing] },
    { name: 'after a path that exists', args: [dir, missing] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const run = start_cli(t, c.args);
      assert.deepStrictEqual(await run.exited(), { code: 1, signal: null });
      assert.strictEqual(
        run.stderr,
        `treewatch: GenericFailure: No path was found. about ["${missing}"]\n`,
      );
      assert.deepStrictEqual(run.lines, []);
    });
  }
});

test('a stop signal ends it cleanly with status 0', async (t) => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    await t.test(signal, async (t) => {
      const dir = temp_dir(t);
      const run = start_cli(t, [dir]);
      await wait_until_watching(run, dir);
      run.child.kill(signal);
      assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
      assert.strictEqual(run.stderr, '');
    });
  }
});

test('a reader that closes the pipe ends it quietly', async (t) => {
  const dir = temp_dir(t);
  const run = start_cli(t, [dir]);
  await wait_until_watching(run, dir);
  run.child.stdout.destroy();

  // It notices the closed pipe at its next line, so keep changing files.
  let n = 0;
  const stimulus = setInterval(() => fs.writeFileSync(path.join(dir, `after-${n++}`), 'x'), STIMULUS_MS);
  try {
    assert.deepStrictEqual(await run.exited(), { code: 0, signal: null });
  } finally {
    clearInterval(stimulus);
  }
  assert.strictEqual(run.stderr, '');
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
  ];
  for (const c of cases) {
    await t.test(c.args.join(' '), async (t) => {
      const run = start_cli(t, c.args);
      assert.deepStrictEqual(await run.exited(), { code: c.code, signal: null });
      if (c.stdout instanceof RegExp) assert.match(run.stdout, c.stdout);
      else assert.strictEqual(run.stdout, c.stdout);
      assert.strictEqual(run.stderr, c.stderr);
    });
  }
});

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

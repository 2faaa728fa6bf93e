'use strict';

// How watch handles live and end, each case in its own Node.js process with
// a deadline: the process must end by itself, with the status and output the
// case expects.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');

const { tempDir, runChild, childReport } = require('./helpers');

function assertCleanEnd(r, status, stdout) {
  assert.strictEqual(r.timedOut, false, `the child did not end by itself\n${childReport(r)}`);
  assert.strictEqual(r.signal, null, childReport(r));
  assert.strictEqual(r.status, status, childReport(r));
  assert.strictEqual(r.stderr, '', childReport(r));
  if (stdout !== undefined) assert.deepStrictEqual(r.stdout.trim().split('\n'), stdout, childReport(r));
}

test('a live handle keeps the process running; once dropped and collected, the process ends', async () => {
  const dir = tempDir();
  // The child does nothing after "ready": only the handle can keep it alive
  // until the parent's change arrives. Then it drops the handle and collects
  // it; a channel left open would keep the child running past the deadline.
  const source = `
    const { watch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    let handle = watch(dir, (error, json) => {
      if (handle === null || error || JSON.parse(json).paths[0] !== dir + '/poke') return;
      console.log('event');
      handle = null;
      setImmediate(() => { globalThis.gc(); console.log('collected'); });
    });
    console.log('ready');
  `;
  let poked = false;
  const r = await runChild(source, {
    nodeArgs: ['--expose-gc'],
    env: { TW_DIR: dir },
    onStdout: (out) => {
      if (!poked && out.includes('ready\n')) {
        poked = true;
        fs.writeFileSync(path.join(dir, 'poke'), '');
      }
    },
  });
  assertCleanEnd(r, 0, ['ready', 'event', 'collected']);
});

test('a handle whose path was unwatched no longer keeps the process running', async () => {
  const dir = tempDir();
  const source = `
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    globalThis.kept = watch(dir, () => {});
    unwatch(globalThis.kept, dir);
    console.log('unwatched');
  `;
  const r = await runChild(source, { env: { TW_DIR: dir } });
  assertCleanEnd(r, 0, ['unwatched']);
});

// Each case exits while several watches are live and changes are still
// arriving; the exit status is the one the program chose.
const exitCases = [
  {
    name: 'from inside a callback',
    exit: `
      let calls = 0;
      onEvent = () => { calls += 1; if (calls === 25) process.exit(7); };
      churn(400);`,
  },
  {
    name: 'from a timer while changes are queued',
    exit: `
      churn(400);
      setImmediate(() => { churn(400); process.exit(7); });`,
  },
  {
    name: 'right after the watches were made',
    exit: `
      churn(50);
      process.exit(7);`,
  },
  {
    name: 'by an uncaught error in a callback',
    exit: `
      process.on('uncaughtException', () => process.exit(7));
      onEvent = () => { throw new Error('stop here'); };
      churn(400);`,
  },
];

for (const c of exitCases) {
  test(`process.exit() with live watches and events in flight: ${c.name}`, async () => {
    const dir = tempDir();
    const source = `
      const fs = require('node:fs');
      const { watch } = require(process.env.TREEWATCH_ROOT);
      const dir = process.env.TW_DIR;
      let onEvent = () => {};
      const handles = [];
      for (let i = 0; i < 4; i += 1) handles.push(watch(dir, (...args) => onEvent(...args)));
      let n = 0;
      function churn(count) {
        for (let i = 0; i < count; i += 1) fs.writeFileSync(dir + '/f' + (n++ % 64), String(n));
      }
      ${c.exit}
    `;
    const r = await runChild(source, { env: { TW_DIR: dir } });
    assertCleanEnd(r, 7);
  });
}

// The worker watches its own directory and keeps changing it, so that events
// are queued and in delivery when it is ended.
const workerSource = `
  const { parentPort, workerData } = require('node:worker_threads');
  const fs = require('node:fs');
  const { watch } = require(workerData.root);
  const handles = [watch(workerData.dir, () => { parentPort.postMessage('event'); }),
                   watch(workerData.dir, () => {})];
  let n = 0;
  const churn = () => {
    for (let i = 0; i < 50; i += 1) fs.writeFileSync(workerData.dir + '/w' + (n++ % 32), String(n));
  };
  if (workerData.busy) {
    // JavaScript never returns to the event loop, so every event stays
    // queued until the worker is ended.
    for (;;) {
      churn();
      parentPort.postMessage('written');
    }
  }
  churn();
  setInterval(churn, 1);
  if (workerData.exitAfterFirst) parentPort.once('message', () => process.exit(0));
`;

const workerCases = [
  { name: 'terminated while events arrive', end: 'terminate', rounds: 6 },
  { name: 'terminated before any event', end: 'terminate-at-once', rounds: 6 },
  { name: 'ending itself with process.exit', end: 'self-exit', rounds: 6 },
  { name: 'terminated while busy with events queued', end: 'terminate-busy', rounds: 6 },
];

for (const c of workerCases) {
  test(`a worker thread that watches, ${c.name}, leaves the main thread working`, async () => {
    const base = tempDir();
    const source = `
      const { Worker } = require('node:worker_threads');
      const fs = require('node:fs');
      const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
      const base = process.env.TW_DIR;
      const workerSource = ${JSON.stringify(workerSource)};
      const end = ${JSON.stringify(c.end)};

      function round(i) {
        const dir = base + '/worker' + i;
        fs.mkdirSync(dir);
        const worker = new Worker(workerSource, {
          eval: true,
          workerData: {
            root: process.env.TREEWATCH_ROOT, dir, exitAfterFirst: end === 'self-exit', busy: end === 'terminate-busy',
          },
        });
        return new Promise((resolve, reject) => {
          worker.on('error', reject);
          worker.on('exit', (code) => resolve(code));
          if (end === 'terminate-at-once') {
            worker.once('online', () => worker.terminate());
            return;
          }
          if (end === 'terminate-busy') {
            let written = 0;
            worker.on('message', () => { written += 1; if (written === 4) worker.terminate(); });
            return;
          }
          worker.once('message', () => {
            if (end === 'terminate') worker.terminate();
            else worker.postMessage('exit');
          });
        });
      }

      (async () => {
        const codes = [];
        for (let i = 0; i < ${c.rounds}; i += 1) codes.push(await round(i));
        console.log('worker exit codes ' + codes.join(','));
        // The main thread still watches and is told of changes.
        const dir = base + '/main';
        fs.mkdirSync(dir);
        const handle = watch(dir, (error, json) => {
          if (error || JSON.parse(json).paths[0] !== dir + '/after') return;
          unwatch(handle, dir);
          console.log('main thread event');
        });
        fs.writeFileSync(dir + '/after', '');
      })().catch((e) => { console.error(e); process.exitCode = 2; });
    `;
    const r = await runChild(source, { env: { TW_DIR: base }, deadlineMs: 60000 });
    const code = c.end === 'self-exit' ? 0 : 1;
    assertCleanEnd(r, 0, [`worker exit codes ${Array(c.rounds).fill(code).join(',')}`, 'main thread event']);
  });
}

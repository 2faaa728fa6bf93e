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

// Writes name in dir each time the child prints "want <name>", so that the
// child sees one change at a time.
function feeder(dir) {
  let given = 0;
  return (out) => {
    const wants = out.match(/^want \S+$/gm) || [];
    for (; given < wants.length; given += 1) fs.writeFileSync(path.join(dir, wants[given].slice(5)), '');
  };
}

test('a handle that is dropped and collected keeps watching and keeps the process running', async () => {
  const dir = tempDir();
  // Nothing but the watch can keep the child running once it has asked for
  // its first change; the handle is never stored and is collected before
  // every change. The child ends itself once all ten have arrived.
  const source = `
    const { watch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const seen = new Set();
    const next = () => { globalThis.gc(); console.log('want f' + seen.size); };
    watch(dir, (error, json) => {
      if (error) throw error;
      const file = JSON.parse(json).paths[0].slice(dir.length + 1);
      if (file !== 'f' + seen.size) return;
      seen.add(file);
      if (seen.size === 10) { console.log('all ' + seen.size); process.exit(0); }
      next();
    });
    next();
  `;
  const r = await runChild(source, { nodeArgs: ['--expose-gc'], env: { TW_DIR: dir }, onStdout: feeder(dir) });
  const wants = Array.from({ length: 10 }, (_, i) => `want f${i}`);
  assertCleanEnd(r, 0, [...wants, 'all 10']);
});

test('after unwatch, a callback that refers to its own handle lets both be collected', async () => {
  const dir = tempDir();
  // The callback holds the handle; only the end of the watch can let the
  // pair go. Collection is asked for until both are reported, and the
  // child, holding nothing else, then ends.
  const source = `
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const gone = new Set();
    const registry = new FinalizationRegistry((what) => { gone.add(what); });
    (() => {
      let handle = null;
      const callback = () => { console.log('called', handle); };
      handle = watch(dir, callback);
      registry.register(handle, 'handle');
      registry.register(callback, 'callback');
      unwatch(handle, dir);
    })();
    const collect = () => {
      globalThis.gc();
      if (gone.size < 2) setTimeout(collect, 5);
      else console.log([...gone].sort().join(' '));
    };
    collect();
  `;
  const r = await runChild(source, { nodeArgs: ['--expose-gc'], env: { TW_DIR: dir } });
  assertCleanEnd(r, 0, ['callback handle']);
});

// No callback after unwatch has returned, whatever is still queued. A second
// watch of the directory, the witness, shows that the changes were seen and
// keeps the child running meanwhile; the child ends it once it has seen the
// last change, and must then end by itself.
const afterUnwatchCases = [
  {
    name: 'unwatch right after the changes, with nothing delivered yet',
    body: `
      churn(200);
      unwatch(watched, dir);
      unwatched = true;`,
  },
  {
    name: 'unwatch from the witness callback while the changes are still queued',
    body: `
      churn(200);
      onWitness = () => { if (!unwatched) { unwatch(watched, dir); unwatched = true; } };`,
  },
  {
    name: 'unwatch from its own callback, with later changes queued behind',
    body: `
      churn(200);
      onWatched = () => { if (!unwatched) { unwatch(watched, dir); unwatched = true; } };`,
  },
];

for (const c of afterUnwatchCases) {
  test(`no callback after unwatch returns: ${c.name}`, async () => {
    const dir = tempDir();
    const source = `
      const fs = require('node:fs');
      const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
      const dir = process.env.TW_DIR;
      let unwatched = false;
      let late = 0;
      let onWatched = () => {};
      let onWitness = () => {};
      // The witness comes first, so that its calls of a turn come before
      // those of the watch under test.
      const witness = watch(dir, (error, json) => {
        onWitness();
        if (!error && JSON.parse(json).paths[0] === require('node:path').join(dir, 'last')) {
          unwatch(witness, dir);
          // Anything still on its way would come in the turns after this.
          setImmediate(() => setImmediate(() => console.log('unwatched ' + unwatched + ', late calls ' + late)));
        }
      });
      const watched = watch(dir, () => { if (unwatched) late += 1; else onWatched(); });
      function churn(count) {
        for (let i = 0; i < count; i += 1) fs.appendFileSync(dir + '/f' + (i % 16), 'x');
        fs.writeFileSync(dir + '/last', '');
      }
      ${c.body}
    `;
    const r = await runChild(source, { env: { TW_DIR: dir } });
    assertCleanEnd(r, 0, ['unwatched true, late calls 0']);
  });
}

test('unwatch right after a change: nothing is called back and the process ends at once', async () => {
  const dir = tempDir();
  const source = `
    const fs = require('node:fs');
    const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
    const dir = process.env.TW_DIR;
    const handle = watch(dir, () => { console.log('called'); });
    fs.appendFileSync(dir + '/f', 'x');
    unwatch(handle, dir);
    console.log('unwatched');
  `;
  const r = await runChild(source, { env: { TW_DIR: dir } });
  assertCleanEnd(r, 0, ['unwatched']);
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
          if (error || JSON.parse(json).paths[0] !== require('node:path').join(dir, 'after')) return;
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

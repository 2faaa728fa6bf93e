'use strict';

// subscribe: the watch started without waiting for its walk, batches of parsed
// events, gathering for batchMs, unsubscribe, and the options of watch.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { repoRoot, tempDir, runChild, assertCleanEnd } = require('./helpers');

const { subscribe, watch } = require(repoRoot);

const DEADLINE_MS = 10000;

// Records every batch; waitFor(predicate) resolves with the first event,
// of any batch so far or to come, for which it holds.
function batches() {
  const seen = [];
  const waiters = [];
  function settle() {
    for (let i = waiters.length - 1; i >= 0; i -= 1) {
      const found = seen.flat().find(waiters[i].predicate);
      if (found !== undefined) {
        clearTimeout(waiters[i].timer);
        waiters.splice(i, 1)[0].resolve(found);
      }
    }
  }
  return {
    seen,
    callback(error, events) {
      seen.push(error ? [{ error }] : events);
      settle();
    },
    waitFor(predicate) {
      return new Promise((resolve, reject) => {
        const w = { predicate, resolve };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`no matching event within ${DEADLINE_MS} ms; saw:\n${JSON.stringify(seen, null, 1)}`));
        }, DEADLINE_MS);
        waiters.push(w);
        settle();
      });
    },
  };
}

async function subscribed(t, dir, callback, options) {
  const subscription = await subscribe(dir, callback, options);
  t.after(() => subscription.unsubscribe());
  return subscription;
}

const created = (file) => (e) => e.paths?.[0] === file && e.type.create !== undefined;

test('once the promise resolves, a change anywhere in the tree is reported, as parsed events in batches', async (t) => {
  const root = tempDir();
  // Deep and wide enough that the walk takes a while.
  const dirs = [];
  for (let i = 0; i < 40; i += 1) {
    let dir = path.join(root, `d${i}`);
    for (let j = 0; j < 5; j += 1, dir = path.join(dir, `e${j}`)) dirs.push(dir);
  }
  for (const dir of dirs) fs.mkdirSync(dir, { recursive: true });
  const seen = batches();
  await subscribed(t, root, seen.callback);
  // Right after the walk, the first and the last directories made.
  const files = [path.join(dirs[0], 'first'), path.join(dirs.at(-1), 'last')];
  for (const file of files) fs.writeFileSync(file, 'x');
  for (const file of files) await seen.waitFor(created(file));
  for (const batch of seen.seen) {
    assert.ok(Array.isArray(batch) && batch.length > 0, JSON.stringify(batch));
    for (const event of batch) {
      assert.deepStrictEqual(Object.keys(event), ['type', 'paths', 'attrs']);
    }
  }
});

test('the events of a batch come in the order of the changes', async (t) => {
  const root = tempDir();
  const seen = batches();
  await subscribed(t, root, seen.callback);
  const names = ['a', 'b', 'c', 'd', 'e'];
  for (const name of names) fs.mkdirSync(path.join(root, name));
  await seen.waitFor(created(path.join(root, 'e')));
  const order = seen.seen.flat().filter((e) => e.type.create !== undefined).map((e) => path.basename(e.paths[0]));
  assert.deepStrictEqual(order, names);
});

test('nothing reaches the callback before the promise resolves', async (t) => {
  const root = tempDir();
  for (let i = 0; i < 1000; i += 1) fs.mkdirSync(path.join(root, `d${i}`));
  let resolved = false;
  const early = [];
  const seen = batches();
  const starting = subscribe(root, (error, events) => {
    if (!resolved) early.push(error ?? events);
    seen.callback(error, events);
  });
  // Files made all through the walk, in the root, whose watch comes first:
  // their events are held until the start is over.
  let writing = true;
  const writer = (async () => {
    for (let i = 0; writing; i += 1) {
      await fs.promises.writeFile(path.join(root, `during${i}`), 'x');
    }
  })();
  const subscription = await starting;
  resolved = true;
  t.after(() => subscription.unsubscribe());
  writing = false;
  await writer;
  fs.writeFileSync(path.join(root, 'after'), 'x');
  await seen.waitFor(created(path.join(root, 'after')));
  assert.deepStrictEqual(early, []);
});

test('twelve subscriptions started at once each resolve, and each hears its own tree only', async (t) => {
  const roots = [];
  for (let i = 0; i < 12; i += 1) {
    const root = tempDir();
    for (let j = 0; j < 100; j += 1) fs.mkdirSync(path.join(root, `d${j}`));
    roots.push(root);
  }
  const seen = roots.map(() => batches());
  // Started together, so that their walks overlap.
  const subscriptions = await Promise.all(roots.map((root, i) => subscribe(root, seen[i].callback)));
  t.after(() => Promise.all(subscriptions.map((s) => s.unsubscribe())));
  roots.forEach((root, i) => fs.writeFileSync(path.join(root, 'd99', `only${i}`), 'x'));
  for (const [i, root] of roots.entries()) await seen[i].waitFor(created(path.join(root, 'd99', `only${i}`)));
  for (const [i, root] of roots.entries()) {
    const foreign = seen[i].seen.flat().filter((e) => !e.paths[0].startsWith(root + path.sep));
    assert.deepStrictEqual(foreign, [], `subscription ${i}`);
  }
});

test('a bad argument or path rejects with the error that watch throws', async () => {
  const root = tempDir();
  const missing = path.join(root, 'missing');
  const cases = [
    { name: 'a path that is not there', args: [missing, () => {}] },
    { name: 'a path that is not a string', args: [42, () => {}] },
    { name: 'a path with a NUL', args: ['a\0b', () => {}] },
    { name: 'a callback that is not a function', args: [root, 'nope'] },
    { name: 'options that are not an object', args: [root, () => {}, 7] },
    { name: 'a persistent that is not a boolean', args: [root, () => {}, { persistent: 'yes' }] },
    { name: 'a signal that is not one', args: [root, () => {}, { signal: { aborted: 1 } }] },
    { name: 'a negated ignore glob', args: [root, () => {}, { ignore: '!x' }] },
    { name: 'an ignore pattern of a wrong type', args: [root, () => {}, { ignore: 3 }] },
  ];
  for (const c of cases) {
    let thrown;
    try {
      watch(...c.args);
    } catch (error) {
      thrown = error;
    }
    assert.ok(thrown instanceof Error, `${c.name}: watch threw nothing`);
    await assert.rejects(subscribe(...c.args), (error) => {
      assert.strictEqual(error.constructor, thrown.constructor, c.name);
      assert.deepStrictEqual({ code: error.code, message: error.message }, { code: thrown.code, message: thrown.message }, c.name);
      return true;
    });
  }
});

test('options of subscribe alone are checked too', async () => {
  const root = tempDir();
  const cases = [
    [{ batchMs: -1 }, 'options.batchMs must be a number of milliseconds, 0 or more'],
    [{ batchMs: '50' }, 'options.batchMs must be a number of milliseconds, 0 or more'],
    [{ batchMs: Infinity }, 'options.batchMs must be a number of milliseconds, 0 or more'],
    [{ coalesce: 1 }, 'options.coalesce must be a boolean'],
  ];
  for (const [options, message] of cases) {
    await assert.rejects(subscribe(root, () => {}, options), { code: 'InvalidArg', message });
  }
});

test('nothing is delivered once unsubscribe has resolved', async (t) => {
  const root = tempDir();
  const stopped = batches();
  const control = batches();
  const subscription = await subscribe(root, stopped.callback);
  await subscribed(t, root, control.callback);
  // Changes under way while the subscription ends.
  let writing = true;
  const writer = (async () => {
    for (let i = 0; writing; i += 1) {
      await fs.promises.writeFile(path.join(root, `f${i % 50}`), 'x');
    }
  })();
  await stopped.waitFor(() => true);
  await subscription.unsubscribe();
  const count = stopped.seen.length;
  writing = false;
  await writer;
  const last = path.join(root, 'after');
  fs.writeFileSync(last, 'x');
  await control.waitFor(created(last));
  assert.strictEqual(stopped.seen.length, count);
  // A second call changes nothing and resolves as well.
  await subscription.unsubscribe();
});

test('with batchMs, the changes of that time come in one batch', async (t) => {
  const root = tempDir();
  const seen = batches();
  // Long enough that the three writes always fall within it.
  await subscribed(t, root, seen.callback, { batchMs: 2000 });
  for (const name of ['a', 'b', 'c']) {
    await fs.promises.mkdir(path.join(root, name));
    await new Promise((resolve) => setImmediate(resolve));
  }
  await seen.waitFor(created(path.join(root, 'c')));
  assert.strictEqual(seen.seen.length, 1, JSON.stringify(seen.seen));
  assert.deepStrictEqual(seen.seen[0].map((e) => path.basename(e.paths[0])), ['a', 'b', 'c']);
});

// ignore.js finds a path's part below the root by '/' alone, so functions
// and RegExps see no Windows path yet, in watch as here.
const windowsRelative = process.platform === 'win32' && "ignore.js's relativeTo splits at '/' only";

test('ignore applies, its globs natively and its functions here', { skip: windowsRelative }, async (t) => {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'node_modules'));
  const seen = batches();
  await subscribed(t, root, seen.callback, {
    ignore: ['node_modules/', (rel) => rel.endsWith('.tmp')],
  });
  fs.writeFileSync(path.join(root, 'node_modules', 'x'), 'x');
  fs.writeFileSync(path.join(root, 'y.tmp'), 'x');
  fs.writeFileSync(path.join(root, 'z'), 'x');
  await seen.waitFor(created(path.join(root, 'z')));
  const paths = seen.seen.flat().map((e) => e.paths[0]);
  assert.ok(paths.every((p) => p === path.join(root, 'z')), JSON.stringify(paths));
});

test('with coalesce, a file made and removed in one batch is not reported', async (t) => {
  const root = tempDir();
  const seen = batches();
  await subscribed(t, root, seen.callback, { coalesce: true, batchMs: 2000 });
  fs.writeFileSync(path.join(root, 'gone'), 'x');
  fs.unlinkSync(path.join(root, 'gone'));
  fs.writeFileSync(path.join(root, 'kept'), 'x');
  await seen.waitFor(created(path.join(root, 'kept')));
  assert.deepStrictEqual(seen.seen.flat(), [
    { type: { create: { kind: 'file' } }, paths: [path.join(root, 'kept')], attrs: {} },
  ]);
});

// Enough directories that the start-up walk is still going when the next
// line runs.
const kManyDirs = "for (let i = 0; i < 2000; i += 1) fs.mkdirSync(path.join(dir, `d${i}`, 'e'), { recursive: true });";

// Each case ends by itself, or the subscription kept its process alive.
const lifetimes = [
  {
    name: 'a persistent subscription keeps the process alive until unsubscribed',
    body: `
      const f = path.join(dir, 'f');
      const s = await subscribe(dir, (e, events) => {
        if (events.some((ev) => ev.paths[0] === f)) { console.log('heard'); s.unsubscribe().then(() => console.log('ended')); }
      });
      setTimeout(() => fs.writeFileSync(f, 'x'), 50);`,
    want: ['heard', 'ended'],
  },
  {
    name: 'one that is not persistent does not',
    body: `
      await subscribe(dir, () => {}, { persistent: false });
      console.log('subscribed');`,
    want: ['subscribed'],
  },
  {
    name: 'aborting the signal unsubscribes',
    body: `
      const ac = new AbortController();
      await subscribe(dir, () => console.log('called'), { signal: ac.signal });
      ac.abort();
      console.log('aborted');`,
    want: ['aborted'],
  },
  {
    name: 'a signal aborted before gives a subscription that never calls back',
    body: `
      const s = await subscribe(dir, () => console.log('called'), { signal: AbortSignal.abort() });
      fs.writeFileSync(path.join(dir, 'f'), 'x');
      await s.unsubscribe();
      console.log('resolved');`,
    want: ['resolved'],
  },
  {
    name: 'a start still pending holds the process until it settles, even when not persistent',
    body: `
      ${kManyDirs}
      subscribe(dir, () => {}, { persistent: false }).then(() => console.log('resolved'));`,
    want: ['resolved'],
  },
  {
    name: 'a process that exits while its start is pending ends cleanly',
    body: `
      ${kManyDirs}
      subscribe(dir, () => {}).then(() => console.log('resolved'));
      console.log('exiting');
      process.exit(0);`,
    want: ['exiting'],
  },
  {
    name: 'a worker ended while its start is pending takes the watch with it',
    body: `
      ${kManyDirs}
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(\`
        const { parentPort } = require('node:worker_threads');
        require(process.env.TREEWATCH_ROOT).subscribe(process.env.TW_DIR, () => {});
        parentPort.postMessage('asked');\`, { eval: true });
      worker.once('message', () => worker.terminate());
      worker.once('exit', () => console.log('ended'));`,
    want: ['ended'],
  },
];

for (const c of lifetimes) {
  test(`subscribe: ${c.name}`, async () => {
    const dir = tempDir();
    const source = `
      const fs = require('node:fs');
      const path = require('node:path');
      const { subscribe } = require(process.env.TREEWATCH_ROOT);
      const dir = process.env.TW_DIR;
      (async () => { ${c.body} })();`;
    assertCleanEnd(await runChild(source, { env: { TW_DIR: dir } }), c.want);
  });
}

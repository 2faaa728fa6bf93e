'use strict';

// The benchmarks of the tool-facing calls, each run in a child process of
// its own so that one implementation's memory and threads do not weigh on
// another's:
//   - stall: the longest gap in a 1 ms ticker while subscribe (or watch)
//     starts on a tree of about 10,000 directories and 50,000 files;
//   - memory: the resident memory that one subscription adds;
//   - snapshot: writeSnapshot and getEventsSince on a tree of 100,000
//     directories and 1,000,000 files, against watch's start-up walk of the
//     same tree, and the snapshot's bytes per entry.
// Side by side with @parcel/watcher's same calls.
//
//   node bench/api.js [--scale N] [--reps N] [--only stall,memory,snapshot]

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { make_tree } = require('./tree');

const repoRoot = path.join(__dirname, '..');

// What each child runs: prints one JSON line of figures.
const programs = {
  stall: {
    treewatch_subscribe: `
      const tw = require(ROOT);
      measureStall(() => tw.subscribe(TREE, () => {}), (s) => s.unsubscribe());`,
    treewatch_watch: `
      const tw = require(ROOT);
      measureStall(() => tw.watch(TREE, () => {}), (h) => tw.unwatch(h, TREE));`,
    parcel_subscribe: `
      const parcel = require('@parcel/watcher');
      measureStall(() => parcel.subscribe(TREE, () => {}), (s) => s.unsubscribe());`,
    // The ticker alone for as long as subscribe takes: what the machine's
    // load gives without any watch.
    idle_ticker: `
      measureStall(() => new Promise((resolve) => setTimeout(resolve, 200)), () => {});`,
    // How subscribe started before its native start: watch on a worker
    // thread of its own. Kept as the figure to compare with.
    worker_watch: `
      measureStall(() => startInWorker(TREE), stopWorker);`,
  },
  // The resident memory that each of 5 subscriptions of an empty directory
  // adds, once they have all started.
  memory: {
    treewatch_subscribe: `
      const tw = require(ROOT);
      measureMemory((dir) => tw.subscribe(dir, () => {}), (s) => s.unsubscribe());`,
    worker_watch: `
      measureMemory(startInWorker, stopWorker);`,
  },
  snapshot: {
    treewatch: `
      const tw = require(ROOT);
      (async () => {
        const t0 = now();
        const h = tw.watch(TREE, () => {});
        const walk = now() - t0;
        tw.unwatch(h, TREE);
        const t1 = now();
        await tw.writeSnapshot(TREE, FILE);
        const write = now() - t1;
        change();
        const t2 = now();
        const events = await tw.getEventsSince(TREE, FILE);
        const since = now() - t2;
        report({ walk, write, since, events: events.length, bytes: fs.statSync(FILE).size });
      })();`,
    parcel: `
      const parcel = require('@parcel/watcher');
      (async () => {
        const t0 = now();
        const s = await parcel.subscribe(TREE, () => {});
        const walk = now() - t0;
        await s.unsubscribe();
        const t1 = now();
        await parcel.writeSnapshot(TREE, FILE);
        const write = now() - t1;
        change();
        const t2 = now();
        const events = await parcel.getEventsSince(TREE, FILE);
        const since = now() - t2;
        report({ walk, write, since, events: events.length, bytes: fs.statSync(FILE).size });
      })();`,
  },
};

const prelude = `
  const fs = require('node:fs');
  const ROOT = process.env.TW_ROOT, TREE = process.env.TW_TREE, FILE = process.env.TW_FILE;
  const now = () => Number(process.hrtime.bigint()) / 1e6;
  const report = (figures) => { console.log(JSON.stringify(figures)); process.exit(0); };
  // The changes that getEventsSince is to find: 100 files made (written
  // again in later runs) and 100 removed.
  const change = () => {
    const dirs = JSON.parse(process.env.TW_DIRS);
    for (let i = 0; i < 100; ++i) {
      const dir = dirs[(i * 7919) % dirs.length];
      fs.appendFileSync(dir + '/changed-' + i, 'x');
      const victim = fs.readdirSync(dir).find((n) => n.startsWith('f'));
      if (victim) fs.unlinkSync(dir + '/' + victim);
    }
  };
  const { Worker, SHARE_ENV } = require('node:worker_threads');
  function startInWorker(tree) {
    const worker = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const tw = require(process.env.TW_ROOT);
      const tree = \${JSON.stringify(tree)};
      const h = tw.watch(tree, () => {});
      parentPort.once('message', () => { tw.unwatch(h, tree); parentPort.close(); });
      parentPort.postMessage('ready');\`, { eval: true, env: SHARE_ENV });
    return new Promise((resolve) => worker.once('message', () => resolve(worker)));
  }
  function stopWorker(worker) {
    worker.postMessage('stop');
    return new Promise((resolve) => worker.once('exit', resolve));
  }
  async function measureMemory(start, stop) {
    const count = 5;
    const dirs = [];
    for (let i = 0; i < count; ++i) dirs.push(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tw-api-mem-')));
    const settle = () => new Promise((resolve) => setTimeout(resolve, 200));
    await settle();
    const before = process.memoryUsage.rss();
    const held = [];
    for (const dir of dirs) held.push(await start(dir));
    await settle();
    const after = process.memoryUsage.rss();
    for (const h of held) await stop(h);
    for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
    report({ perSubscriptionMiB: (after - before) / count / (1 << 20) });
  }
  // Ticks every millisecond while start() is pending; the figure is the
  // longest gap between two ticks, the call's own included.
  function measureStall(start, stop) {
    let last = now();
    let longest = 0;
    const tick = setInterval(() => {
      const t = now();
      longest = Math.max(longest, t - last);
      last = t;
    }, 1);
    const t0 = now();
    last = t0;
    Promise.resolve(start()).then(async (handle) => {
      const ready = now() - t0;
      longest = Math.max(longest, now() - last);
      clearInterval(tick);
      await stop(handle);
      report({ stall: longest, ready });
    });
  }
`;

function parse_arguments(argv) {
  const options = { scale: 1, reps: 3, cases: Object.keys(programs) };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--scale') options.scale = Number(argv[++i]);
    else if (argv[i] === '--reps') options.reps = Number(argv[++i]);
    else if (argv[i] === '--only') options.cases = argv[++i].split(',');
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!(options.scale > 0) || !(options.reps >= 1)) throw new Error('--scale and --reps need positive numbers');
  return options;
}

function run_child(source, env) {
  const r = spawnSync(process.execPath, ['-e', prelude + source], {
    cwd: repoRoot,
    env: { ...process.env, TW_ROOT: repoRoot, ...env },
    encoding: 'utf8',
    timeout: 30 * 60 * 1000,
    maxBuffer: 1 << 20,
  });
  if (r.status !== 0) throw new Error(`a benchmark child failed (${r.status} ${r.signal}):\n${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').at(-1));
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const fmt = (ms) => `${ms.toFixed(1)} ms`;

function main() {
  const options = parse_arguments(process.argv.slice(2));
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-api-bench-'));
  const lines = [];
  try {
    if (options.cases.includes('stall')) {
      const dirs = Math.round(10101 * options.scale);
      const files = Math.round(50000 * options.scale);
      const tree = path.join(work, 'stall-tree');
      make_tree(tree, dirs, files);
      const runs = {};
      for (let rep = 0; rep < options.reps; ++rep) {
        for (const [name, source] of Object.entries(programs.stall)) {
          (runs[name] ??= []).push(run_child(source, { TW_TREE: tree }));
        }
      }
      lines.push(`### stall: the longest event-loop gap while starting on ${dirs} directories and ${files} files (median of ${options.reps})`, '',
        '| call | longest gap | until ready |', '|---|---:|---:|');
      for (const [name, r] of Object.entries(runs)) {
        lines.push(`| ${name.replace('_', ' ')} | ${fmt(median(r.map((x) => x.stall)))} | ${fmt(median(r.map((x) => x.ready)))} |`);
      }
      const stall = median(runs.treewatch_subscribe.map((x) => x.stall));
      lines.push('', `target: subscribe's longest gap at most 5 ms: ${fmt(stall)}, ${stall <= 5 ? 'met' : 'missed'}`, '');
    }
    if (options.cases.includes('memory')) {
      const runs = {};
      for (let rep = 0; rep < options.reps; ++rep) {
        for (const [name, source] of Object.entries(programs.memory)) {
          (runs[name] ??= []).push(run_child(source, {}));
        }
      }
      lines.push(`### memory: resident memory added per subscription of an empty directory, 5 at once (median of ${options.reps})`, '',
        '| how | MiB per subscription |', '|---|---:|');
      for (const [name, r] of Object.entries(runs)) {
        lines.push(`| ${name.replace('_', ' ')} | ${median(r.map((x) => x.perSubscriptionMiB)).toFixed(2)} |`);
      }
      lines.push('');
    }
    if (options.cases.includes('snapshot')) {
      const dirCount = Math.round(100000 * options.scale);
      const fileCount = Math.round(1000000 * options.scale);
      const tree = path.join(work, 'snapshot-tree');
      const dirs = make_tree(tree, dirCount, fileCount);
      const pick = dirs.filter((_, i) => i % Math.max(1, Math.floor(dirs.length / 100)) === 0).slice(0, 100);
      const entries = dirCount + fileCount;
      const runs = {};
      for (let rep = 0; rep < options.reps; ++rep) {
        for (const [name, source] of Object.entries(programs.snapshot)) {
          // Each run changes the tree a little further: 200 entries of a
          // million and more.
          const file = path.join(work, `${name}-${rep}.snapshot`);
          (runs[name] ??= []).push(run_child(source, { TW_TREE: tree, TW_FILE: file, TW_DIRS: JSON.stringify(pick) }));
          fs.rmSync(file, { force: true });
        }
      }
      lines.push(`### snapshot: ${dirCount} directories and ${fileCount} files, 200 changes between the calls (median of ${options.reps})`, '',
        '| implementation | start-up walk | writeSnapshot | getEventsSince | since / walk | snapshot bytes per entry |', '|---|---:|---:|---:|---:|---:|');
      for (const [name, r] of Object.entries(runs)) {
        const walk = median(r.map((x) => x.walk));
        const since = median(r.map((x) => x.since));
        const bytes = median(r.map((x) => x.bytes));
        lines.push(`| ${name === 'parcel' ? '@parcel/watcher' : name} | ${fmt(walk)} | ${fmt(median(r.map((x) => x.write)))} | ${fmt(since)} | ${(since / walk).toFixed(2)} | ${(bytes / entries).toFixed(1)} |`);
      }
      const t = runs.treewatch;
      const ratio = median(t.map((x) => x.since)) / median(t.map((x) => x.walk));
      const per = median(t.map((x) => x.bytes)) / entries;
      lines.push('', `target: getEventsSince at most 1.3 times the start-up walk: ${ratio.toFixed(2)}, ${ratio <= 1.3 ? 'met' : 'missed'}`,
        `target: at most 40 bytes per entry: ${per.toFixed(1)}, ${per <= 40 ? 'met' : 'missed'}`, '');
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  process.stdout.write(`${lines.join('\n')}\n`);
}

main();

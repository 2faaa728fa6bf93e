'use strict';

// Runs one case against one implementation, in a process of its own, and
// prints one line "RESULT <json>" for bench/run.js.
//
//   node --expose-gc bench/worker.js <implementation> <case> <parameters as JSON>

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { makeTree, openDescriptors, threadCount, residentKib, cpuNsOf } = require('./tree');

const msBetween = (from, to) => Number(to - from) / 1e6;

function freshDir(work, name) {
  return fs.realpathSync(fs.mkdtempSync(path.join(work, `${name}-`)));
}

// Resolves with the value, or with null once timeoutMs have passed.
function within(promise, timeoutMs) {
  let timer;
  const expiry = new Promise((resolve) => {
    timer = setTimeout(resolve, timeoutMs, null);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Garbage collection and a few turns of the event loop, so that finalizers
// and deferred clean-up of the watchers have run before anything is counted.
async function settle() {
  global.gc();
  await new Promise(setImmediate);
  await sleep(100);
  global.gc();
  await new Promise(setImmediate);
}

function makeErrorSink() {
  const errors = [];
  const onError = (error) => {
    if (errors.length < 20) errors.push(`${error && error.code}: ${error && error.message}`);
  };
  return { errors, onError };
}

// Sleeps for ms without spinning and without the event loop's timers,
// whose granularity is a millisecond.
const sleepCell = new Int32Array(new SharedArrayBuffer(4));
function nap(ms) {
  if (ms > 0) Atomics.wait(sleepCell, 0, 0, ms);
}

// Processor time of this process (every thread) and of a watcher's own
// process, in microseconds.
function cpuUs(watches) {
  const own = process.cpuUsage();
  const children = watches.reduce((sum, w) => sum + (w && w.pid ? Number(cpuNsOf(w.pid)) / 1000 : 0), 0);
  return own.user + own.system + children;
}

// A gap drawn at random between half and one and a half times the mean, so
// that no watcher can win by staying awake for the next write.
function randomGap(meanMs) {
  return meanMs * (0.5 + Math.random());
}

// Each write waits for its own event and then a random gap: the time runs
// from just before the write to the moment the implementation's callback
// starts. roots are watched each by a watch of its own, and every write
// goes into one of them at random.
async function gappedLatency(impl, p, roots) {
  const { errors, onError } = makeErrorSink();
  let waiting = null;
  const onEvent = (paths, at) => {
    if (waiting && paths.includes(waiting.file)) {
      const { resolve } = waiting;
      waiting = null;
      resolve(at);
    }
  };
  const counts = () => ({ fds: openDescriptors(), threads: threadCount() });
  const before = counts();
  const watches = impl.startMany
    ? [await impl.startMany(roots, onEvent, onError)]
    : await Promise.all(roots.map((root) => impl.start(root, onEvent, onError)));
  await sleep(100);
  const added = counts();
  const samples = [];
  let missed = 0;
  let cpuFrom = 0;
  for (let i = 0; i < p.warmup + p.writes; ++i) {
    if (i === p.warmup) cpuFrom = cpuUs(watches);
    nap(randomGap(p.gap_ms));
    const file = path.join(roots[Math.floor(Math.random() * roots.length)], `w${i}.txt`);
    const seen = new Promise((resolve) => {
      waiting = { file, resolve };
    });
    const beforeWrite = process.hrtime.bigint();
    fs.writeFileSync(file, 'x');
    const at = await within(seen, p.timeout_ms);
    if (at === null) {
      waiting = null;
      ++missed;
    } else if (i >= p.warmup) {
      samples.push(msBetween(beforeWrite, at));
    }
  }
  const cpuTo = cpuUs(watches);
  for (const watch of watches) await watch.close();
  return {
    samples,
    missed,
    cpu_us_per_write: (cpuTo - cpuFrom) / p.writes,
    fds_added: added.fds - before.fds,
    threads_added: added.threads - before.threads,
    errors,
  };
}

async function latency(impl, p) {
  const root = freshDir(p.work, 'latency');
  try {
    return await gappedLatency(impl, p, [root]);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// Many watches in one process, each of a directory of its own.
async function many(impl, p) {
  const base = freshDir(p.work, 'many');
  const roots = Array.from({ length: p.watches }, (_, i) => path.join(base, `r${i}`));
  for (const root of roots) fs.mkdirSync(root);
  try {
    return { watches: p.watches, ...(await gappedLatency(impl, p, roots)) };
  } finally {
    fs.rmSync(base, { recursive: true, force: true });
  }
}

// A new file at a steady rate from another process: the processor time the
// watching process spends per write and its share of one core, from the
// first write to the event of the last.
async function trickle(impl, p) {
  const rates = [];
  for (const intervalMs of p.intervals_ms) {
    const root = freshDir(p.work, 'trickle');
    const count = Math.max(20, Math.round(p.duration_ms / intervalMs));
    const expected = new Set(Array.from({ length: count }, (_, i) => path.join(root, `t${i}.txt`)));
    const { errors, onError } = makeErrorSink();
    let allSeen;
    const complete = new Promise((resolve) => {
      allSeen = resolve;
    });
    let seenAt = null;
    let watch = null;
    watch = await impl.start(
      root,
      (paths, at) => {
        for (const file of paths) {
          if (expected.delete(file) && expected.size === 0) {
            seenAt = cpuUs([watch]);
            allSeen(at);
          }
        }
      },
      onError,
    );
    await sleep(200);
    const writer = spawn(
      process.execPath,
      [path.join(__dirname, 'trickle_writer.js'), root, String(intervalMs), String(count)],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    writer.stdout.setEncoding('utf8');
    let cpuFrom = null;
    let wallFrom = null;
    writer.stdout.on('data', (chunk) => {
      if (cpuFrom === null && chunk.includes('go')) {
        cpuFrom = cpuUs([watch]);
        wallFrom = process.hrtime.bigint();
      }
    });
    const lastAt = await within(complete, p.duration_ms * 3 + 10000);
    await new Promise((resolve) => (writer.exitCode !== null ? resolve() : writer.once('close', resolve)));
    await watch.close();
    fs.rmSync(root, { recursive: true, force: true });
    const wallUs = lastAt === null ? null : Number(lastAt - wallFrom) / 1000;
    const cpu = seenAt === null || cpuFrom === null ? null : seenAt - cpuFrom;
    rates.push({
      interval_ms: intervalMs,
      writes: count,
      missed: expected.size,
      cpu_us_per_write: cpu === null ? null : cpu / count,
      core_percent: cpu === null ? null : (cpu / wallUs) * 100,
      errors,
    });
  }
  return { rates };
}

// Many new files from other processes, as fast as they can write them: how
// long until the last one is reported, and which ones never are.
async function burst(impl, p) {
  const root = freshDir(p.work, 'burst');
  const dirs = makeTree(root, p.dirs, 0);
  const expected = new Set();
  for (let f = 0; f < p.files; ++f) expected.add(path.join(dirs[f % dirs.length], `new${f}.txt`));
  const { errors, onError } = makeErrorSink();
  let events = 0;
  let eventsAtLast = 0;
  let lastAt = null;
  let lastAny = null;
  let rescan = false;
  let allSeen;
  const complete = new Promise((resolve) => {
    allSeen = resolve;
  });
  const watch = await impl.start(
    root,
    (paths, at, isRescan) => {
      ++events;
      lastAny = at;
      if (isRescan) rescan = true;
      for (const file of paths) {
        if (expected.delete(file)) {
          lastAt = at;
          eventsAtLast = events;
          if (expected.size === 0) allSeen(true);
        }
      }
    },
    onError,
  );

  const dirsFile = path.join(root, '..', `${path.basename(root)}.dirs.json`);
  fs.writeFileSync(dirsFile, JSON.stringify(dirs));
  // Several writers at once: a single writing process is slower than the
  // faster watchers read, and would hide their differences.
  const clocks = await Promise.all(
    Array.from({ length: p.writers }, (_, index) => {
      const writer = spawn(
        process.execPath,
        [path.join(__dirname, 'writer.js'), dirsFile, String(p.files), String(index), String(p.writers)],
        { stdio: ['ignore', 'pipe', 'inherit'] },
      );
      let output = '';
      writer.stdout.on('data', (chunk) => {
        output += chunk;
      });
      // 'close', not 'exit': the output may still be in the pipe at exit.
      return new Promise((resolve, reject) =>
        writer.once('close', (code) => {
          try {
            resolve(JSON.parse(output));
          } catch {
            reject(new Error(`writer ${index} ended with status ${code} and no clock`));
          }
        }),
      );
    }),
  );
  const start = clocks.map((c) => BigInt(c.start)).reduce((a, b) => (b < a ? b : a));
  const end = clocks.map((c) => BigInt(c.end)).reduce((a, b) => (b > a ? b : a));

  // Done when every file is seen, or when nothing has arrived for a while.
  const deadline = Date.now() + p.deadline_ms;
  for (;;) {
    const before = lastAny;
    if ((await within(complete, p.quiet_ms)) !== null) break;
    if (lastAny === before || Date.now() > deadline) break;
  }
  await watch.close();
  fs.rmSync(dirsFile);
  fs.rmSync(root, { recursive: true, force: true });
  const timeToLastMs = lastAt === null ? null : msBetween(start, lastAt);
  return {
    time_to_last_ms: timeToLastMs,
    writer_ms: msBetween(start, end),
    events,
    events_per_s: timeToLastMs ? eventsAtLast / (timeToLastMs / 1000) : null,
    unreported: expected.size,
    rescan,
    errors,
  };
}

// Time until the implementation says it watches a large tree, then until a
// change in its last directory is reported, and the memory it took.
async function startup(impl, p) {
  const { errors, onError } = makeErrorSink();
  const probe = path.join(p.probe_dir, `probe-${process.pid}.txt`);
  let probeSeen;
  const seen = new Promise((resolve) => {
    probeSeen = resolve;
  });
  await settle();
  const rssBefore = process.memoryUsage.rss();
  const start = process.hrtime.bigint();
  const watch = await impl.start(
    p.root,
    (paths, at) => {
      if (paths.includes(probe)) probeSeen(at);
    },
    onError,
  );
  const ready = process.hrtime.bigint();
  fs.writeFileSync(probe, 'x');
  const probeAt = await within(seen, p.timeout_ms);
  await settle();
  // A watcher in its own process adds all of its resident memory.
  const rssAdded = watch.pid ? residentKib(watch.pid) * 1024 : process.memoryUsage.rss() - rssBefore;
  await watch.close();
  fs.rmSync(probe);
  return {
    ready_ms: msBetween(start, ready),
    probe_ms: probeAt === null ? null : msBetween(start, probeAt),
    rss_added_mib: rssAdded / 2 ** 20,
    walk_ms: watch.walk_ms ?? null,
    errors,
  };
}

// Processor time used while nothing changes, by every thread of this
// process and of a watcher's own process.
async function idle(impl, p) {
  const { errors, onError } = makeErrorSink();
  let events = 0;
  const watch = await impl.start(
    p.root,
    () => {
      ++events;
    },
    onError,
  );
  // Work left over from start-up is not idle time.
  await sleep(p.settle_ms);
  events = 0;
  const ownBefore = process.cpuUsage();
  const childBefore = watch.pid ? cpuNsOf(watch.pid) : 0n;
  await sleep(p.window_ms);
  const own = process.cpuUsage(ownBefore);
  const childNs = watch.pid ? cpuNsOf(watch.pid) - childBefore : 0n;
  await watch.close();
  return {
    cpu_ms: (own.user + own.system) / 1000 + Number(childNs) / 1e6,
    window_ms: p.window_ms,
    events,
    errors,
  };
}

// Watch and unwatch again and again; whatever a cycle leaves behind shows up
// as descriptors or threads that were not there before. One cycle runs before
// the first count, because some resources are made once per process on first
// use (the thread pool, a shared inotify descriptor) and then kept.
async function churn(impl, p) {
  const { errors, onError } = makeErrorSink();
  const counts = () => ({ fds: openDescriptors(), threads: threadCount() });
  const initial = counts();
  await (await impl.start(p.root, () => {}, onError)).close();
  await settle();
  const before = counts();
  const start = process.hrtime.bigint();
  for (let i = 0; i < p.cycles; ++i) await (await impl.start(p.root, () => {}, onError)).close();
  const end = process.hrtime.bigint();
  const rightAfter = counts();
  await settle();
  const after = counts();
  return { ms_per_cycle: msBetween(start, end) / p.cycles, initial, before, right_after: rightAfter, after, errors };
}

// Start-up of a project whose node_modules holds most of its directories:
// the project alone, without ignore globs, against the whole tree with
// **/node_modules. The two alternate within the run, twice each.
async function ignoreStartup(impl, p) {
  const { errors, onError } = makeErrorSink();
  const ready = { plain: [], ignored: [] };
  const order = [
    ['plain', p.project_root, undefined],
    ['ignored', p.full_root, { ignore: ['**/node_modules'] }],
  ];
  for (let round = 0; round < 2; ++round) {
    for (const [name, root, options] of round === 0 ? order : [...order].reverse()) {
      await settle();
      const start = process.hrtime.bigint();
      const watch = await impl.start(root, () => {}, onError, options);
      ready[name].push(msBetween(start, process.hrtime.bigint()));
      await watch.close();
    }
  }
  const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
  return { plain_ms: mean(ready.plain), ignored_ms: mean(ready.ignored), errors };
}

// Globs of the shapes a project's ignore list holds, none of which matches
// a file that globScaling writes.
function globSet(count) {
  const shapes = [
    (i) => `**/module${i}`,
    (i) => `**/*.x${i}`,
    (i) => `out${i}/`,
    (i) => `**/gen${i}/**`,
    (i) => `dist${i}/*.map`,
    (i) => `**/tmp${i}*`,
  ];
  return Array.from({ length: count }, (_, i) => shapes[i % shapes.length](i));
}

// What ignore globs cost per event: the same burst of new files under a
// watch with each count of globs. The processor time of every thread but
// the JavaScript one, which is mostly the stream's, where the globs are
// matched, per event delivered.
async function globScaling(impl, p) {
  const { errors, onError } = makeErrorSink();
  const figures = {};
  for (const count of p.counts) {
    const root = freshDir(p.work, `globs-${count}`);
    const dirs = makeTree(root, p.dirs, 0);
    const expected = new Set();
    for (let f = 0; f < p.files; ++f) expected.add(path.join(dirs[f % dirs.length], `new${f}.txt`));
    let events = 0;
    let allSeen;
    const complete = new Promise((resolve) => {
      allSeen = resolve;
    });
    const watch = await impl.start(
      root,
      (paths) => {
        ++events;
        for (const file of paths) if (expected.delete(file) && expected.size === 0) allSeen(true);
      },
      onError,
      { ignore: globSet(count) },
    );
    await settle();
    const dirsFile = path.join(root, '..', `${path.basename(root)}.dirs.json`);
    fs.writeFileSync(dirsFile, JSON.stringify(dirs));
    const cpuBefore = cpuNsOf(process.pid, true);
    const writer = spawn(process.execPath, [path.join(__dirname, 'writer.js'), dirsFile, String(p.files), '0', '1'], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    await new Promise((resolve) => writer.once('close', resolve));
    await within(complete, p.deadline_ms);
    const cpuNs = cpuNsOf(process.pid, true) - cpuBefore;
    await watch.close();
    fs.rmSync(dirsFile);
    fs.rmSync(root, { recursive: true, force: true });
    figures[count] = { us_per_event: events ? Number(cpuNs) / 1e3 / events : null, events, unreported: expected.size };
  }
  return { figures, errors };
}

// The callback blocks, in its first call, while this process itself makes
// many modifications of files of the watched tree: everything the watcher
// reports meanwhile waits in its queue. The resident set is taken once it
// has stopped growing, before the callback returns; then what arrives is
// counted until the events stop. Modifications go round a set of files, so
// that no two in a row are the same and the kernel merges none of them.
async function blocked(impl, p) {
  const root = freshDir(p.work, 'blocked');
  const files = Array.from({ length: p.files }, (_, i) => path.join(root, `m${i}.txt`));
  for (const file of files) fs.writeFileSync(file, '');
  const fds = files.map((file) => fs.openSync(file, 'r+'));
  const { errors, onError } = makeErrorSink();
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const nap = (ms) => Atomics.wait(pause, 0, 0, ms);
  let held = null;
  let events = 0;
  let rescans = 0;
  let lastAny = null;
  const hold = () => {
    global.gc();
    const rssBefore = process.memoryUsage.rss();
    const start = process.hrtime.bigint();
    for (let i = 0; i < p.modifications; ++i) fs.writeSync(fds[i % fds.length], 'x', 0, 'utf8', 0);
    const written = process.hrtime.bigint();
    // The watcher's threads may still be reading the kernel's queue.
    let rss = process.memoryUsage.rss();
    for (let still = 0; still < p.steady_checks; ) {
      nap(p.steady_ms);
      const now = process.memoryUsage.rss();
      still = now > rss ? 0 : still + 1;
      rss = Math.max(rss, now);
    }
    return {
      rss_added_mib: (rss - rssBefore) / 2 ** 20,
      write_ms: msBetween(start, written),
      blocked_ms: msBetween(start, process.hrtime.bigint()),
    };
  };
  const watch = await impl.start(
    root,
    (paths, at, isRescan) => {
      lastAny = at;
      if (held === null) {
        held = hold();
        return;
      }
      ++events;
      if (isRescan) ++rescans;
    },
    onError,
    p.options,
  );
  fs.writeFileSync(path.join(root, 'start.txt'), 'x');
  const deadline = Date.now() + p.deadline_ms;
  while (held === null && Date.now() < deadline) await sleep(20);
  for (;;) {
    const before = lastAny;
    await sleep(p.quiet_ms);
    if (lastAny === before || Date.now() > deadline) break;
  }
  await watch.close();
  for (const fd of fds) fs.closeSync(fd);
  fs.rmSync(root, { recursive: true, force: true });
  if (held === null) throw new Error('no event reached the callback');
  return { ...held, modifications: p.modifications, events, rescans, errors };
}

const kCases = {
  latency,
  trickle,
  many,
  burst,
  saturation: burst,
  startup,
  idle,
  churn,
  ignore_startup: ignoreStartup,
  glob_scaling: globScaling,
  blocked,
  blocked_all: blocked,
};

async function main() {
  const [implName, caseName, paramsJson] = process.argv.slice(2);
  const impl = require(`./impl/${implName}`);
  let result;
  try {
    await impl.load();
    result = await kCases[caseName](impl, JSON.parse(paramsJson));
  } catch (error) {
    result = { failed: `${error.code ? `${error.code}: ` : ''}${error.message}` };
  }
  process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
  // Some watchers keep the event loop alive after they were closed.
  process.exit(0);
}

main();

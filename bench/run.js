'use strict';

// The benchmark harness: runs every (case, implementation) pair in a child
// process of its own, interleaved round-robin over the repetitions so that
// the machine's drift hits all implementations alike, then prints a markdown
// table and writes the raw figures as JSON.
//
//   node bench/run.js [--scale N] [--reps N] [--only name,name,...]

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { make_tree } = require('./tree');

const IMPLEMENTATIONS = ['treewatch', 'treewatch_ignore', 'floor', 'inotify', 'parcel', 'chokidar', 'fswatch', 'none'];
const CASE_NAMES = [
  'latency',
  'trickle',
  'many',
  'burst',
  'saturation',
  'startup',
  'idle',
  'churn',
  'ignore_startup',
  'glob_scaling',
  'blocked',
  'blocked_all',
];
// The counts of ignore globs that glob_scaling compares.
const GLOB_COUNTS = [10, 10000, 100000];
// The cases of the calls built on watch, run by bench/api.js after these.
const API_CASES = ['stall', 'memory', 'snapshot'];
// The floor without a watcher only means something while idle; a separate
// process per cycle is no churn of watches; a watch per directory made once
// at the start is a floor for latency alone, as it follows no new directory.
// The ignore globs are measured in the burst against treewatch without
// them; the start-up with **/node_modules is treewatch's own case. A
// blocked callback is measured against @parcel/watcher, which queues in its
// own native code as treewatch does; with a mark above the count, only
// treewatch's queue is measured. The trickle, many-watch and saturation
// cases are held against the floor and the reader; the other peers add
// nothing there but time.
const BLOCKED = ['blocked', 'blocked_all'];
const FLOORED = ['trickle', 'many', 'saturation'];
const SKIP = {
  none: new Set(['latency', 'burst', 'startup', 'churn', 'ignore_startup', 'glob_scaling', ...BLOCKED, ...FLOORED]),
  inotify: new Set(['churn', 'ignore_startup', 'glob_scaling', ...BLOCKED]),
  treewatch_ignore: new Set(['latency', 'startup', 'idle', 'churn', 'ignore_startup', 'glob_scaling', ...BLOCKED, ...FLOORED]),
  floor: new Set(['burst', 'startup', 'idle', 'churn', 'ignore_startup', 'glob_scaling', ...BLOCKED]),
  parcel: new Set(['ignore_startup', 'glob_scaling', 'blocked_all', ...FLOORED]),
  chokidar: new Set(['ignore_startup', 'glob_scaling', ...BLOCKED, ...FLOORED]),
  fswatch: new Set(['ignore_startup', 'glob_scaling', ...BLOCKED, ...FLOORED]),
};

// treewatch's default highWaterMark, for the blocked case's target.
const DEFAULT_HIGH_WATER_MARK = 1000000;
const LABELS = Object.fromEntries(IMPLEMENTATIONS.map((name) => [name, require(`./impl/${name}`).label]));

const USAGE = `Usage: node bench/run.js [--scale N] [--reps N] [--only name,...]

  --scale N   multiply every size by N (0.1 for a quick run; default 1)
  --reps N    repetitions of every pair (default 3)
  --only ...  cases (${[...CASE_NAMES, ...API_CASES].join(', ')}) and implementations
              (${IMPLEMENTATIONS.join(', ')}) to run; a kind left out means all
`;

function parse_arguments(argv) {
  const options = { scale: 1, reps: 3, cases: CASE_NAMES, impls: IMPLEMENTATIONS, api_cases: API_CASES };
  const value = (i) => {
    if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(USAGE);
      process.exit(0);
    } else if (arg === '--scale') {
      options.scale = Number(value(i++));
      if (!(options.scale > 0)) throw new Error('--scale needs a positive number');
    } else if (arg === '--reps') {
      options.reps = Number(value(i++));
      if (!Number.isInteger(options.reps) || options.reps < 1) throw new Error('--reps needs a whole number');
    } else if (arg === '--only') {
      const names = value(i++).split(',').filter(Boolean);
      const unknown = names.filter((n) => !CASE_NAMES.includes(n) && !API_CASES.includes(n) && !IMPLEMENTATIONS.includes(n));
      if (unknown.length > 0) throw new Error(`--only: unknown name ${unknown.join(', ')}`);
      const cases = names.filter((n) => CASE_NAMES.includes(n));
      const api_cases = names.filter((n) => API_CASES.includes(n));
      const impls = names.filter((n) => IMPLEMENTATIONS.includes(n));
      if (cases.length > 0 || api_cases.length > 0) {
        options.cases = cases;
        options.api_cases = api_cases;
      }
      if (impls.length > 0) options.impls = impls;
    } else {
      throw new Error(`unknown argument ${arg}`);
    }
  }
  return options;
}

// The sizes of the full run; --scale shrinks them, never below a floor that
// still measures something.
function case_parameters(scale, work) {
  const sized = (full, least) => Math.max(least, Math.round(full * scale));
  const startup_root = path.join(work, 'startup-tree');
  const idle_root = path.join(work, 'idle-tree');
  const churn_root = path.join(work, 'churn-tree');
  const blocked = {
    work,
    files: 1000,
    modifications: sized(3000000, 30000),
    steady_ms: 200,
    steady_checks: 5,
    quiet_ms: 2000,
    deadline_ms: 300000,
  };
  return {
    latency: { work, writes: sized(1000, 20), warmup: 10, gap_ms: 2, timeout_ms: 5000 },
    trickle: { work, intervals_ms: [0.3, 1, 10], duration_ms: sized(10000, 1000) },
    many: { work, watches: 200, writes: sized(1000, 20), warmup: 10, gap_ms: 2, timeout_ms: 5000 },
    saturation: {
      work,
      files: sized(100000, 1000),
      dirs: sized(200, 2),
      writers: 4,
      quiet_ms: 2000,
      deadline_ms: 300000,
    },
    burst: {
      work,
      files: sized(20000, 200),
      dirs: sized(200, 2),
      writers: Math.min(4, Math.max(1, os.cpus().length - 2)),
      quiet_ms: 2000,
      deadline_ms: 300000,
    },
    startup: {
      root: startup_root,
      dirs: sized(5000, 20),
      files: sized(50000, 200),
      timeout_ms: 60000,
    },
    idle: {
      root: idle_root,
      dirs: sized(500, 20),
      files: sized(5000, 200),
      settle_ms: 500,
      window_ms: sized(5000, 1000),
    },
    churn: { root: churn_root, dirs: 10, files: 100, cycles: sized(200, 20) },
    ignore_startup: {
      project_root: path.join(work, 'project-tree'),
      full_root: path.join(work, 'project-with-modules'),
      dirs: sized(5000, 50),
      module_dirs: sized(45000, 450),
    },
    glob_scaling: { work, files: sized(20000, 500), dirs: 20, counts: GLOB_COUNTS, deadline_ms: 120000 },
    blocked,
    // A mark above the count: every modification stays queued.
    blocked_all: { ...blocked, options: { highWaterMark: 2 * blocked.modifications } },
  };
}

function prepare_trees(params, cases) {
  for (const name of ['startup', 'idle', 'churn']) {
    if (!cases.includes(name)) continue;
    const p = params[name];
    const dirs = make_tree(p.root, p.dirs, p.files);
    if (name === 'startup') p.probe_dir = dirs[dirs.length - 1];
  }
  if (cases.includes('ignore_startup')) {
    // The same project twice, once with a node_modules beside it.
    const p = params.ignore_startup;
    make_tree(p.project_root, p.dirs, 0);
    make_tree(p.full_root, p.dirs, 0);
    make_tree(path.join(p.full_root, 'node_modules'), p.module_dirs, 0);
  }
  // Writing back the new trees would otherwise slow down whichever
  // implementation happens to run first.
  spawnSync('sync', { stdio: 'ignore' });
}

function run_worker(impl, case_name, params, timeout_ms) {
  return new Promise((resolve) => {
    const child = spawn(
      process.execPath,
      ['--expose-gc', path.join(__dirname, 'worker.js'), impl, case_name, JSON.stringify(params)],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      output += chunk;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout_ms);
    // 'close', not 'exit': the result may still be in the pipe at exit.
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const line = output.split('\n').find((l) => l.startsWith('RESULT '));
      if (line) resolve(JSON.parse(line.slice('RESULT '.length)));
      else resolve({ failed: `worker ended with ${signal || `status ${code}`} and no result` });
    });
  });
}

// ---- Figures over repetitions -------------------------------------------

function median(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Nearest-rank percentile.
function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

const SUMMARIES = {
  latency(runs) {
    const samples = runs.flatMap((r) => r.samples).sort((a, b) => a - b);
    return {
      p50_ms: percentile(samples, 0.5),
      p99_ms: percentile(samples, 0.99),
      max_ms: samples.length ? samples[samples.length - 1] : null,
      missed: runs.reduce((n, r) => n + r.missed, 0),
      samples: samples.length,
      cpu_us_per_write: median(runs.map((r) => r.cpu_us_per_write)),
      fds_added: median(runs.map((r) => r.fds_added)),
      threads_added: median(runs.map((r) => r.threads_added)),
    };
  },
  many(runs) {
    return { watches: runs[0].watches, ...SUMMARIES.latency(runs) };
  },
  trickle(runs) {
    return {
      rates: runs[0].rates.map((rate, i) => ({
        interval_ms: rate.interval_ms,
        cpu_us_per_write: median(runs.map((r) => r.rates[i].cpu_us_per_write)),
        core_percent: median(runs.map((r) => r.rates[i].core_percent)),
        missed: Math.max(...runs.map((r) => r.rates[i].missed)),
      })),
    };
  },
  burst(runs) {
    return {
      time_to_last_ms: median(runs.map((r) => r.time_to_last_ms)),
      events_per_s: median(runs.map((r) => r.events_per_s)),
      unreported_max: Math.max(...runs.map((r) => r.unreported)),
      rescan_runs: runs.filter((r) => r.rescan).length,
      writer_ms: median(runs.map((r) => r.writer_ms)),
    };
  },
  saturation(runs) {
    return SUMMARIES.burst(runs);
  },
  startup(runs) {
    return {
      ready_ms: median(runs.map((r) => r.ready_ms)),
      probe_ms: median(runs.map((r) => r.probe_ms)),
      probe_missed: runs.filter((r) => r.probe_ms === null).length,
      rss_added_mib: median(runs.map((r) => r.rss_added_mib)),
      walk_ms: median(runs.map((r) => r.walk_ms)),
    };
  },
  idle(runs) {
    const window_ms = runs[0].window_ms;
    const cpu_ms = median(runs.map((r) => r.cpu_ms));
    return { cpu_ms, window_ms, core_percent: (cpu_ms / window_ms) * 100, events: Math.max(...runs.map((r) => r.events)) };
  },
  ignore_startup(runs) {
    return {
      plain_ms: median(runs.map((r) => r.plain_ms)),
      ignored_ms: median(runs.map((r) => r.ignored_ms)),
    };
  },
  glob_scaling(runs) {
    return Object.fromEntries(
      GLOB_COUNTS.map((count) => [
        count,
        {
          us_per_event: median(runs.map((r) => r.figures[count].us_per_event)),
          unreported: Math.max(...runs.map((r) => r.figures[count].unreported)),
        },
      ]),
    );
  },
  blocked(runs) {
    const rss_added_mib = median(runs.map((r) => r.rss_added_mib));
    const modifications = runs[0].modifications;
    return {
      modifications,
      rss_added_mib,
      bytes_per_modification: (rss_added_mib * 2 ** 20) / modifications,
      events: median(runs.map((r) => r.events)),
      rescans: Math.max(...runs.map((r) => r.rescans)),
      write_ms: median(runs.map((r) => r.write_ms)),
    };
  },
  churn(runs) {
    // The repetition that left the most behind speaks for all.
    const left = (r) => r.after.fds - r.before.fds + (r.after.threads - r.before.threads);
    const worst = runs.reduce((a, b) => (left(b) > left(a) ? b : a));
    return { ms_per_cycle: median(runs.map((r) => r.ms_per_cycle)), before: worst.before, after: worst.after };
  },
};

// ---- Markdown -------------------------------------------------------------

const fixed = (x, digits = 2) => (x === null || x === undefined ? 'n/a' : x.toFixed(digits));

SUMMARIES.blocked_all = SUMMARIES.blocked;

const TABLES = {
  latency: {
    head: ['p50 ms', 'p99 ms', 'max ms', 'missed', 'CPU per write µs'],
    row: (s) => [
      fixed(s.p50_ms, 3),
      fixed(s.p99_ms, 3),
      fixed(s.max_ms, 3),
      String(s.missed),
      fixed(s.cpu_us_per_write, 1),
    ],
  },
  many: {
    head: ['p50 ms', 'p99 ms', 'missed', 'CPU per write µs', 'threads added', 'descriptors added'],
    row: (s) => [
      fixed(s.p50_ms, 3),
      fixed(s.p99_ms, 3),
      String(s.missed),
      fixed(s.cpu_us_per_write, 1),
      String(s.threads_added),
      String(s.fds_added),
    ],
  },
  trickle: {
    head: ['CPU per write µs / % of one core: every 0.3 ms', 'every 1 ms', 'every 10 ms', 'missed'],
    row: (s) => [
      ...s.rates.map((r) => `${fixed(r.cpu_us_per_write, 1)} / ${fixed(r.core_percent, 1)}`),
      String(Math.max(...s.rates.map((r) => r.missed))),
    ],
  },
  burst: {
    head: ['time to last event ms', 'events/s', 'files never reported', 'runs with Rescan', 'writers alone ms'],
    row: (s) => [
      fixed(s.time_to_last_ms, 1),
      fixed(s.events_per_s, 0),
      String(s.unreported_max),
      String(s.rescan_runs),
      fixed(s.writer_ms, 1),
    ],
  },
  get saturation() {
    return TABLES.burst;
  },
  startup: {
    head: ['ready ms', 'of which placing watches ms', 'change in last dir seen ms', 'resident memory added MiB'],
    row: (s) => [
      fixed(s.ready_ms, 1),
      s.walk_ms === null ? '' : fixed(s.walk_ms, 1),
      s.probe_missed ? `missed ${s.probe_missed}x` : fixed(s.probe_ms, 1),
      fixed(s.rss_added_mib, 1),
    ],
  },
  idle: {
    head: ['CPU ms', '% of one core', 'events'],
    row: (s) => [fixed(s.cpu_ms, 2), fixed(s.core_percent, 3), String(s.events)],
  },
  ignore_startup: {
    head: ['project alone, no globs: ready ms', 'with node_modules, **/node_modules ignored: ready ms', 'ratio'],
    row: (s) => [fixed(s.plain_ms, 1), fixed(s.ignored_ms, 1), fixed(s.ignored_ms / s.plain_ms)],
  },
  glob_scaling: {
    head: [
      ...GLOB_COUNTS.map((n) => `${n.toLocaleString('en-US')} globs: µs per event`),
      `${GLOB_COUNTS[1].toLocaleString('en-US')} / ${GLOB_COUNTS[0]}`,
      'files never reported',
    ],
    row: (s) => [
      ...GLOB_COUNTS.map((n) => fixed(s[n].us_per_event, 1)),
      fixed(s[GLOB_COUNTS[1]].us_per_event / s[GLOB_COUNTS[0]].us_per_event),
      String(Math.max(...GLOB_COUNTS.map((n) => s[n].unreported))),
    ],
  },
  blocked: {
    head: ['resident memory added MiB', 'bytes per modification', 'events after the block', 'Rescans', 'writing ms'],
    row: (s) => [
      fixed(s.rss_added_mib, 1),
      fixed(s.bytes_per_modification, 1),
      String(s.events),
      String(s.rescans),
      fixed(s.write_ms, 0),
    ],
  },
  churn: {
    head: ['ms per cycle', 'descriptors before -> after', 'threads before -> after'],
    row: (s) => [
      fixed(s.ms_per_cycle, 3),
      `${s.before.fds} -> ${s.after.fds}`,
      `${s.before.threads} -> ${s.after.threads}`,
    ],
  },
};

function case_title(name, p) {
  const titles = {
    latency: `latency: ${p.writes} single writes, each waiting for its event and then a random gap of ${p.gap_ms / 2} to ${(p.gap_ms * 3) / 2} ms (after ${p.warmup} unrecorded)`,
    trickle: `trickle: a new file at a steady rate from another process for ${p.duration_ms / 1000} s; processor time of the watching process (and of the reader's)`,
    many: `many watches: ${p.watches} watches of a directory each in one process; ${p.writes} writes into one of them at random, as in the latency case`,
    saturation: `saturation: ${p.files} new files across ${p.dirs} directories, written by ${p.writers} other processes at once`,
    burst: `burst: ${p.files} new files across ${p.dirs} directories, written by ${p.writers} other processes at once`,
    startup: `start-up: a tree of ${p.dirs} directories and ${p.files} files`,
    idle: `idle: processor time over ${p.window_ms / 1000} s without changes`,
    churn: `churn: ${p.cycles} cycles of watch and unwatch on ${p.dirs} directories and ${p.files} files`,
    blocked: `blocked callback: ${p.modifications} modifications of ${p.files} files while the first callback blocks, default highWaterMark`,
    blocked_all: `blocked callback: the same with highWaterMark ${p.options && p.options.highWaterMark}, every event queued`,
    ignore_startup: `start-up with ignore: ${p.dirs} project directories, alone and beside ${p.module_dirs} directories under node_modules`,
    glob_scaling: `ignore globs: ${p.files} new files in ${p.dirs} directories under a watch with ${GLOB_COUNTS.map((n) => n.toLocaleString('en-US')).join(', ')} globs that match none; processor time off the JavaScript thread`,
  };
  return titles[name];
}

function markdown_table(name, params, summaries) {
  const { head, row } = TABLES[name] || TABLES[name.replace(/_all$/, '')];
  const lines = [`### ${case_title(name, params)}`, '', `| implementation | ${head.join(' | ')} |`];
  lines.push(`|---|${head.map(() => '---:').join('|')}|`);
  const notes = [];
  for (const [impl, s] of Object.entries(summaries)) {
    const cells = s.failed ? [`failed: ${s.failed}`, ...head.slice(1).map(() => '')] : row(s);
    let label = LABELS[impl];
    if (s.failures && s.failures.length > 0) {
      label += ` (${s.failures.length} run${s.failures.length > 1 ? 's' : ''} failed)`;
      notes.push(`- ${LABELS[impl]}: ${s.failures.join('; ')}`);
    }
    lines.push(`| ${label} | ${cells.join(' | ')} |`);
  }
  if (notes.length > 0) lines.push('', 'Failed runs, left out of the figures:', ...notes);
  return lines.join('\n');
}

// ---- Targets --------------------------------------------------------------

function target_lines(summaries) {
  const get = (c, impl) => {
    const s = summaries[c] && summaries[c][impl];
    return s && !s.failed ? s : null;
  };
  const ratio = (a, b) => (a === null || b === null || b === 0 ? null : a / b);
  const verdict = (ok) => (ok === null ? 'not measured' : ok ? 'met' : 'missed');
  const lines = [];
  const add = (what, value, ok) => lines.push(`| ${what} | ${value} | ${verdict(ok)} |`);

  const lt = get('latency', 'treewatch');
  const lc = get('latency', 'inotify');
  const lp = get('latency', 'parcel');
  const lf = get('latency', 'floor');
  if (lt && lf) {
    const r = ratio(lt.p50_ms, lf.p50_ms);
    add('latency p50 with random gaps: treewatch / fs.watch per directory (floor) <= 1.3', fixed(r), r !== null && r <= 1.3);
  }
  const tt = get('trickle', 'treewatch');
  const tf = get('trickle', 'floor');
  if (tt && tf) {
    tt.rates.forEach((rate, i) => {
      const r = ratio(rate.cpu_us_per_write, tf.rates[i].cpu_us_per_write);
      add(`trickle every ${rate.interval_ms} ms: CPU per write, treewatch / floor <= 1.3`, fixed(r), r !== null && r <= 1.3);
    });
  }
  const mt = get('many', 'treewatch');
  if (mt && lt) {
    const r = ratio(mt.p50_ms, lt.p50_ms);
    add(`latency p50: ${mt.watches} watches / 1 watch <= 1.3`, fixed(r), r !== null && r <= 1.3);
  }
  if (mt) {
    const each = mt.fds_added / mt.watches;
    add(`descriptors per watch with ${mt.watches} watches <= 1`, fixed(each), each <= 1);
  }
  const sat = get('saturation', 'treewatch');
  const sat_c = get('saturation', 'inotify');
  if (sat && sat_c) {
    const reader_lost = sat_c.unreported_max > 0 || sat_c.rescan_runs > 0;
    add(
      'saturation: nothing unreported and no Rescan where the C reader loses nothing',
      `${sat.unreported_max} unreported, Rescan in ${sat.rescan_runs} runs (reader: ${sat_c.unreported_max}, ${sat_c.rescan_runs})`,
      reader_lost ? null : sat.unreported_max === 0 && sat.rescan_runs === 0,
    );
  }
  if (lt && lc) {
    const r = ratio(lt.p50_ms, lc.p50_ms);
    add('latency p50: treewatch / C reader <= 1.5', fixed(r), r !== null && r <= 1.5);
  }
  if (lt && lp) {
    const r = ratio(lt.p50_ms, lp.p50_ms);
    add('latency p50: treewatch / @parcel/watcher, well under 1', fixed(r, 4), r !== null && r < 0.5);
  }
  const bt = get('burst', 'treewatch');
  const bc = get('burst', 'inotify');
  if (bt) {
    add(
      'burst: files never reported (or a Rescan)',
      `${bt.unreported_max} unreported, Rescan in ${bt.rescan_runs} runs`,
      bt.unreported_max === 0 || bt.rescan_runs > 0,
    );
  }
  if (bt && bc) {
    const r = ratio(bt.time_to_last_ms, bc.time_to_last_ms);
    add('burst time to last event: treewatch / C reader <= 1.5', fixed(r), r !== null && r <= 1.5);
  }
  const bi = get('burst', 'treewatch_ignore');
  if (bt && bi) {
    const r = ratio(bi.time_to_last_ms, bt.time_to_last_ms);
    add('burst time to last event: with 50 ignore globs / without <= 1.1', fixed(r), r !== null && r <= 1.1);
  }
  const si = get('ignore_startup', 'treewatch');
  if (si) {
    const r = ratio(si.ignored_ms, si.plain_ms);
    add('start-up: with node_modules and **/node_modules / the project alone <= 1.2', fixed(r), r !== null && r <= 1.2);
  }
  const gs = get('glob_scaling', 'treewatch');
  if (gs) {
    const [few, many] = GLOB_COUNTS;
    const r = ratio(gs[many].us_per_event, gs[few].us_per_event);
    add(`per-event cost: ${many.toLocaleString('en-US')} ignore globs / ${few} <= 2`, fixed(r), r !== null && r <= 2);
  }
  const st = get('startup', 'treewatch');
  const sp = get('startup', 'parcel');
  const sc = get('startup', 'inotify');
  if (st && sp) {
    const rt = ratio(st.ready_ms, sp.ready_ms);
    add('start-up time: treewatch / @parcel/watcher <= 1', fixed(rt), rt !== null && rt <= 1);
    const rm = ratio(st.rss_added_mib, sp.rss_added_mib);
    add('start-up memory: treewatch / @parcel/watcher <= 1', fixed(rm), rm !== null && rm <= 1);
  }
  if (st && sc) {
    const r = ratio(st.ready_ms, sc.ready_ms);
    add('start-up time: treewatch / C reader <= 2', fixed(r), r !== null && r <= 2);
    // The reader's figure includes starting its process; without that, only
    // the walk that places the watches is left.
    const rw = ratio(st.ready_ms, sc.walk_ms);
    add("start-up time: treewatch / C reader's walk alone <= 2", fixed(rw), rw !== null && rw <= 2);
  }
  const it = get('idle', 'treewatch');
  const floor = get('idle', 'none');
  if (it && floor) {
    // Indistinguishable from zero: within 1 ms of processor time per second
    // of the harness process that watches nothing.
    const extra = it.cpu_ms - floor.cpu_ms;
    add(
      'idle CPU: treewatch minus the floor without a watcher',
      `${fixed(extra)} ms over ${it.window_ms / 1000} s`,
      extra <= it.window_ms / 1000,
    );
  }
  const kt = get('blocked', 'treewatch');
  const kp = get('blocked', 'parcel');
  const ka = get('blocked_all', 'treewatch');
  if (kt && kp) {
    // What the default mark's count of queued events holds, at the size per
    // event measured with every event queued.
    const mark_mib = ka ? (DEFAULT_HIGH_WATER_MARK * ka.bytes_per_modification) / 2 ** 20 : null;
    const r = ratio(kt.rss_added_mib, kp.rss_added_mib);
    const under_mark = mark_mib !== null && kt.rss_added_mib <= mark_mib;
    add(
      'blocked callback: memory added, treewatch / @parcel/watcher <= 2.5, or under the mark\'s worth',
      `${fixed(r)} (${fixed(kt.rss_added_mib, 1)} against ${fixed(kp.rss_added_mib, 1)} MiB; ` +
        `the mark's worth ${mark_mib === null ? 'not measured' : `${fixed(mark_mib, 1)} MiB`})`,
      r === null ? null : r <= 2.5 || under_mark,
    );
  }
  if (ka) {
    add('blocked callback: every event queued and delivered', `${ka.events} of ${ka.modifications}, ${ka.rescans} Rescans`,
      ka.events >= ka.modifications && ka.rescans === 0);
  }
  const ct = get('churn', 'treewatch');
  if (ct) {
    add(
      'churn: descriptors and threads left behind',
      `${ct.after.fds - ct.before.fds} descriptors, ${ct.after.threads - ct.before.threads} threads`,
      ct.after.fds === ct.before.fds && ct.after.threads === ct.before.threads,
    );
  }
  if (lines.length === 0) return '';
  return ['### targets', '', '| target | measured | verdict |', '|---|---|---|', ...lines].join('\n');
}

// ---- Main ---------------------------------------------------------------

async function main() {
  let options;
  try {
    options = parse_arguments(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`bench: ${error.message}\n${USAGE}`);
    process.exit(2);
  }
  if (options.cases.length > 0) await run_own_cases(options);
  if (options.api_cases.length > 0) {
    const r = spawnSync(process.execPath, [
      path.join(__dirname, 'api.js'), '--scale', String(options.scale), '--reps', String(options.reps),
      '--only', options.api_cases.join(','),
    ], { stdio: 'inherit' });
    if (r.status !== 0) process.exit(r.status ?? 1);
  }
}

async function run_own_cases(options) {
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'treewatch-bench-')));
  const cleanup = () => fs.rmSync(work, { recursive: true, force: true });
  process.on('SIGINT', () => {
    cleanup();
    process.exit(130);
  });

  const params = case_parameters(options.scale, work);
  const started = new Date();
  process.stderr.write(`bench: preparing trees under ${work}\n`);
  prepare_trees(params, options.cases);

  const raw = {};
  const summaries = {};
  const timeout_ms = Math.max(120000, 600000 * options.scale);
  for (const case_name of options.cases) {
    const impls = options.impls.filter((impl) => !(SKIP[impl] && SKIP[impl].has(case_name)));
    raw[case_name] = Object.fromEntries(impls.map((impl) => [impl, []]));
    for (let rep = 0; rep < options.reps; ++rep) {
      // Each repetition starts one implementation later, so that no one
      // always runs first on a cold cache.
      const order = impls.map((_, i) => impls[(i + rep) % impls.length]);
      for (const impl of order) {
        process.stderr.write(`bench: ${case_name} / ${impl} (repetition ${rep + 1} of ${options.reps})\n`);
        raw[case_name][impl].push(await run_worker(impl, case_name, params[case_name], timeout_ms));
      }
    }
    summaries[case_name] = {};
    for (const impl of impls) {
      // Figures come from the runs that finished; the ones that failed are
      // counted and named, never silently dropped.
      const runs = raw[case_name][impl];
      const good = runs.filter((r) => !r.failed);
      const failures = runs.filter((r) => r.failed).map((r) => r.failed);
      summaries[case_name][impl] =
        good.length === 0 ? { failed: failures[0] } : { ...SUMMARIES[case_name](good), failures };
    }
  }
  cleanup();

  const meta = {
    date: started.toISOString(),
    cores: os.cpus().length,
    cpu: os.cpus()[0] ? os.cpus()[0].model : 'unknown',
    kernel: `${os.type()} ${os.release()}`,
    node: process.version,
    scale: options.scale,
    reps: options.reps,
  };
  const report = [
    `## Benchmarks, ${meta.date.slice(0, 10)}`,
    '',
    `${meta.cores} cores (${meta.cpu}), ${meta.kernel}, Node.js ${meta.node}; ` +
      `scale ${meta.scale}, ${meta.reps} repetitions of every pair, interleaved. ` +
      'Latency percentiles pool all repetitions; other figures are medians over them.',
  ];
  for (const case_name of options.cases) {
    report.push('', markdown_table(case_name, params[case_name], summaries[case_name]));
  }
  const targets = target_lines(summaries);
  if (targets) report.push('', targets);
  process.stdout.write(`${report.join('\n')}\n`);

  const results_dir = path.join(__dirname, 'results');
  fs.mkdirSync(results_dir, { recursive: true });
  const file = path.join(results_dir, `${meta.date.replace(/[:.]/g, '-')}.json`);
  fs.writeFileSync(file, `${JSON.stringify({ meta, params, summaries, raw }, null, 1)}\n`);
  process.stdout.write(`\nRaw figures: ${file}\n`);
}

main();

'use strict';

// Two checkouts of treewatch side by side: builds each, then runs the same
// cases with each one's own bench/worker.js, interleaved (before, after,
// before, after, ...) so that the machine's drift hits both alike, and
// prints one markdown table of the medians over the repetitions.
//
//   node bench/compare.js --before DIR --after DIR [--reps N] [--scale N]
//                         [--no-build] [--big-dirs N] [--big-files N]
//
// The figures: latency p50 and the burst as `npm run bench` measures them,
// the start-up of 5,000 directories and of a large tree (100,000
// directories with 1,000,000 files unless told otherwise), and the memory
// per watched directory of both start-ups. The trees are made once, under
// the system's temporary directory, and removed at the end.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeTree } = require('./tree');
const { runWorker, median, percentile } = require('./figures');
const { caseParameters } = require('./run');

// Within this much worse, a figure counts as unchanged.
const kTolerance = 0.05;

const kUsage = `Usage: node bench/compare.js --before DIR --after DIR [options]

  --before DIR    the checkout to compare against (built unless --no-build)
  --after DIR     the checkout under test
  --reps N        repetitions of every case on each side (default 3, at least 3)
  --scale N       multiply the latency, burst and 5,000-directory sizes by N
  --big-dirs N    directories of the large start-up tree (default 100000)
  --big-files N   files of the large start-up tree (default 1000000);
                  --big-dirs 0 leaves the large start-up out
  --no-build      use the add-ons already built in each checkout
`;

function parseArguments(argv) {
  const options = { before: null, after: null, reps: 3, scale: 1, bigDirs: 100000, bigFiles: 1000000, build: true };
  const value = (i) => {
    if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  const count = (i, least) => {
    const n = Number(value(i));
    if (!Number.isInteger(n) || n < least) throw new Error(`${argv[i]} needs a whole number of at least ${least}`);
    return n;
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      process.stdout.write(kUsage);
      process.exit(0);
    } else if (arg === '--before' || arg === '--after') {
      options[arg.slice(2)] = path.resolve(value(i++));
    } else if (arg === '--reps') {
      // Fewer than three leave no median that one bad run cannot move.
      options.reps = count(i++, 3);
    } else if (arg === '--scale') {
      options.scale = Number(value(i++));
      if (!(options.scale > 0)) throw new Error('--scale needs a positive number');
    } else if (arg === '--big-dirs') {
      options.bigDirs = count(i++, 0);
    } else if (arg === '--big-files') {
      options.bigFiles = count(i++, 0);
    } else if (arg === '--no-build') {
      options.build = false;
    } else {
      throw new Error(`unknown argument ${arg}`);
    }
  }
  for (const side of ['before', 'after']) {
    if (options[side] === null) throw new Error(`--${side} is needed`);
    if (!fs.existsSync(path.join(options[side], 'bench', 'worker.js'))) {
      throw new Error(`--${side} ${options[side]}: no bench/worker.js there`);
    }
  }
  return options;
}

function runOrFail(command, args, cwd) {
  const r = spawnSync(command, args, {
    cwd,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, CMAKE_BUILD_PARALLEL_LEVEL: process.env.CMAKE_BUILD_PARALLEL_LEVEL || '4' },
  });
  if (r.status !== 0) throw new Error(`${command} ${args.join(' ')} in ${cwd} failed (${r.signal || `status ${r.status}`})`);
}

// The add-on as npm test builds it, without the C++ tests; npm ci first
// where the checkout has no node_modules yet.
function build(dir) {
  if (!fs.existsSync(path.join(dir, 'node_modules'))) runOrFail('npm', ['ci'], dir);
  runOrFail('npx', ['cmake-js', 'configure'], dir);
  runOrFail('npx', ['cmake-js', 'build'], dir);
}

// Each case: the worker's case, its parameters, and the figures one run
// gives (lower is better for all of them), with what makes a run not count.
function cases(options, work, trees) {
  // The sizes of `npm run bench`.
  const sizes = caseParameters(options.scale, work);
  const list = [
    {
      name: 'latency',
      worker: 'latency',
      params: sizes.latency,
      timeoutMs: 600000,
      figures: (r) => ({ 'latency p50 (ms)': percentile([...r.samples].sort((a, b) => a - b), 0.5) }),
      problems: (r) => (r.missed > 0 ? [`${r.missed} writes never reported`] : []),
    },
    {
      name: 'burst',
      worker: 'burst',
      params: sizes.burst,
      timeoutMs: 600000,
      // The writers' own time beside it: on a loaded machine the burst
      // follows them, and a slower writer is no slower watcher.
      figures: (r) => ({ 'burst: time to last event (ms)': r.time_to_last_ms, 'burst: the writers alone (ms)': r.writer_ms }),
      problems: (r) => [...(r.unreported > 0 ? [`${r.unreported} files never reported`] : []), ...(r.rescan ? ['a rescan'] : [])],
    },
  ];
  for (const tree of trees) {
    list.push({
      name: tree.name,
      worker: 'startup',
      params: { root: tree.root, probe_dir: tree.probeDir, timeout_ms: 300000 },
      timeoutMs: 900000,
      tree,
      figures: (r) => ({
        [`${tree.label}: watching (ms)`]: r.ready_ms,
        [`${tree.label}: first change reported (ms)`]: r.probe_ms,
        [`${tree.label}: memory per watched directory (KiB)`]: (r.rss_added_mib * 1024) / tree.dirs,
      }),
      problems: (r) => (r.probe_ms === null ? ['the change in the last directory was never reported'] : []),
    });
  }
  return list;
}

function makeTrees(options, work) {
  const trees = [];
  const add = (name, label, dirs, files) => {
    const root = path.join(work, name);
    process.stderr.write(`compare: making ${label} under ${root}\n`);
    const made = makeTree(root, dirs, files);
    trees.push({ name, label, root, dirs: made.length, probeDir: made[made.length - 1] });
  };
  const { dirs, files } = caseParameters(options.scale, work).startup;
  add('startup', `start-up of ${dirs.toLocaleString('en-US')} directories`, dirs, files);
  if (options.bigDirs > 0) {
    add(
      'startup_big',
      `start-up of ${options.bigDirs.toLocaleString('en-US')} directories, ${options.bigFiles.toLocaleString('en-US')} files`,
      options.bigDirs,
      options.bigFiles,
    );
  }
  // Writing back the new trees would otherwise slow whichever side runs first.
  spawnSync('sync', { stdio: 'ignore' });
  return trees;
}

const fixed = (x) => (x === null || x === undefined ? 'n/a' : x.toFixed(x >= 100 ? 0 : x >= 10 ? 1 : 3));

function table(rows) {
  const lines = [
    '| Figure (median of runs) | before | after | change | within 5% |',
    '|---|---:|---:|---:|:---:|',
  ];
  for (const { figure, before, after, runs } of rows) {
    const change = before && after !== null ? (after - before) / before : null;
    const verdict = change === null ? 'n/a' : change <= kTolerance ? 'yes' : 'NO';
    const changeText = change === null ? 'n/a' : `${change >= 0 ? '+' : ''}${(change * 100).toFixed(1)}%`;
    lines.push(`| ${figure} | ${fixed(before)} | ${fixed(after)} | ${changeText} | ${verdict} (${runs}) |`);
  }
  return lines.join('\n');
}

async function main() {
  let options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`compare: ${error.message}\n\n${kUsage}`);
    process.exit(2);
  }
  if (options.build) {
    for (const side of ['before', 'after']) {
      process.stderr.write(`compare: building ${options[side]}\n`);
      build(options[side]);
    }
  }
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tw-compare-')));
  // rm is several times faster than fs.rmSync over a million files.
  const remove = () => {
    if (spawnSync('rm', ['-rf', work], { stdio: 'ignore' }).status !== 0) fs.rmSync(work, { recursive: true, force: true });
  };
  process.once('SIGINT', () => {
    remove();
    process.exit(130);
  });
  try {
    const trees = makeTrees(options, work);
    const list = cases(options, work, trees);
    // figure -> { before: [], after: [] }; problems seen, by side; the
    // memory added, in MiB, by 'side tree'.
    const values = new Map();
    const memory = new Map();
    const problems = [];
    for (let rep = 0; rep < options.reps; ++rep) {
      for (const c of list) {
        for (const side of ['before', 'after']) {
          process.stderr.write(`compare: ${c.name}, ${side}, run ${rep + 1} of ${options.reps}\n`);
          const r = await runWorker(path.join(options[side], 'bench', 'worker.js'), 'treewatch', c.worker, c.params, c.timeoutMs);
          if (r.failed) {
            problems.push(`${side}, ${c.name}, run ${rep + 1}: ${r.failed}`);
            continue;
          }
          for (const p of [...c.problems(r), ...(r.errors || [])]) problems.push(`${side}, ${c.name}, run ${rep + 1}: ${p}`);
          if (c.tree) {
            const key = `${side} ${c.tree.name}`;
            memory.set(key, [...(memory.get(key) || []), r.rss_added_mib]);
          }
          for (const [figure, v] of Object.entries(c.figures(r))) {
            if (!values.has(figure)) values.set(figure, { before: [], after: [] });
            values.get(figure)[side].push(v);
          }
        }
      }
    }
    const rows = [...values].map(([figure, v]) => ({
      figure,
      before: median(v.before),
      after: median(v.after),
      runs: `${v.before.length}+${v.after.length}`,
    }));
    // What one more directory costs, free of what any watch costs at all:
    // the memory added by the large tree less that of the small one.
    if (trees.length === 2) {
      const [small, big] = trees;
      const slope = (side) => {
        const [a, b] = [small, big].map((t) => median(memory.get(`${side} ${t.name}`) || []));
        return a === null || b === null ? null : ((b - a) * 1024) / (big.dirs - small.dirs);
      };
      rows.push({
        figure: `memory per watched directory, ${big.dirs.toLocaleString('en-US')} less ${small.dirs.toLocaleString('en-US')} directories (KiB)`,
        before: slope('before'),
        after: slope('after'),
        runs: `${options.reps}+${options.reps}`,
      });
    }
    process.stdout.write(`Before: ${options.before}\nAfter: ${options.after}\n\n${table(rows)}\n`);
    if (problems.length > 0) process.stdout.write(`\nProblems seen:\n${problems.map((p) => `- ${p}`).join('\n')}\n`);
    process.exitCode = problems.length > 0 ? 1 : 0;
  } finally {
    remove();
  }
}

main().catch((error) => {
  process.stderr.write(`compare: ${error.stack || error}\n`);
  process.exit(1);
});

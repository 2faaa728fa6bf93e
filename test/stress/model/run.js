#!/usr/bin/env node
'use strict';

// The model-based random workload test of the watcher, from the command
// line. Each seed makes a tree, watches it, runs a seeded workload of
// structural operations from one or more writer processes (each on its own
// subtree), and checks every event against an exact model of the tree:
// nothing outside the root, nothing under a path that never existed, every
// change reported, and after the workload a probe of every directory and
// file of the final tree. A failing seed is printed with its replay command.
//
//   node test/stress/model/run.js --seed 1234 --writers 3 --ops 80
//   node test/stress/model/run.js --seeds 2000 [--first 1] [--parallel 8]
//
// --writers N    writer processes at once (default 1)
// --ops N        operations per writer (default 80)
// --parallel N   seeds run at once, each with its own watch and directory
//                (default: twice the available cores)
// --repeat N     run every seed N times (timing differs between runs)
// --json         print the summary as one JSON line instead of text
// --debug-drop F, --debug-inject outside|ghost|remove
//                hide a fraction F of the events from the checks, or add a
//                false event, to see that the checks fail

const os = require('node:os');
const { spawn } = require('node:child_process');
const { replayCommand } = require('./harness');

// One seed in a process of its own, so that a crash of the watcher is
// that seed's failure and the other seeds go on.
function runInChild(seed, opts) {
  const args = [__filename, '--child', '--seed', String(seed), '--writers', String(opts.writers), '--ops', String(opts.ops)];
  if (opts.debug.drop) args.push('--debug-drop', String(opts.debug.drop));
  if (opts.debug.inject) args.push('--debug-inject', opts.debug.inject);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const line = out.split('\n').find((l) => l.startsWith('{'));
      if (line && status !== null) return resolve(JSON.parse(line));
      const replay = replayCommand({ seed, writers: opts.writers, ops: opts.ops });
      const how = signal ? `killed by ${signal}` : `ended with status ${status}`;
      const tail = err.split('\n').slice(-12).join('\n');
      return resolve({
        seed, checks: ['crash'], first: `crash: the run's process was ${how}`, replay,
        text: `seed ${seed}: FAILED crash: the run's process was ${how}\n  replay: ${replay}\n  ${tail}`,
      });
    });
  });
}

// --child: one seed in this process; one JSON line with the outcome.
async function runHere(opts) {
  const { runSeed, describe, headline } = require('./harness');
  const result = await runSeed({ seed: opts.seed, writers: opts.writers, ops: opts.ops, debug: opts.debug });
  const failed = result.failures.length > 0;
  process.stdout.write(`${JSON.stringify({
    seed: opts.seed,
    checks: [...new Set(result.failures.map((f) => f.check))],
    first: headline(result),
    replay: replayCommand(result),
    text: failed ? describe(result) : '',
  })}\n`);
}

function parseArgs(argv) {
  const opts = { writers: 1, ops: 80, parallel: 2 * os.availableParallelism(), repeat: 1, first: 1, json: false, debug: {} };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      i += 1;
      if (i >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[i];
    };
    const number = () => {
      const n = Number(value());
      if (!Number.isFinite(n) || n < 0) throw new Error(`${arg} needs a number`);
      return n;
    };
    switch (arg) {
      case '--seed': opts.seed = number(); break;
      case '--seeds': opts.seeds = number(); break;
      case '--first': opts.first = number(); break;
      case '--writers': opts.writers = Math.max(1, number()); break;
      case '--ops': opts.ops = number(); break;
      case '--parallel': opts.parallel = Math.max(1, number()); break;
      case '--repeat': opts.repeat = Math.max(1, number()); break;
      case '--json': opts.json = true; break;
      case '--child': opts.child = true; break;
      case '--debug-drop': opts.debug.drop = number(); break;
      case '--debug-inject': opts.debug.inject = value(); break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(2);
  }
  if (opts.child) return runHere(opts);
  const seeds = [];
  if (opts.seed !== undefined) seeds.push(opts.seed);
  else for (let s = 0; s < (opts.seeds ?? 20); s += 1) seeds.push(opts.first + s);
  const queue = seeds.flatMap((seed) => Array(opts.repeat).fill(seed));

  const started = Date.now();
  const failed = [];
  const byCheck = {};
  let ran = 0;
  const worker = async () => {
    while (queue.length > 0) {
      const seed = queue.shift();
      const outcome = await runInChild(seed, opts);
      ran += 1;
      if (outcome.checks.length === 0) continue;
      for (const c of outcome.checks) byCheck[c] = (byCheck[c] || 0) + 1;
      failed.push(outcome);
      if (!opts.json) process.stdout.write(`${outcome.text}\n\n`);
    }
  };
  await Promise.all(Array.from({ length: Math.min(opts.parallel, queue.length) }, worker));

  const summary = {
    runs: ran, seeds: seeds.length, failedRuns: failed.length, writers: opts.writers, ops: opts.ops,
    seconds: (Date.now() - started) / 1000, byCheck, failed,
  };
  if (opts.json) {
    process.stdout.write(`${JSON.stringify(summary)}\n`);
  } else {
    process.stdout.write(`runs: ${ran} (${seeds.length} seeds x ${opts.repeat}), writers ${opts.writers}, ops ${opts.ops}, `
      + `${summary.seconds.toFixed(1)} s\nfailed runs: ${failed.length}\n`);
    if (failed.length > 0) {
      process.stdout.write(`seeds failed by check: ${JSON.stringify(byCheck)}\n`);
      for (const f of failed) process.stdout.write(`  ${f.replay}   # ${f.first}\n`);
    }
  }
  process.exitCode = failed.length > 0 ? 1 : 0;
  return undefined;
}

main();

#!/usr/bin/env node
'use strict';

// The model-based random workload test of the watcher, from the command
// line. Each seed makes a tree, watches it, runs a seeded workload of
// structural operations from one or more writer processes (each on its own
// subtree), and checks every event against an exact model of the tree:
// nothing outside the root, nothing under a path that never existed, every
// change reported, and after the workload a probe of every directory and
// file of the final tree. Seeds run in child processes, a few to each, so
// that a crash is one seed's failure. A failing seed is printed with the
// command that replays it; the operations are the same on every replay,
// their timing is not, so --repeat helps with a rare one.
//
//   node test/stress/model/run.js --seed 1234 --writers 3 --ops 80
//   node test/stress/model/run.js --seeds 2000 [--first 1] [--parallel 8]
//
// --writers N    writer processes at once (default 1)
// --ops N        operations per writer (default 80)
// --parallel N   seeds run at once, each with its own watch and directory
//                (default: twice the available cores)
// --pace MS      a pause after every operation (default 0: full speed), to
//                tell a race from a fault that shows at any speed
// --repeat N     run every seed N times
// --without A,B  draw no sequence of the families named (the keys of
//                WEIGHTS in generator.js); a seed replays only with the
//                same list, which its replay command carries. Without it,
//                every family is drawn: this is how to run the families
//                that test/stress/model.test.js leaves out, e.g.
//                node test/stress/model/run.js --writers 3 --seeds 500 --parallel 4
// --json         print the summary as one JSON line instead of text
// --debug-drop F, --debug-inject outside|ghost|remove
//                hide every event of a fraction F of the paths from the
//                checks, or add a false event, to see that the checks fail

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { replayCommand } = require('./harness');
const { weightsWithout } = require('./generator');

// A batch of seeds in a process of its own, one after the other: a crash
// of the watcher is the failure of the seed in progress, and the seeds of
// the batch not yet started are handed back. Resolves with
// { outcomes, left }.
function runBatch(seeds, opts) {
  // The batch's directories go into one of its own, removed here, so that
  // a crashed run leaves nothing behind.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-model-batch-'));
  const args = [__filename, '--child', '--batch', seeds.join(','), '--tmp', tmp,
    '--writers', String(opts.writers), '--ops', String(opts.ops)];
  if (opts.pace) args.push('--pace', String(opts.pace));
  if (opts.without.length > 0) args.push('--without', opts.without.join(','));
  if (opts.debug.drop) args.push('--debug-drop', String(opts.debug.drop));
  if (opts.debug.inject) args.push('--debug-inject', opts.debug.inject);
  return new Promise((resolve) => {
    const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const outcomes = [];
    let started = 0;
    let inProgress = null;
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      out += d;
      const lines = out.split('\n');
      out = lines.pop();
      for (const line of lines) {
        if (!line.startsWith('{')) continue;
        const msg = JSON.parse(line);
        if (msg.start !== undefined) {
          started += 1;
          inProgress = msg.start;
          err = '';
        } else {
          outcomes.push(msg);
          inProgress = null;
        }
      }
    });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000 * seeds.length);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      fs.rmSync(tmp, { recursive: true, force: true });
      if (inProgress !== null || (status !== 0 && outcomes.length < seeds.length)) {
        const seed = inProgress ?? seeds[started];
        const replay = replayCommand({ seed, writers: opts.writers, ops: opts.ops, pace: opts.pace, without: opts.without });
        const how = signal ? `killed by ${signal}` : `ended with status ${status}`;
        const tail = err.trim().split('\n').slice(-12).map((l) => `    ${l}`).join('\n');
        outcomes.push({
          seed, checks: ['crash'], first: `crash: the run's process was ${how}`, replay,
          text: `seed ${seed} (${opts.writers} writer${opts.writers === 1 ? '' : 's'}, ${opts.ops} ops): FAILED crash: the run's process was ${how}\n`
            + `  replay: ${replay}${tail ? `\n${tail}` : ''}`,
        });
        started = Math.max(started, outcomes.length);
      }
      resolve({ outcomes, left: seeds.slice(started) });
    });
  });
}

// --child: the seeds of --batch in this process; a JSON line as each
// starts and one with its outcome.
async function runHere(opts) {
  const { runSeed, describe, headline } = require('./harness');
  for (const seed of opts.batch) {
    process.stdout.write(`${JSON.stringify({ start: seed })}\n`);
    const result = await runSeed({
      seed, writers: opts.writers, ops: opts.ops, pace: opts.pace, without: opts.without, tmp: opts.tmp, debug: opts.debug,
    });
    const failed = result.failures.length > 0;
    process.stdout.write(`${JSON.stringify({
      seed,
      checks: [...new Set(result.failures.map((f) => f.check))],
      first: headline(result),
      replay: replayCommand(result),
      text: failed ? describe(result) : '',
    })}\n`);
  }
}

function parseArgs(argv) {
  const opts = { writers: 1, ops: 80, parallel: 2 * os.availableParallelism(), repeat: 1, first: 1, json: false, without: [], debug: {} };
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
      case '--pace': opts.pace = number(); break;
      case '--parallel': opts.parallel = Math.max(1, number()); break;
      case '--repeat': opts.repeat = Math.max(1, number()); break;
      case '--without': opts.without = value().split(',').filter(Boolean); break;
      case '--json': opts.json = true; break;
      case '--child': opts.child = true; break;
      case '--tmp': opts.tmp = value(); break;
      case '--batch': opts.batch = value().split(',').map(Number); break;
      case '--debug-drop': opts.debug.drop = number(); break;
      case '--debug-inject': opts.debug.inject = value(); break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  weightsWithout(opts.without);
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
  // Each worker takes a share of what is left, at most a few seeds, so
  // that the load stays spread until the end.
  const worker = async () => {
    while (queue.length > 0) {
      const take = Math.max(1, Math.min(8, Math.floor(queue.length / opts.parallel)));
      const { outcomes, left } = await runBatch(queue.splice(0, take), opts);
      queue.unshift(...left);
      for (const outcome of outcomes) {
        ran += 1;
        if (outcome.checks.length === 0) continue;
        for (const c of outcome.checks) byCheck[c] = (byCheck[c] || 0) + 1;
        failed.push(outcome);
        if (!opts.json) process.stdout.write(`${outcome.text}\n\n`);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(opts.parallel, queue.length) }, worker));

  const summary = {
    runs: ran, seeds: seeds.length, failedRuns: failed.length, writers: opts.writers, ops: opts.ops, without: opts.without,
    seconds: (Date.now() - started) / 1000, byCheck, failed,
  };
  if (opts.json) {
    process.stdout.write(`${JSON.stringify(summary)}\n`);
  } else {
    process.stdout.write(`runs: ${ran} (${seeds.length} seeds x ${opts.repeat}), writers ${opts.writers}, ops ${opts.ops}, `
      + `${opts.without.length > 0 ? `without ${opts.without.join(',')}, ` : ''}${summary.seconds.toFixed(1)} s\nfailed runs: ${failed.length}\n`);
    if (failed.length > 0) {
      process.stdout.write(`seeds failed by check: ${JSON.stringify(byCheck)}\n`);
      for (const f of failed) process.stdout.write(`  ${f.replay}   # ${f.first}\n`);
    }
  }
  process.exitCode = failed.length > 0 ? 1 : 0;
  return undefined;
}

main();

'use strict';

// One model run: a seeded tree in place, a watch on its root, the writers'
// workload, a wait for the watcher to settle, a probe of every directory
// and file of the final tree, and the checks.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { watch, unwatch } = require('../../../index.js');
const { makeRandom, subSeed } = require('./prng');
const { Tree } = require('./tree');
const { Generator } = require('./generator');
const { perform } = require('./fs_ops');
const { appearances, check, probeTargets, ProbeTracker, isInside, ancestors } = require('./checker');

const WRITER = path.join(__dirname, 'writer.js');
const now = () => process.hrtime.bigint();

// Resolves once check() is true, polling; false after the deadline. The
// deadline bounds a failure, it asserts nothing about time.
function waitFor(checkFn, deadlineMs) {
  const end = Date.now() + deadlineMs;
  return new Promise((resolve) => {
    const poll = () => {
      if (checkFn()) return resolve(true);
      if (Date.now() > end) return resolve(false);
      return setTimeout(poll, 5);
    };
    poll();
  });
}

// A condition for waitFor: no new event for quietMs. Events queued while
// the JavaScript thread was busy are delivered after the timers of that
// turn, so quiet counts only after a few polls in a row saw no new event.
function quietFor(count, quietMs) {
  let seen = count();
  let since = Date.now();
  let polls = 0;
  return () => {
    const n = count();
    if (n !== seen) {
      seen = n;
      since = Date.now();
      polls = 0;
      return false;
    }
    polls += 1;
    return polls >= 3 && Date.now() - since >= quietMs;
  };
}

// A number in [0, 1) fixed by the path: --debug-drop hides every event of
// the paths below the fraction, the same ones in every run of a seed.
function dropped(p) {
  let h = 0x811c9dc5;
  for (let i = 0; i < p.length; i += 1) h = Math.imul(h ^ p.charCodeAt(i), 0x01000193) >>> 0;
  return h / 4294967296;
}

function replayCommand({ seed, writers, ops, pace, without = [] }) {
  return `node test/stress/model/run.js --seed ${seed} --writers ${writers} --ops ${ops}${pace ? ` --pace ${pace}` : ''}${
    without.length > 0 ? ` --without ${without.join(',')}` : ''}`;
}

// Runs the writers' operation lists in child processes, all released at
// once; resolves with each writer's report.
function runWriters(base, lists, pace, deadlineMs) {
  return new Promise((resolve, reject) => {
    const states = [];
    for (const [k, ops] of lists.entries()) {
      const file = path.join(base, `ops-${k}.json`);
      fs.writeFileSync(file, JSON.stringify(ops));
      const child = spawn(process.execPath, [WRITER, file, String(pace)], { stdio: ['pipe', 'pipe', 'pipe'] });
      const state = { child, out: '', err: '', ready: false, exited: null };
      child.stdout.setEncoding('utf8');
      child.stderr.setEncoding('utf8');
      child.stdout.on('data', (d) => {
        state.out += d;
        if (!state.ready && state.out.startsWith('ready\n')) {
          state.ready = true;
          if (states.every((s) => s.ready)) for (const s of states) s.child.stdin.end('go\n');
        }
      });
      child.stderr.on('data', (d) => { state.err += d; });
      child.on('error', reject);
      child.on('close', (status) => {
        state.exited = status;
        if (states.every((s) => s.exited !== null)) {
          clearTimeout(timer);
          try {
            resolve(states.map((s) => {
              const line = s.out.split('\n').find((l) => l.startsWith('{'));
              if (!line) throw new Error(`writer ended with status ${s.exited} and no report: ${s.err}`);
              return JSON.parse(line);
            }));
          } catch (error) {
            reject(error);
          }
        }
      });
      states.push(state);
    }
    const timer = setTimeout(() => {
      for (const s of states) s.child.kill('SIGKILL');
      reject(new Error('writers did not finish'));
    }, deadlineMs);
  });
}

// The real tree below dir, as [path, type] pairs, parents first.
function realTree(dir, out = []) {
  const st = fs.lstatSync(dir);
  const type = st.isDirectory() ? 'dir' : st.isSymbolicLink() ? 'link' : 'file';
  out.push([dir, type]);
  if (type === 'dir') for (const name of fs.readdirSync(dir).sort()) realTree(path.join(dir, name), out);
  return out;
}

// options: seed, writers, ops (per writer), without (names of sequence
// families not drawn), tmp (where its directory is made), pace (a pause
// after each operation, in milliseconds; 0 for full speed), quietMs and settleCapMs (the
// settling after the workload and after the probe), probeDeadlineMs, and
// debug: { drop: the fraction of paths whose events are hidden from the checks,
// inject: 'outside' | 'ghost' | 'remove', a false event added }.
async function runSeed(options) {
  const {
    seed, writers = 1, ops = 80, pace = 0, without = [], tmp = os.tmpdir(), quietMs = 200, settleCapMs = 5000, probeDeadlineMs = 5000, debug = {},
  } = options;
  const base = fs.realpathSync(fs.mkdtempSync(path.join(tmp, 'tw-model-')));
  const root = path.join(base, 'root');
  const result = { seed, writers, ops, pace, without, base, root, failures: [], steps: [], events: [], go: 0n };
  let handle = null;
  try {
    const tree = new Tree(base);
    const setup = (op) => {
      tree.apply(op);
      perform(op);
    };
    setup({ op: 'mkdir', a: root });
    setup({ op: 'mkdir', a: path.join(base, 'out') });
    const areas = writers === 1 ? [root] : [...Array(writers).keys()].map((k) => path.join(root, `w${k}`));
    const gens = areas.map((area, k) => {
      const outside = path.join(base, 'out', `w${k}`);
      if (area !== root) setup({ op: 'mkdir', a: area });
      setup({ op: 'mkdir', a: outside });
      return new Generator(makeRandom(subSeed(seed, k)), tree, area, outside, without);
    });
    for (const g of gens) for (const step of g.initial()) perform(step.op);
    const { existed, types, appeared } = appearances();
    for (const [p, n] of tree.walk(root)) appeared(p, n.type);
    const lists = gens.map((g) => g.workload(ops));
    for (const list of lists) {
      for (const step of list) {
        for (const e of step.effects) if (e.change === 'appear' && isInside(root, e.path)) appeared(e.path, e.type);
      }
    }

    const events = result.events;
    const errors = [];
    let phase = 'work';
    let delivered = 0;
    const seen = new Set();
    let tracker = null;
    handle = watch(root, (error, json) => {
      const recv = now();
      delivered += 1;
      if (error) {
        errors.push(`${error.code}: ${error.message}`);
        return;
      }
      const ev = JSON.parse(json);
      if (debug.drop && dropped(ev.paths[0]) < debug.drop) return;
      for (const p of ev.paths) seen.add(p);
      events.push({ recv, ev, phase });
      if (tracker) tracker.see(recv, ev);
    });

    const reports = await runWriters(base, lists.map((l) => l.map((s) => s.op)), pace, 60000);
    const changes = new Map();
    result.go = reports.reduce((m, r) => (r.times.length && BigInt(r.times[0]) < m ? BigInt(r.times[0]) : m), now());
    for (const [k, list] of lists.entries()) {
      const { times, failure } = reports[k];
      if (failure) throw new Error(`writer ${k} failed at operation ${failure.index}: ${failure.message}`);
      for (const [i, step] of list.entries()) {
        const time = BigInt(times[i]);
        result.steps.push({ ...step, writer: k, index: i, time });
        for (const e of step.effects) {
          if (isInside(root, e.path)) changes.set(e.path, { time, change: e.change, writer: k, index: i });
        }
      }
    }
    result.steps.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));

    if (debug.inject) {
      const fake = {
        outside: path.join(base, 'out', 'injected'),
        ghost: path.join(root, 'never', 'existed'),
        remove: tree.walk(root).slice(1).map(([p]) => p).pop() ?? root,
      }[debug.inject];
      const type = debug.inject === 'remove' ? { remove: { kind: 'file' } } : { create: { kind: 'file' } };
      events.push({ recv: now(), ev: { type, paths: [fake], attrs: {} }, phase, injected: true });
    }

    // Settled: the watcher has reported a file made in the root after the
    // workload, which it read from the kernel after everything before, and
    // then nothing for quietMs; or the cap.
    const settled = path.join(root, '.settled');
    changes.set(settled, { time: now(), change: 'appear', writer: -1, index: 0 });
    appeared(settled, 'file');
    tree.apply({ op: 'write', a: settled });
    fs.writeFileSync(settled, '');
    await waitFor(() => seen.has(settled), settleCapMs);
    await waitFor(quietFor(() => delivered, quietMs), settleCapMs);

    const real = realTree(root);
    const modelled = tree.walk(root).map(([p, n]) => [p, n.type]).sort((a, b) => (a[0] < b[0] ? -1 : 1));
    const realSorted = [...real].sort((a, b) => (a[0] < b[0] ? -1 : 1));
    if (JSON.stringify(realSorted) !== JSON.stringify(modelled)) {
      throw new Error(`the model differs from the real tree:\nmodel ${JSON.stringify(modelled)}\nreal  ${JSON.stringify(realSorted)}`);
    }
    const final = new Map(modelled);

    // The probe: a new file in every directory, a byte more in every file.
    const targets = probeTargets(final);
    for (const t of targets) if (t.what === 'new file') appeared(t.path, 'file');
    const start = now();
    tracker = new ProbeTracker(root, targets, start);
    phase = 'probe';
    for (const t of targets) fs.appendFileSync(t.path, 'p');
    result.probeStart = start;
    // Until every probe is reported, or the watcher has reported a file
    // made after the probes and gone quiet: what it has not reported by
    // then it will not report.
    const probed = path.join(root, '.probed');
    appeared(probed, 'file');
    fs.writeFileSync(probed, '');
    const quiet = quietFor(() => delivered, quietMs);
    await waitFor(() => tracker.done || (seen.has(probed) && quiet()), probeDeadlineMs);

    unwatch(handle, root);
    handle = null;
    result.failures = check({ root, existed, types, changes, final, events, probe: { start, targets } });
    for (const message of errors) result.failures.push({ check: 'callback-error', message });
  } catch (error) {
    result.failures.push({ check: 'harness', message: error.stack });
  } finally {
    if (handle) unwatch(handle, root);
    fs.rmSync(base, { recursive: true, force: true });
  }
  return result;
}

// A readable account of a failed run: the replay command, the checks that
// failed, and for the first few failures the operations and events about
// that path and the directories above it.
function describe(result, { maxFailures = 3, maxLines = 14 } = {}) {
  const { CHECKS } = require('./checker');
  const { root, base } = result;
  const short = (p) => (p ? p.replace(`${base}/root`, 'R').replace(`${base}/out`, 'O') : p);
  const ms = (t) => `+${(Number(t - result.go) / 1e6).toFixed(3)}ms`;
  const counts = {};
  for (const f of result.failures) counts[f.check] = (counts[f.check] || 0) + 1;
  const lines = [
    `seed ${result.seed} (${result.writers} writer${result.writers === 1 ? '' : 's'}, ${result.ops} ops): FAILED ${
      Object.entries(counts).map(([c, n]) => `${c} x${n}`).join(', ')}`,
    `  replay: ${replayCommand(result)}`,
  ];
  const related = (p, q) => q && (q === p || isInside(q, p) || isInside(p, q));
  for (const f of result.failures.slice(0, maxFailures)) {
    lines.push(`  ${CHECKS[f.check] || f.check}: ${short(f.path) || ''}${f.what ? ` (${f.what})` : ''}${
      f.change ? ` (last change: ${f.change} at ${ms(f.time)})` : ''}`);
    if (f.message) lines.push(...f.message.split('\n').slice(0, maxLines).map((l) => `    ${short(l)}`));
    if (!f.path) continue;
    // The operations about the path, with the rest of their sequences.
    const sequences = new Set(result.steps.filter((s) => related(f.path, s.op.a) || related(f.path, s.op.b))
      .map((s) => `${s.writer}/${s.sequence}`));
    const ops = result.steps.filter((s) => sequences.has(`${s.writer}/${s.sequence}`));
    lines.push(`    sequences of operations on it, above or below it (${ops.length} operations):`);
    for (const s of ops.slice(-maxLines)) {
      const o = s.op;
      lines.push(`      ${ms(s.time)} w${s.writer} #${s.index} [${s.sequence}] ${o.op} ${short(o.a)}${o.b ? ` ${short(o.b)}` : ''}`);
    }
    const evs = result.events.map((e, i) => ({ ...e, i }))
      .filter((e) => e.ev.paths.some((p) => p === f.path || ancestors(root, f.path).includes(p)));
    lines.push(`    events naming it or a directory above it (${evs.length}):`);
    for (const e of evs.slice(-maxLines)) {
      lines.push(`      ${ms(e.recv)} ${e.phase} #${e.i} ${JSON.stringify(e.ev.type)} ${e.ev.paths.map(short).join(' ')}${
        e.ev.attrs.flag ? ` ${e.ev.attrs.flag}` : ''}`);
    }
  }
  if (result.failures.length > maxFailures) lines.push(`  ... and ${result.failures.length - maxFailures} more`);
  return lines.join('\n');
}

// The first failure in one line.
function headline(result) {
  const f = result.failures[0];
  if (!f) return '';
  const short = (p) => p.replace(`${result.base}/root`, 'R').replace(`${result.base}/out`, 'O');
  return `${f.check} ${short(f.path ?? (f.message || '').split('\n')[0])}${f.what ? ` (${f.what})` : ''}`;
}

module.exports = { runSeed, describe, headline, replayCommand };

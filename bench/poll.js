'use strict';

// Polling a FUSE mount: the processor time it costs, beside chokidar's
// usePolling on the same tree, how soon a change made behind the mount is
// reported, and whether a polled mount slows what inotify reports in the
// local part of the same tree.
//
//   node bench/poll.js [--seconds N] [--dirs N] [--files-per-dir N]
//
// Needs root, /dev/fuse and bindfs; prints why it is skipped otherwise.

const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..');

function parse(argv) {
  const o = { seconds: 30, dirs: 2000, files: 10 };
  for (let i = 0; i < argv.length; i += 2) {
    const v = Number(argv[i + 1]);
    if (!(v > 0)) throw new Error(`${argv[i]} needs a positive number`);
    if (argv[i] === '--seconds') o.seconds = v;
    else if (argv[i] === '--dirs') o.dirs = v;
    else if (argv[i] === '--files-per-dir') o.files = v;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return o;
}

function skipReason() {
  if (process.platform !== 'linux') return 'FUSE mounts are a Linux case';
  if (process.getuid() !== 0) return 'mounting bindfs needs root';
  if (!fs.existsSync('/dev/fuse')) return 'no /dev/fuse';
  if (spawnSync('bindfs', ['--version']).error) return 'bindfs is not installed';
  return null;
}

function makeTree(root, dirs, files) {
  for (let d = 0; d < dirs; d += 1) {
    const dir = path.join(root, `g${Math.floor(d / 100)}`, `d${d}`);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < files; f += 1) fs.writeFileSync(path.join(dir, `f${f}`), '');
  }
}

// Runs a child that watches target, idles for seconds, then writes behind
// the mount a few times and measures each change's delay; it prints its
// processor share over the idle part and the delays as JSON.
const kChild = `
const [impl, target, store, seconds] = process.argv.slice(1);
const fs = require('node:fs');
const path = require('node:path');
let waiting = null;
const seen = (p) => { if (waiting && p === waiting.path) { const w = waiting; waiting = null; w.resolve(); } };
async function start() {
  if (impl === 'chokidar') {
    const chokidar = require(path.join(process.env.REPO, 'node_modules', 'chokidar'));
    const w = chokidar.watch(target, { usePolling: true, ignoreInitial: true });
    w.on('all', (_kind, p) => seen(p));
    await new Promise((resolve) => w.on('ready', resolve));
    return () => w.close();
  }
  const tw = require(process.env.REPO);
  const h = tw.watch(target, (e, j) => { if (j) seen(JSON.parse(j).paths[0]); }, { pollNotice: false });
  return () => tw.unwatch(h, target);
}
(async () => {
  const stop = await start();
  const u0 = process.cpuUsage(); const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const u = process.cpuUsage(u0); const wall = Number(process.hrtime.bigint() - t0) / 1e6;
  const delays = [];
  for (let i = 0; i < 5; i += 1) {
    const name = 'probe' + i;
    const p = new Promise((resolve) => { waiting = { path: path.join(target, name), resolve }; });
    const began = process.hrtime.bigint();
    fs.writeFileSync(path.join(store, name), 'x');
    await Promise.race([p, new Promise((r) => setTimeout(r, 20000))]);
    delays.push(waiting === null ? Number(process.hrtime.bigint() - began) / 1e6 : null);
    waiting = null;
  }
  await stop();
  console.log(JSON.stringify({ cpu: (u.user + u.system) / 1000 / wall * 100, delays }));
  process.exit(0);
})();
`;

// Write-then-wait latency in the local part of a tree, in microseconds.
const kLatency = `
const [dir, count] = process.argv.slice(1);
const tw = require(process.env.REPO);
const fs = require('node:fs');
const path = require('node:path');
let waiting = null;
const h = tw.watch(dir, (e, j) => { if (j && waiting && JSON.parse(j).paths[0] === waiting.path) { const w = waiting; waiting = null; w.resolve(); } }, { pollNotice: false });
(async () => {
  const samples = [];
  for (let i = 0; i < Number(count); i += 1) {
    // Spaced at random, so no design wins by staying awake.
    await new Promise((r) => setTimeout(r, 1 + Math.random() * 4));
    const p = path.join(dir, 'l' + i);
    const done = new Promise((resolve) => { waiting = { path: p, resolve }; });
    const began = process.hrtime.bigint();
    fs.writeFileSync(p, 'x');
    await done;
    samples.push(Number(process.hrtime.bigint() - began) / 1000);
  }
  tw.unwatch(h, dir);
  samples.sort((a, b) => a - b);
  console.log(JSON.stringify({ p50: samples[Math.floor(samples.length / 2)], p90: samples[Math.floor(samples.length * 0.9)] }));
})();
`;

function child(source, args, timeoutMs) {
  const r = spawnSync(process.execPath, ['-e', source, ...args], {
    env: { ...process.env, REPO: repo }, encoding: 'utf8', timeout: timeoutMs,
  });
  if (r.status !== 0) throw new Error(`child failed (${r.status} ${r.signal}): ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function median(values) {
  const v = values.filter((x) => x !== null).sort((a, b) => a - b);
  return v.length === 0 ? null : v[Math.floor(v.length / 2)];
}

function main() {
  const o = parse(process.argv.slice(2));
  const why = skipReason();
  if (why !== null) {
    console.log(`poll: skipped: ${why}`);
    return;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-poll-'));
  const store = path.join(work, 'store');
  const local = path.join(work, 'local');
  const mount = path.join(local, 'share');
  const plain = path.join(work, 'plain');
  const mounted = [];
  try {
    makeTree(store, o.dirs, o.files);
    fs.mkdirSync(mount, { recursive: true });
    fs.mkdirSync(plain);
    execFileSync('bindfs', [store, mount]);
    mounted.push(mount);
    const budget = (o.seconds + 120) * 1000;
    const rows = [];
    for (const impl of ['treewatch', 'chokidar']) {
      const r = child(kChild, [impl, mount, store, String(o.seconds)], budget);
      rows.push([impl, r.cpu.toFixed(2), median(r.delays)?.toFixed(0) ?? 'lost', r.delays.filter((d) => d === null).length]);
    }
    console.log(`\n### poll: a FUSE mount of ${o.dirs} directories and ${o.dirs * o.files} files, ${o.seconds} s idle, then 5 changes behind it\n`);
    console.log('| implementation | CPU, % of one core | delay of a change behind the mount, median (ms) | changes never reported |');
    console.log('|---|---:|---:|---:|');
    for (const r of rows) console.log(`| ${r.join(' | ')} |`);
    const withMount = child(kLatency, [local, '300'], 120000);
    const without = child(kLatency, [plain, '300'], 120000);
    console.log('\n### poll: latency of local writes, in a tree that holds the polled mount and in one that does not (µs)\n');
    console.log('| tree | p50 | p90 |');
    console.log('|---|---:|---:|');
    console.log(`| with the polled mount | ${withMount.p50.toFixed(0)} | ${withMount.p90.toFixed(0)} |`);
    console.log(`| without | ${without.p50.toFixed(0)} | ${without.p90.toFixed(0)} |`);
  } finally {
    for (const m of mounted) spawnSync('fusermount', ['-u', '-z', m]);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();

'use strict';

// What one more watch costs: N watches of distinct small trees made at once,
// the time per watch call and the resident memory each adds, then the time
// per unwatch and what is left behind once all are gone.
//
//   node --expose-gc bench/watches.js [N]   (default 100)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeTree, openDescriptors, threadCount, residentKib } = require('./tree');
const treewatch = require(path.join(__dirname, '..'));

const count = Number(process.argv[2] || 100);

async function settle() {
  if (global.gc) global.gc();
  await new Promise((resolve) => setTimeout(resolve, 200));
  if (global.gc) global.gc();
}

async function until(check, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (!check()) {
    if (Date.now() > end) return false;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return true;
}

async function main() {
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'treewatch-watches-')));
  try {
    const roots = [];
    for (let i = 0; i < count; ++i) {
      roots.push(path.join(work, `t${i}`));
      makeTree(roots[i], 4, 8);
    }
    await settle();
    const before = { fds: openDescriptors(), threads: threadCount(), rss: residentKib(process.pid) };
    const seen = new Set();
    const t0 = process.hrtime.bigint();
    const handles = roots.map((root, i) => treewatch.watch(root, (error) => {
      if (!error) seen.add(i);
    }));
    const t1 = process.hrtime.bigint();
    roots.forEach((root, i) => fs.writeFileSync(path.join(root, `new${i}`), 'x'));
    const reported = await until(() => seen.size === count, 30000);
    await settle();
    const live = { fds: openDescriptors(), threads: threadCount(), rss: residentKib(process.pid) };
    const t2 = process.hrtime.bigint();
    handles.forEach((handle, i) => treewatch.unwatch(handle, roots[i]));
    const t3 = process.hrtime.bigint();
    await until(() => {
      if (global.gc) global.gc();
      return threadCount() <= before.threads && openDescriptors() <= before.fds;
    }, 30000);
    await settle();
    const after = { fds: openDescriptors(), threads: threadCount(), rss: residentKib(process.pid) };
    const result = {
      watches: count,
      all_reported: reported,
      watch_ms_each: Number(t1 - t0) / 1e6 / count,
      unwatch_ms_each: Number(t3 - t2) / 1e6 / count,
      rss_kib_each: (live.rss - before.rss) / count,
      descriptors_each: (live.fds - before.fds) / count,
      threads_each: (live.threads - before.threads) / count,
      left_behind: { fds: after.fds - before.fds, threads: after.threads - before.threads },
    };
    process.stdout.write(`${JSON.stringify(result)}\n`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();

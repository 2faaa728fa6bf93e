'use strict';

// Watch handles must give back everything they took: after thousands of
// watch and unwatch cycles, and after thousands of handles unwatched a
// batch at a time, then dropped and collected, the process's open
// descriptors and threads are back at their level before, and its resident
// memory is close to it. (A handle dropped while it watches keeps its
// watch, so only an unwatch gives anything back.)

const test = require('node:test');
const assert = require('node:assert');

const { tempDir, runChild, childReport, assertEnded, childPrelude } = require('./support');

// Resident memory does not come all the way back without anything leaking:
// V8 keeps grown heap space, the C library caches the stacks of ended
// threads, and the C allocator keeps freed pages. Its per-thread arenas
// would add more: a new one, of up to a few hundred KiB, whenever two
// worker threads happen to overlap, up to 8 per core, which looks like a
// slow leak. The child therefore runs with a single arena. What remains
// grows within the first few thousand cycles and then stays flat, but now
// and then steps up by a few MiB when the allocator or V8 takes a new
// region (seen here: flat at +0 to +2 MiB for 8,000 cycles, then +4 MiB).
// The margin is 16 MiB above the level before: a steady leak of 1.6 KiB per
// cycle or more fails it. The figures per 1,000 cycles go to the test's
// diagnostics.
const RSS_MARGIN_KIB = 16 * 1024;

const source = `
  ${childPrelude}
  const dir = process.env.TW_DIR;
  const cycles = Number(process.env.TW_CYCLES);
  const dropped = Number(process.env.TW_DROPPED);
  const batch = 200;

  // Each ended watcher's worker thread ends shortly after, and collected
  // handles are finalized on the event loop; wait for both instead of
  // guessing a time.
  async function collectUntil(check, what) {
    await waitUntil(() => { globalThis.gc(); return check(); }, 30000,
      () => what + ' ' + JSON.stringify(procFigures()));
  }

  async function main() {
    // Warm-up: the first watches load code, grow the heap and start the
    // host's own threads; the level is taken after them.
    for (let round = 0; round < 4; round += 1) {
      for (let i = 0; i < 250; i += 1) unwatch(watch(dir, () => {}), dir);
      let live = [];
      for (let i = 0; i < batch; i += 1) live.push(watch(dir, () => {}));
      for (const handle of live) unwatch(handle, dir);
      live = null;
      globalThis.gc();
      await settle();
    }
    let before = null;
    await collectUntil(() => {
      const now = procFigures();
      // Stable: two readings a moment apart agree on threads and fds.
      const same = before && before.threads === now.threads && before.fds === now.fds;
      before = now;
      return same;
    }, 'warm-up did not settle');
    before = procFigures();
    report({ phase: 'before', ...before });

    for (let i = 0; i < cycles; i += 1) {
      const handle = watch(dir, () => {});
      unwatch(handle, dir);
      if (i % 250 === 249) { globalThis.gc(); await settle(); }
      if (i % 1000 === 999) report({ phase: 'cycle ' + (i + 1), ...procFigures() });
    }
    await collectUntil(() => {
      const f = procFigures();
      return f.fds <= before.fds && f.threads <= before.threads;
    }, 'after the watch/unwatch cycles');
    report({ phase: 'cycles', ...procFigures() });

    // Handles live together, a batch at a time (each live watcher holds an
    // inotify instance, and the user's limit on those is 1024 by default),
    // then unwatched and dropped.
    for (let done = 0; done < dropped; done += batch) {
      let live = [];
      for (let i = 0; i < batch; i += 1) live.push(watch(dir, () => {}));
      for (const handle of live) unwatch(handle, dir);
      live = null;
      await collectUntil(() => {
        const f = procFigures();
        return f.fds <= before.fds && f.threads <= before.threads;
      }, 'after dropping ' + (done + batch) + ' handles');
    }
    report({ phase: 'dropped', ...procFigures() });
  }
  main().catch((e) => { console.error(e.stack); process.exit(1); });
`;

test('10,000 watch/unwatch cycles and 2,000 handles unwatched in batches return descriptors, threads and memory', async (t) => {
  const dir = tempDir();
  const r = await runChild(source, {
    nodeArgs: ['--expose-gc'],
    env: { TW_DIR: dir, TW_CYCLES: '10000', TW_DROPPED: '2000', MALLOC_ARENA_MAX: '1' },
    deadlineMs: 240000,
  });
  assertEnded(assert, r, 0);
  const phases = Object.fromEntries(r.lines().map((l) => [l.phase, l]));
  const { before, cycles, dropped } = phases;
  assert.ok(before && cycles && dropped, childReport(r));
  for (const after of [cycles, dropped]) {
    assert.ok(after.fds <= before.fds, `descriptors: ${JSON.stringify(phases)}`);
    assert.ok(after.threads <= before.threads, `threads: ${JSON.stringify(phases)}`);
    assert.ok(after.rssKiB <= before.rssKiB + RSS_MARGIN_KIB,
      `resident memory grew by ${after.rssKiB - before.rssKiB} KiB (margin ${RSS_MARGIN_KIB}): ${JSON.stringify(phases)}`);
  }
  t.diagnostic(`RSS KiB: before ${before.rssKiB}, after the cycles ${cycles.rssKiB}, after the drops ${dropped.rssKiB}`);
  t.diagnostic(`RSS KiB per 1,000 cycles: ${r.lines().filter((l) => l.phase.startsWith('cycle ')).map((l) => l.rssKiB).join(' ')}`);
});

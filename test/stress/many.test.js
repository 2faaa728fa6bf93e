'use strict';

// 200 watchers alive at once, each on its own tree: every one reports the
// change made in its tree and nothing from the others. Then all are
// unwatched and dropped; their threads are gone and the process ends by
// itself.

const test = require('node:test');
const assert = require('node:assert');

const { tempDir, runChild, childReport, assertEnded, childPrelude } = require('./support');

const WATCHERS = 200;

const source = `
  ${childPrelude}
  const roots = JSON.parse(process.env.TW_ROOTS);
  const before = procFigures();
  const linksBefore = fdLinks();
  const seen = roots.map(() => new Set());
  const strays = [];
  let handles = roots.map((root, i) => watch(root, (error, json) => {
    if (error) { strays.push('error ' + error.message); return; }
    const p = JSON.parse(json).paths[0];
    if (!p.startsWith(root + '/')) strays.push(i + ': ' + p);
    seen[i].add(p);
  }));
  const live = procFigures();

  async function main() {
    // A file in a new subdirectory of every tree, so that each watcher
    // must also have picked up a directory made after it started.
    roots.forEach((root, i) => {
      fs.mkdirSync(path.join(root, 'sub'));
      fs.writeFileSync(path.join(root, 'sub', 'f' + i), 'x');
    });
    const want = (i) => path.join(roots[i], 'sub', 'f' + i);
    await waitUntil(() => roots.every((_, i) => seen[i].has(want(i))), 30000,
      () => 'silent: ' + roots.filter((_, i) => !seen[i].has(want(i))).length);
    report({ phase: 'reported', before, live, strays: strays.slice(0, 5), strayCount: strays.length,
             reporting: roots.filter((_, i) => seen[i].has(want(i))).length });
    handles.forEach((handle, i) => unwatch(handle, roots[i]));
    handles = null;
    await waitUntil(() => { globalThis.gc(); return procFigures().threads <= before.threads; }, 30000,
      () => JSON.stringify(procFigures()));
    const linksAfter = fdLinks();
    report({ phase: 'dropped', after: procFigures(),
             newFds: linksAfter.filter((l) => !linksBefore.includes(l)) });
  }
  main().catch((e) => { console.error(e.stack); process.exit(1); });
`;

test('200 watchers at once all report their own trees, then all are unwatched', async () => {
  const roots = [];
  for (let i = 0; i < WATCHERS; i += 1) roots.push(tempDir(`tw-many-${i}-`));
  const r = await runChild(source, {
    nodeArgs: ['--expose-gc'],
    env: { TW_ROOTS: JSON.stringify(roots) },
    deadlineMs: 90000,
  });
  // Ending by itself is the check that no unwatched handle kept the loop.
  assertEnded(assert, r, 0);
  const phases = Object.fromEntries(r.lines().map((l) => [l.phase, l]));
  assert.ok(phases.reported && phases.dropped, childReport(r));
  assert.strictEqual(phases.reported.strayCount, 0, JSON.stringify(phases.reported));
  // Each live watcher runs one worker thread.
  assert.ok(phases.reported.live.threads >= phases.reported.before.threads + WATCHERS,
    JSON.stringify(phases.reported));
  assert.ok(phases.dropped.after.threads <= phases.reported.before.threads, JSON.stringify(phases));
  assert.ok(phases.dropped.after.fds <= phases.reported.before.fds, JSON.stringify(phases));
  // Every watcher reported the file made in its own tree.
  assert.strictEqual(phases.reported.reporting, WATCHERS, JSON.stringify(phases.reported));
});

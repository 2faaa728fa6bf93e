'use strict';

// Several watches in one process share one inotify instance. Each must go
// on reporting every directory of its tree while the others come and go:
// trees from 1 to 2,000 directories, so that watch numbers run far past 9
// and 0xf, some watches of the very same tree, and unwatch in many orders.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { repoRoot, tempDir } = require('./helpers');

const { watch, unwatch } = require(repoRoot);

const PROBE_DEADLINE_MS = 30000;

// A tree of count directories, the root among them, eight to a parent.
function makeTree(root, count) {
  const dirs = [root];
  for (let i = 1; i < count; i += 1) {
    const dir = path.join(dirs[Math.floor((i - 1) / 8)], `d${i}`);
    fs.mkdirSync(dir);
    dirs.push(dir);
  }
  return dirs;
}

// One watch: the paths it reported, and any path outside its tree.
function startWatch(tree) {
  const w = { tree, seen: new Set(), strays: [], errors: [], live: true };
  w.handle = watch(tree.root, (error, json) => {
    if (error) {
      w.errors.push(`${error.code}: ${error.message}`);
      return;
    }
    const event = JSON.parse(json);
    for (const p of event.paths) {
      if (p === tree.root || p.startsWith(`${tree.root}/`)) w.seen.add(p);
      else w.strays.push(p);
    }
  });
  return w;
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// A new file in every directory of every tree that a live watch covers;
// each live watch must report every one of its tree's.
async function probe(watches, round, when) {
  const trees = new Set(watches.filter((w) => w.live).map((w) => w.tree));
  for (const tree of trees) {
    for (const dir of tree.dirs) fs.writeFileSync(path.join(dir, `probe${round}`), '');
  }
  const missing = (w) => w.tree.dirs.filter((dir) => !w.seen.has(path.join(dir, `probe${round}`)));
  const end = Date.now() + PROBE_DEADLINE_MS;
  while (Date.now() < end && watches.some((w) => w.live && missing(w).length > 0)) await sleep(20);
  watches.forEach((w, i) => {
    if (!w.live) return;
    const lost = missing(w);
    assert.strictEqual(lost.length, 0,
      `${when}: watch ${i} (${w.tree.dirs.length} directories) did not report ${lost.length}, ` +
      `such as ${lost.slice(0, 3).join(', ')}`);
    assert.deepStrictEqual(w.strays, [], `${when}: watch ${i} reported paths outside its tree`);
    assert.deepStrictEqual(w.errors, [], `${when}: watch ${i} was given errors`);
  });
}

// trees: the size of each watch's tree, or { same: k } for a watch of the
// tree of watch k. leave: the order of unwatching.
const cases = [
  { name: 'two watches, a lone root then 40 directories', trees: [1, 40], leave: [1, 0] },
  { name: 'two watches of the same tree of 2,000 directories, the first unwatched first', trees: [2000, { same: 0 }], leave: [0, 1] },
  { name: 'two watches of the same tree of 2,000 directories, the second unwatched first', trees: [2000, { same: 0 }], leave: [1, 0] },
  { name: 'three watches, two of one tree of 1,000 directories', trees: [1000, 17, { same: 0 }], leave: [0, 2, 1] },
  { name: 'three watches of 16, 9 and 300 directories', trees: [16, 9, 300], leave: [2, 0, 1] },
  {
    name: 'ten watches from 1 to 2,000 directories, one of them twice',
    trees: [2000, 1, 9, 10, 16, 17, 100, 300, 1000, { same: 0 }],
    leave: [3, 0, 9, 5, 1, 8, 2, 7, 4, 6],
  },
];

for (const c of cases) {
  test(`${c.name}: each watch reports every directory while the others live and after they are unwatched`, async (t) => {
    const base = tempDir();
    const trees = [];
    const forWatch = c.trees.map((size, i) => {
      if (typeof size === 'object') return trees[size.same];
      const root = path.join(base, `t${i}`);
      fs.mkdirSync(root);
      const tree = { root, dirs: makeTree(root, size) };
      trees[i] = tree;
      return tree;
    });
    const watches = [];
    t.after(() => {
      for (const w of watches) if (w.live) unwatch(w.handle, w.tree.root);
      fs.rmSync(base, { recursive: true, force: true });
    });
    let round = 0;
    for (const tree of forWatch) {
      watches.push(startWatch(tree));
      round += 1;
      await probe(watches, round, `after watch ${watches.length - 1} joined`);
    }
    for (const i of c.leave) {
      unwatch(watches[i].handle, watches[i].tree.root);
      watches[i].live = false;
      round += 1;
      await probe(watches, round, `after watch ${i} was unwatched`);
    }
  });
}

// Each time the root is made again its watch gets a new number, so ten
// times take it past 9 even in a tree of one directory.
test('a root removed and made again ten times is still reported after a second watch of it comes and goes', async (t) => {
  const base = tempDir();
  const root = path.join(base, 'root');
  fs.mkdirSync(root);
  const first = startWatch({ root, dirs: [root] });
  const watches = [first];
  t.after(() => {
    for (const w of watches) if (w.live) unwatch(w.handle, w.tree.root);
    fs.rmSync(base, { recursive: true, force: true });
  });
  const end = Date.now() + PROBE_DEADLINE_MS;
  for (let i = 0; i < 10; i += 1) {
    first.seen.clear();
    fs.rmSync(root, { recursive: true });
    fs.mkdirSync(root);
    // Made again and watched again: a file in it is reported.
    fs.writeFileSync(path.join(root, `made${i}`), '');
    while (Date.now() < end && !first.seen.has(path.join(root, `made${i}`))) await sleep(10);
    assert.ok(first.seen.has(path.join(root, `made${i}`)), `not watched again after remake ${i}`);
  }
  await probe(watches, 1, 'after ten remakes');
  watches.push(startWatch(first.tree));
  await probe(watches, 2, 'while a second watch of the root lives');
  unwatch(watches[1].handle, root);
  watches[1].live = false;
  await probe(watches, 3, 'after the second watch was unwatched');
});

// A small deterministic generator, so that a failing order can be replayed
// from the seed in the message.
function generator(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return (((t ^ (t >>> 14)) >>> 0) % n);
  };
}

// Watches start and stop in a random order while files keep coming in every
// tree, so that a stream stops or starts while another reads the shared
// queue for it. Each watch must report every file made in its tree while it
// lived, and nothing outside its tree.
for (const seed of [1, 2, 3]) {
  test(`twelve watches started and stopped in random order while files change (seed ${seed})`, async (t) => {
    const random = generator(seed);
    const base = tempDir();
    // Slot 11 watches the tree of slot 0: two streams hold its watches.
    const trees = [];
    for (let i = 0; i < 11; i += 1) {
      const root = path.join(base, `t${i}`);
      fs.mkdirSync(root);
      trees.push({ root, dirs: makeTree(root, 1 + random(30)) });
    }
    trees.push(trees[0]);
    const live = new Array(trees.length).fill(null);
    const ended = [];
    t.after(() => {
      for (let i = 0; i < live.length; i += 1) if (live[i]) unwatch(live[i].handle, trees[i].root);
      fs.rmSync(base, { recursive: true, force: true });
    });
    const begin = (i) => {
      const w = startWatch(trees[i]);
      w.slot = i;
      w.expected = [];
      live[i] = w;
    };
    const missing = (w) => w.expected.filter((p) => !w.seen.has(p));
    const check = (w, when) => {
      const lost = missing(w);
      assert.strictEqual(lost.length, 0,
        `seed ${seed}, ${when}: watch of slot ${w.slot} did not report ${lost.length} of ${w.expected.length}, ` +
        `such as ${lost.slice(0, 3).join(', ')}`);
      assert.deepStrictEqual(w.strays, [], `seed ${seed}, ${when}: slot ${w.slot} reported paths outside its tree`);
      assert.deepStrictEqual(w.errors, [], `seed ${seed}, ${when}: slot ${w.slot} was given errors`);
    };
    // One new file in a random directory of every tree; every live watch of
    // that tree must report it.
    let made = 0;
    const write = () => {
      for (const tree of new Set(trees)) {
        const file = path.join(tree.dirs[random(tree.dirs.length)], `f${made}`);
        made += 1;
        fs.writeFileSync(file, '');
        for (const w of live) if (w && w.tree === tree) w.expected.push(file);
      }
    };
    for (let i = 0; i < trees.length; i += 2) begin(i);
    for (let step = 0; step < 80; step += 1) {
      const i = random(trees.length);
      if (live[i]) {
        // Whatever was made before the unwatch is the watch's to report, so
        // it leaves once it has; files keep coming in the other trees.
        const w = live[i];
        const end = Date.now() + PROBE_DEADLINE_MS;
        while (Date.now() < end && missing(w).length > 0) {
          write();
          await sleep(2);
        }
        unwatch(w.handle, trees[i].root);
        live[i] = null;
        check(w, `step ${step}, when unwatched`);
        ended.push(w);
      } else {
        begin(i);
      }
      write();
      await sleep(random(3));
    }
    const end = Date.now() + PROBE_DEADLINE_MS;
    while (Date.now() < end && live.some((w) => w && missing(w).length > 0)) await sleep(20);
    for (const w of live) if (w) check(w, 'at the end');
    // Nothing reaches a callback after its unwatch.
    const after = ended.map((w) => w.seen.size);
    write();
    await sleep(200);
    ended.forEach((w, k) => assert.strictEqual(w.seen.size, after[k], `seed ${seed}: slot ${w.slot} reported after its unwatch`));
    assert.ok(ended.length > 0, `seed ${seed}: no watch was unwatched`);
  });
}

'use strict';

// Directories created, renamed and removed in a loop for several seconds
// inside a watched tree. The watcher must never crash or report a path
// outside the tree, and once the churn stops it must report changes in the
// surviving directories under their current names, and in the part of the
// tree that was never touched.

const test = require('node:test');
const assert = require('node:assert');

const { tempDir, runChild, childReport, assertEnded, childPrelude } = require('./support');

const CHURN_MS = 4000;

// Creates c<i> with a subdirectory and a file, renames it to r<i>, now and
// then moves the one before into it, and removes older ones again, so that
// only the last few r<i> survive. Prints the survivors.
const churner = `
  const fs = require('node:fs');
  const root = process.argv[1];
  const end = Date.now() + ${CHURN_MS};
  let i = 0;
  for (; Date.now() < end; i += 1) {
    fs.mkdirSync(root + '/c' + i + '/inner', { recursive: true });
    fs.writeFileSync(root + '/c' + i + '/inner/f', 'x');
    fs.renameSync(root + '/c' + i, root + '/r' + i);
    // Every third round the previous directory moves into this one.
    if (i % 3 === 1) fs.renameSync(root + '/r' + (i - 1), root + '/r' + i + '/moved');
    fs.rmSync(root + '/r' + (i - 8), { recursive: true, force: true });
  }
  const survivors = fs.readdirSync(root).filter((n) => n.startsWith('r'));
  process.stdout.write(JSON.stringify({ rounds: i, survivors }) + '\\n');
`;

const watcher = `
  ${childPrelude}
  const { execFileSync } = require('node:child_process');
  const root = process.env.TW_DIR;
  fs.mkdirSync(root + '/keep/a/b', { recursive: true });
  const paths = new Set();
  const foreign = [];
  const errors = [];
  let events = 0;
  const handle = watch(root, (error, json) => {
    if (error) { errors.push(error.code + ': ' + error.message); return; }
    events += 1;
    const p = JSON.parse(json).paths[0];
    if (p !== root && !p.startsWith(root + '/')) foreign.push(p);
    paths.add(p);
  });

  async function main() {
    // The churn runs in another process while this one takes the events.
    const { spawn } = require('node:child_process');
    const churn = spawn(process.execPath, ['-e', ${JSON.stringify(churner)}, root], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    churn.stdout.on('data', (d) => { out += d; });
    const status = await new Promise((r) => churn.on('exit', r));
    const { rounds, survivors } = JSON.parse(out);
    const duringChurn = events;

    // Afterwards: a new file in every surviving directory (under its final
    // name, and inside what was moved into it) and in the untouched part.
    const after = [root + '/keep/a/b/after'];
    for (const name of survivors) {
      after.push(root + '/' + name + '/inner/after');
      if (fs.existsSync(root + '/' + name + '/moved')) after.push(root + '/' + name + '/moved/inner/after');
    }
    for (const p of after) fs.writeFileSync(p, 'y');
    let missing = after;
    try {
      await waitUntil(() => (missing = after.filter((p) => !paths.has(p))).length === 0, 20000);
    } catch (e) {
      // Reported with the figures below.
    }
    unwatch(handle, root);
    report({ status, rounds, survivors, duringChurn, events, after, missing,
             foreign: foreign.slice(0, 5), errors: errors.slice(0, 5) });
  }
  main().catch((e) => { console.error(e.stack); process.exit(1); });
`;

test('directories created, renamed and removed for seconds: the watcher keeps reporting the right paths', async (t) => {
  const root = tempDir();
  const r = await runChild(watcher, { env: { TW_DIR: root }, deadlineMs: 90000 });
  assertEnded(assert, r, 0);
  const [result] = r.lines();
  assert.ok(result, childReport(r));
  const shown = JSON.stringify(result);
  assert.strictEqual(result.status, 0, `the churn failed: ${childReport(r)}`);
  assert.ok(result.rounds > 10 && result.survivors.length > 0, shown);
  assert.ok(result.duringChurn > 0, `nothing reported during the churn: ${shown}`);
  assert.deepStrictEqual(result.foreign, [], shown);
  assert.deepStrictEqual(result.errors, [], shown);
  assert.deepStrictEqual(result.missing, [], `changes after the churn not reported: ${shown}`);
  t.diagnostic(`${result.rounds} rounds of churn, ${result.events} events, survivors ${result.survivors.join(' ')}`);
});

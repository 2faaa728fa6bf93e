'use strict';

// A burst of 100,000 file creations across 1,000 directories, made by a
// separate process while the watcher's callback parses every event. Every
// file must be reported as created, or a Rescan event must say that some
// were not: nothing may be lost in silence. The second case blocks the
// JavaScript thread for a second in the middle of the burst; the queue then
// grows, and still nothing is dropped.

const test = require('node:test');
const assert = require('node:assert');

const { tempDir, runChild, childReport, assertEnded, childPrelude } = require('./support');

const DIRS = 1000;
const FILES_PER_DIR = 100;

// The writer: every directory with its files, as fast as one process can.
const writer = `
  const fs = require('node:fs');
  const root = process.argv[1];
  for (let d = 0; d < ${DIRS}; d += 1) {
    const dir = root + '/d' + d;
    fs.mkdirSync(dir);
    for (let f = 0; f < ${FILES_PER_DIR}; f += 1) fs.writeFileSync(dir + '/f' + f, '');
  }
`;

const watcher = `
  ${childPrelude}
  const { spawn } = require('node:child_process');
  const root = process.env.TW_DIR;
  const blockAt = Number(process.env.TW_BLOCK_AT);
  const expected = ${DIRS * FILES_PER_DIR};
  const created = new Set();
  let events = 0;
  let rescan = null;
  let errors = [];
  let foreign = [];
  let blockedFor = 0;

  const handle = watch(root, (error, json) => {
    if (error) { errors.push(String(error.code) + ': ' + error.message); return; }
    const event = JSON.parse(json);
    events += 1;
    if (events === blockAt) {
      // The JavaScript thread stops here while the writer goes on.
      const start = Date.now();
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1000);
      blockedFor = Date.now() - start;
    }
    const p = event.paths[0];
    if (!p.startsWith(root + '/')) foreign.push(p);
    if (event.attrs.flag === 'Rescan' && rescan === null) rescan = event;
    if (event.type.create && event.type.create.kind === 'file') created.add(p);
  });

  const child = spawn(process.execPath, ['-e', ${JSON.stringify(writer)}, root], { stdio: 'inherit' });
  child.on('exit', async (status) => {
    const wrote = status;
    try {
      await waitUntil(() => created.size === expected || rescan !== null, 120000,
        () => 'created ' + created.size + ' of ' + expected);
    } catch (e) {
      // Reported below with the figures; the parent decides.
    }
    // Everything queued so far is delivered before the report.
    await settle();
    unwatch(handle, root);
    let missing = [];
    if (created.size !== expected) {
      for (let d = 0; d < ${DIRS} && missing.length < 10; d += 1) {
        for (let f = 0; f < ${FILES_PER_DIR} && missing.length < 10; f += 1) {
          const p = root + '/d' + d + '/f' + f;
          if (!created.has(p)) missing.push(p);
        }
      }
    }
    report({ wrote, expected, created: created.size, events, rescan, errors: errors.slice(0, 5),
             errorCount: errors.length, foreign: foreign.slice(0, 5), blockedFor, missing });
  });
`;

const cases = [
  { name: 'every one of 100,000 created files is reported, or a Rescan event arrives', blockAt: 0 },
  { name: 'a callback that blocks the JavaScript thread for a second loses nothing', blockAt: 50000 },
];

for (const c of cases) {
  test(c.name, async (t) => {
    const root = tempDir();
    const r = await runChild(watcher, {
      env: { TW_DIR: root, TW_BLOCK_AT: String(c.blockAt) },
      deadlineMs: 200000,
    });
    assertEnded(assert, r, 0);
    const [result] = r.lines();
    assert.ok(result, childReport(r));
    const shown = JSON.stringify(result);
    assert.strictEqual(result.wrote, 0, `the writer failed: ${childReport(r)}`);
    assert.strictEqual(result.errorCount, 0, shown);
    assert.deepStrictEqual(result.foreign, [], shown);
    if (c.blockAt > 0) assert.ok(result.blockedFor >= 900, `the callback did not block: ${shown}`);
    if (result.rescan === null) {
      assert.strictEqual(result.created, result.expected, `files lost without a Rescan event: ${shown}`);
    } else {
      // Losses are allowed only with the notice; it names the watched root.
      assert.strictEqual(result.rescan.paths[0], root, shown);
    }
    t.diagnostic(`${result.created} files reported in ${result.events} events; ` +
      `${result.rescan === null ? 'no Rescan event' : 'a Rescan event arrived'}`);
  });
}

'use strict';

// Changes that the watcher has to follow with care, seen from the callback:
// the kernel's queue overflowing, the watched root going and coming back, an
// editor's save over an existing file, and a watcher error.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const {
  tempDir, watchFor, loadSupport, collect, runChild, childReport, renamesTracked, trackerAsT, pairedTrackers,
} = require('./helpers');

const text = (type, file) => `{"type":${type},"paths":[${JSON.stringify(file)}],"attrs":{}}`;
const tracked = (type, file) => `{"type":${type},"paths":[${JSON.stringify(file)}],"attrs":{"tracker":T}}`;
const renameText = renamesTracked ? tracked : text;
const CREATE_FILE = '{"create":{"kind":"file"}}';
const CREATE_FOLDER = '{"create":{"kind":"folder"}}';
const REMOVE_FOLDER = '{"remove":{"kind":"folder"}}';
const WRITE_CONTENT = '{"modify":{"kind":"data","mode":"content"}}';
const RENAME_FROM = '{"modify":{"kind":"rename","mode":"from"}}';

const QUEUE_LIMIT = '/proc/sys/fs/inotify/max_queued_events';

function queueLimit() {
  try {
    return Number(fs.readFileSync(QUEUE_LIMIT, 'utf8').trim());
  } catch {
    return -1;
  }
}

// Whether the process is stopped, by the state field of its stat line.
function isStopped(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).startsWith('T');
}

function waitStopped(pid, deadlineMs = 10000) {
  const end = Date.now() + deadlineMs;
  while (!isStopped(pid)) {
    if (Date.now() > end) throw new Error(`process ${pid} did not stop`);
  }
}

// The watching child prints "ready" once watching, then every text whose
// flag is Rescan, and then the texts about the file made afterwards, after
// which it unwatches and ends.
const overflowChild = `
  const { watch, unwatch } = require(process.env.TREEWATCH_ROOT);
  const root = process.env.TW_ROOT;
  const after = root + '/made_meanwhile/f';
  let handle;
  handle = watch(root, (error, json) => {
    if (error) { console.log('error ' + error.code + ' ' + error.message); return; }
    const event = JSON.parse(json);
    if (event.attrs.flag === 'Rescan') console.log(json);
    if (event.paths[0] === after) {
      console.log(json);
      unwatch(handle, root);
    }
  });
  console.log('ready');
`;

const limit = queueLimit();
const overflowSkip = process.platform === 'win32'
  ? 'stalls the reader with SIGSTOP and fills the inotify queue, neither of which Windows has'
  : (limit <= 0 || limit > 200000)
    && `fs.inotify.max_queued_events is ${limit}; overflowing it would take too long`;

test('changes piled up past the kernel queue while the reader is stalled bring a Rescan, and watching goes on', { skip: overflowSkip }, async () => {
  const root = tempDir();
  const meanwhile = path.join(root, 'made_meanwhile');
  const rescan = `{"type":"other","paths":[${JSON.stringify(root)}],"attrs":{"flag":"Rescan","info":"rescan: kernel dropped"}}`;
  let stage = 'watching';
  // The child is stopped as a whole, so its reader reads nothing while the
  // changes pile up in the kernel's queue.
  const r = await runChild(overflowChild, {
    env: { TW_ROOT: root },
    deadlineMs: 120000,
    onStdout: (out, child) => {
      if (stage === 'watching' && out.includes('ready\n')) {
        stage = 'stalled';
        child.kill('SIGSTOP');
        waitStopped(child.pid);
        for (let i = 0; i <= limit + 10; i += 1) fs.writeFileSync(path.join(root, `f${i}`), '');
        fs.mkdirSync(meanwhile);
        child.kill('SIGCONT');
      } else if (stage === 'stalled' && out.includes(`${rescan}\n`)) {
        stage = 'rescanned';
        fs.writeFileSync(path.join(meanwhile, 'f'), 'x');
      }
    },
  });
  assert.strictEqual(r.timedOut, false, childReport(r));
  assert.strictEqual(r.status, 0, childReport(r));
  assert.strictEqual(r.stderr, '', childReport(r));
  const lines = r.stdout.trim().split('\n');
  assert.deepStrictEqual(lines.slice(0, 2), ['ready', rescan], childReport(r));
  // The directory made while the reader was stalled is watched after the
  // resync: the file made in it afterwards is reported.
  assert.strictEqual(lines[lines.length - 1], text(CREATE_FILE, path.join(meanwhile, 'f')), childReport(r));
});

// Wine removes a directory only once the last handle on it is closed, and
// the watch holds one, so this is left to a Windows machine.
const underWine = process.platform === 'win32' && process.env.TREEWATCH_UNDER_WINE === '1';
test('a watched root that is deleted and made again is reported, and watched again', {
  skip: underWine && 'Wine keeps a directory while a handle on it is open',
}, async (t) => {
  const root = path.join(tempDir(), 'w');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(root, 'sub', 'f'), 'x');
  const seen = collect();
  watchFor(t, root, seen.callback);

  fs.rmSync(root, { recursive: true });
  await seen.waitFor((e, c) => c.json === text(REMOVE_FOLDER, root));
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'again'), '');
  await seen.waitFor((e, c) => c.json === text(CREATE_FILE, path.join(root, 'again')));
  const texts = seen.texts();
  const removed = texts.indexOf(text(REMOVE_FOLDER, root));
  const made = texts.indexOf(text(CREATE_FOLDER, root));
  assert.ok(removed >= 0 && made > removed, `the root is made again after its removal\n${seen.describe()}`);
  assert.ok(texts.indexOf(text(CREATE_FILE, path.join(root, 'again'))) > made, seen.describe());

  fs.writeFileSync(path.join(root, 'later'), '');
  await seen.waitFor((e, c) => c.json === text(CREATE_FILE, path.join(root, 'later')));
});

test('an editor save, a new file renamed over an existing one, reports both names and keeps the file watched', async (t) => {
  const dir = tempDir();
  const doc = path.join(dir, 'doc.txt');
  const swap = path.join(dir, '.doc.txt.swp');
  fs.writeFileSync(doc, 'one');
  const seen = collect();
  watchFor(t, dir, seen.callback);

  fs.writeFileSync(swap, 'two');
  fs.renameSync(swap, doc);
  fs.appendFileSync(doc, 'three');
  const last = text(WRITE_CONTENT, doc);
  await seen.waitFor((e, c) => c.json === last);
  // Each record with the rename bit is the same rename event, for the old
  // name and for the new; the file replaced is not reported as removed.
  // Windows may report one write as several modifications in a row.
  const texts = process.platform === 'win32'
    ? seen.texts().filter((t, i, all) => i === 0 || t !== all[i - 1])
    : seen.texts();
  assert.deepStrictEqual(texts.map(trackerAsT), [
    text(CREATE_FILE, swap),
    text(WRITE_CONTENT, swap),
    renameText(RENAME_FROM, swap),
    renameText(RENAME_FROM, doc),
    last,
  ], seen.describe());
  pairedTrackers(texts);
});

const support = loadSupport();

test('a watcher error reaches the callback alone, as an Error with code GenericFailure and the error\'s text', {
  skip: support === null && 'no test support add-on in this build',
}, async (t) => {
  const dir = tempDir();
  const before = path.join(dir, 'before');
  const after = path.join(dir, 'after');
  const seen = collect();
  watchFor(t, dir, seen.callback);

  fs.writeFileSync(before, '');
  await seen.waitFor((e, c) => c.json === text(CREATE_FILE, before));
  support.failOnWorker(seen.callback, 'the stream stopped', dir);
  const failed = await seen.waitFor((e, c) => c.error !== null);
  fs.writeFileSync(after, '');
  await seen.waitFor((e, c) => c.json === text(CREATE_FILE, after));

  assert.strictEqual(failed.argc, 1, 'an error comes alone');
  assert.strictEqual(failed.self, undefined);
  assert.ok(failed.error instanceof Error);
  assert.deepStrictEqual({ code: failed.error.code, message: failed.error.message },
    { code: 'GenericFailure', message: `the stream stopped about [${JSON.stringify(dir)}]` });
  assert.strictEqual(seen.calls.filter((c) => c.error !== null).length, 1, seen.describe());
});

// Each rename, and the rename events it gives: the paths in order, and
// which of them carry a tracker. The halves of one rename inside the tree
// carry the same one; a move in or out has no other half to pair with.
const trackerCases = [
  { name: 'a file renamed in its directory', setup: ['d/'], from: 'd/a', to: 'd/b', want: [['d/a', true], ['d/b', true]] },
  { name: 'a file moved to another directory', setup: ['d/', 'e/'], from: 'd/a', to: 'e/a', want: [['d/a', true], ['e/a', true]] },
  { name: 'a directory moved into another', setup: ['d/', 'e/'], from: 'd', to: 'e/d', want: [['d', true], ['e/d', true]] },
  { name: 'a file moved in from outside', setup: ['d/'], from: '../out/a', to: 'd/a', want: [['d/a', false]], oneHalf: true },
  { name: 'a file moved out', setup: ['d/'], from: 'd/a', to: '../out/a', want: [['d/a', false]], oneHalf: true },
];
const trackerSkip = !renamesTracked && (process.platform === 'win32'
  ? 'Wine gives no extended records, whose file ids pair the halves'
  : 'renames carry no tracker on this platform');
// The system tells of a move in or out as an addition or a removal there,
// not as half a rename.
const oneHalfSkip = process.platform === 'win32' && 'a move in or out is a create or a remove on Windows';

for (const c of trackerCases) {
  test(`tracker: ${c.name}`, { skip: trackerSkip || (c.oneHalf && oneHalfSkip) }, async (t) => {
    const base = tempDir();
    const root = path.join(base, 'root');
    fs.mkdirSync(path.join(base, 'out'));
    fs.mkdirSync(root);
    for (const entry of c.setup) fs.mkdirSync(path.join(root, entry));
    const from = path.join(root, c.from);
    if (!fs.existsSync(from)) fs.writeFileSync(from, 'x');
    const seen = collect();
    watchFor(t, root, seen.callback);
    fs.renameSync(from, path.join(root, c.to));
    // A change made after the rename, so that every record of the rename
    // has come once it is seen.
    const mark = path.join(root, 'mark');
    fs.writeFileSync(mark, '');
    await seen.waitFor((e) => e !== null && e.paths[0] === mark);
    const renames = seen.calls
      .filter((call) => call.event !== null && call.event.type.modify?.kind === 'rename')
      .map((call) => call.event);
    assert.deepStrictEqual(
      renames.map((e) => [path.relative(root, e.paths[0]), e.attrs.tracker !== undefined]),
      c.want,
      seen.describe(),
    );
    const trackers = new Set(renames.map((e) => e.attrs.tracker).filter((n) => n !== undefined));
    assert.ok(trackers.size <= 1, seen.describe());
    for (const n of trackers) assert.ok(Number.isSafeInteger(n) && n > 0, seen.describe());
  });
}

'use strict';

// The checks of one model run, over what the model knows and what the
// watcher reported. Times are process.hrtime.bigint() values: an operation
// carries the clock read just before it began, an event the clock read when
// its callback ran.
//
// Where the watcher may legitimately report more or later than the bare
// operations, the checks take the lenient reading: duplicate creates are
// fine, and so are events for a path that existed only briefly; the
// contents of a new or moved-in directory are covered by that directory's
// create or rename event; what disappeared with a directory is covered by
// its remove. What they do not forgive is an event under a path where
// nothing ever was, an event outside the root, a changed path the watcher
// stays silent about, a path that exists but was last reported removed, and
// a directory that no longer reports anything.

const CHECKS = {
  'outside-root': '1: event path outside the watched root',
  'never-existed': '2: event for a path that never existed during the run',
  'not-reported': '3: changed path not reported after its last change',
  'stale-remove': '3: path exists at the end, but its last event is a remove',
  probe: '4: probe not reported (a directory or file no longer watched)',
  'wrong-type': '5: create or remove of a kind the path never was',
};

const isInside = (root, p) => p === root || p.startsWith(`${root}/`);

// The proper ancestors of p up to and including root.
function ancestors(root, p) {
  const out = [];
  let at = p;
  while (at !== root && at.length > root.length) {
    at = at.slice(0, at.lastIndexOf('/'));
    out.push(at);
  }
  return out;
}

function kindOf(ev) {
  if (ev.attrs && ev.attrs.flag === 'Rescan') return 'rescan';
  if (typeof ev.type !== 'object' || ev.type === null) return String(ev.type);
  if (ev.type.create) return 'create';
  if (ev.type.remove) return 'remove';
  if (ev.type.modify && ev.type.modify.kind === 'rename') return 'rename';
  return 'modify';
}

// The model's type a create or remove names, or null for any: "other" is a
// link when its info says so, and nothing the model makes otherwise.
function typeNamed(ev) {
  const { kind } = ev.type.create || ev.type.remove;
  if (kind === 'any') return null;
  if (kind === 'other') return ev.attrs && ev.attrs.info === 'is: symlink' ? 'link' : 'other';
  return { file: 'file', folder: 'dir' }[kind] ?? String(kind);
}

// The probe targets not yet reported: a target is reported by any event
// naming it, or by a Rescan of it or of a directory above it, after start.
class ProbeTracker {
  constructor(root, targets, start) {
    this.root = root;
    this.start = start;
    this.pending = new Map(targets.map((t) => [t.path, t]));
  }

  see(recv, ev) {
    if (recv <= this.start || this.pending.size === 0) return;
    const rescan = kindOf(ev) === 'rescan';
    for (const p of ev.paths) {
      this.pending.delete(p);
      if (rescan) {
        for (const q of [...this.pending.keys()]) if (isInside(p, q)) this.pending.delete(q);
      }
    }
  }

  get done() {
    return this.pending.size === 0;
  }
}

// What the probe does to the final tree (path -> type): a new file in
// every directory, a byte appended to every regular file.
function probeTargets(final) {
  const targets = [];
  for (const [p, type] of final) {
    if (type === 'dir') {
      let name = '.probe';
      while (final.has(`${p}/${name}`)) name += '_';
      targets.push({ path: `${p}/${name}`, what: 'new file' });
    } else if (type === 'file') {
      targets.push({ path: p, what: 'append' });
    }
  }
  return targets;
}

const later = (map, key, value) => {
  const old = map.get(key);
  if (old === undefined || value > old) map.set(key, value);
};

// run: {
//   root,                 the watched root
//   existed: Set,         every path below the root that ever existed
//   types: Map,           path -> Set of the types it ever had
//   changes: Map,         path -> { time, change } of its last change
//   final: Map,           path -> type, the tree at the end
//   events: [{ recv, ev }] in delivery order, with phase 'work' or 'probe'
//   probe: { start, targets: [{ path, what }] }
// }
// Returns [{ check, path, ... }].
function check(run) {
  const { root } = run;
  const failures = [];

  for (const [i, { ev }] of run.events.entries()) {
    const kind = kindOf(ev);
    for (const p of ev.paths) {
      if (!isInside(root, p)) failures.push({ check: 'outside-root', path: p, event: i });
      else if (!run.existed.has(p)) failures.push({ check: 'never-existed', path: p, event: i });
      else if (kind === 'create' || kind === 'remove') {
        const type = typeNamed(ev);
        const had = run.types.get(p);
        if (type !== null && !(had && had.has(type))) {
          failures.push({ check: 'wrong-type', path: p, event: i, what: `${kind} ${type}, was ${[...(had || [])].join(' or ')}` });
        }
      }
    }
  }

  const work = run.events.filter((e) => e.phase === 'work');
  const named = new Map();
  const announced = new Map();
  const removed = new Map();
  const rescanned = new Map();
  for (const { recv, ev } of work) {
    const kind = kindOf(ev);
    for (const p of ev.paths) {
      later(named, p, recv);
      if (kind === 'create' || kind === 'rename') later(announced, p, recv);
      if (kind === 'remove') later(removed, p, recv);
      if (kind === 'rescan') later(rescanned, p, recv);
    }
  }
  const after = (map, p, t) => map.has(p) && map.get(p) > t;
  for (const [p, { time, change }] of run.changes) {
    if (after(named, p, time) || after(rescanned, p, time)) continue;
    const above = ancestors(root, p);
    if (above.some((a) => after(announced, a, time) || after(rescanned, a, time))) continue;
    if (change === 'disappear' && above.some((a) => after(removed, a, time))) continue;
    failures.push({ check: 'not-reported', path: p, time, change });
  }

  // For the paths that exist at the end: the last event about them, or a
  // create, rename or Rescan of a directory above them, must not be a
  // remove of the path itself.
  const lastOwn = new Map();
  const lastAbove = new Map();
  for (const [i, { ev }] of work.entries()) {
    const kind = kindOf(ev);
    for (const p of ev.paths) {
      lastOwn.set(p, { i, kind });
      if (kind === 'create' || kind === 'rename' || kind === 'rescan') lastAbove.set(p, i);
    }
  }
  for (const p of run.final.keys()) {
    const own = lastOwn.get(p);
    if (!own || own.kind !== 'remove') continue;
    const cleared = ancestors(root, p).some((a) => (lastAbove.get(a) ?? -1) > own.i);
    if (!cleared) failures.push({ check: 'stale-remove', path: p, event: run.events.indexOf(work[own.i]) });
  }

  const tracker = new ProbeTracker(root, run.probe.targets, run.probe.start);
  for (const { recv, ev } of run.events) tracker.see(recv, ev);
  for (const t of tracker.pending.values()) failures.push({ check: 'probe', path: t.path, what: t.what });

  return failures;
}

// What check() is told existed: every path that appeared, with each type
// it had; appeared(path, type) adds one.
function appearances() {
  const existed = new Set();
  const types = new Map();
  const appeared = (p, type) => {
    existed.add(p);
    if (!types.has(p)) types.set(p, new Set());
    types.get(p).add(type);
  };
  return { existed, types, appeared };
}

module.exports = { CHECKS, check, appearances, probeTargets, ProbeTracker, kindOf, typeNamed, ancestors, isInside };

'use strict';

// The coalescing of one batch for subscribe's coalesce option. The rules,
// for the changes to one path within the batch:
//
//   create, then modify         -> the create
//   create, then remove         -> nothing
//   modify, then remove         -> the remove
//   the same modify again       -> the first one
//   the two halves of a rename  -> one rename event with both paths
//
// A Rescan is never dropped, and nothing is merged across it: what it
// stands for may lie between any two events. Events of other kinds, and
// halves of a rename that carry no tracker or find no partner, pass as
// they came. The two halves carry the same tracker; the first to arrive
// names the old path.

function kindOf(event) {
  const { type } = event;
  if (typeof type !== 'object') return 'other';
  if (type.create !== undefined) return 'create';
  if (type.remove !== undefined) return 'remove';
  if (type.modify !== undefined) return type.modify.kind === 'rename' ? 'rename' : 'modify';
  return 'other';
}

function sameType(a, b) {
  return JSON.stringify(a.type) === JSON.stringify(b.type);
}

function coalesce(events) {
  // Slots of the output; a slot set to undefined is dropped at the end.
  const out = [];
  // Per path: { create, modifies } with the slots of the live create (or
  // -1) and of the modifies kept for it.
  let byPath = new Map();
  // Per tracker: the slot of the first half of a rename.
  let halves = new Map();
  for (const event of events) {
    if (event.attrs?.flag === 'Rescan') {
      out.push(event);
      byPath = new Map();
      halves = new Map();
      continue;
    }
    const kind = kindOf(event);
    const path = event.paths[0];
    const seen = byPath.get(path);
    if (kind === 'create') {
      byPath.set(path, { create: out.length, modifies: [] });
      out.push(event);
    } else if (kind === 'modify') {
      if (seen === undefined) {
        byPath.set(path, { create: -1, modifies: [out.length] });
        out.push(event);
      } else if (seen.create === -1 && !seen.modifies.some((slot) => sameType(out[slot], event))) {
        seen.modifies.push(out.length);
        out.push(event);
      }
    } else if (kind === 'remove') {
      byPath.delete(path);
      for (const slot of seen?.modifies ?? []) out[slot] = undefined;
      if (seen !== undefined && seen.create !== -1) {
        out[seen.create] = undefined;
      } else {
        out.push(event);
      }
    } else if (kind === 'rename') {
      // Either name now stands for something else than before.
      byPath.delete(path);
      const tracker = event.attrs?.tracker;
      const first = tracker === undefined ? undefined : halves.get(tracker);
      if (first === undefined || event.paths.length !== 1) {
        if (tracker !== undefined && event.paths.length === 1) halves.set(tracker, out.length);
        out.push(event);
      } else {
        halves.delete(tracker);
        const from = out[first];
        out[first] = {
          type: { modify: { kind: 'rename', mode: 'both' } },
          paths: [from.paths[0], path],
          attrs: { ...from.attrs },
        };
      }
    } else {
      out.push(event);
    }
  }
  return out.filter((event) => event !== undefined);
}

module.exports = { coalesce };

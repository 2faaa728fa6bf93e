'use strict';

// The coalescing of one batch: sequences of events and what is left of
// them.

const test = require('node:test');
const assert = require('node:assert');

const { coalesce } = require('../../lib/coalesce.js');

const ev = (type, paths, attrs = {}) => ({ type, paths, attrs });
const create = (p, kind = 'file') => ev({ create: { kind } }, [p]);
const remove = (p, kind = 'file') => ev({ remove: { kind } }, [p]);
const data = (p) => ev({ modify: { kind: 'data', mode: 'content' } }, [p]);
const meta = (p) => ev({ modify: { kind: 'metadata', mode: 'permissions' } }, [p]);
const half = (p, tracker) => ev({ modify: { kind: 'rename', mode: 'from' } }, [p], tracker === undefined ? {} : { tracker });
const both = (from, to, tracker) => ev({ modify: { kind: 'rename', mode: 'both' } }, [from, to], { tracker });
const rescan = (p) => ev({ modify: { kind: 'any' } }, [p], { flag: 'Rescan' });

const cases = [
  { name: 'nothing', given: [], want: [] },
  { name: 'create then modify', given: [create('/a'), data('/a'), meta('/a')], want: [create('/a')] },
  { name: 'create then remove', given: [create('/a'), data('/a'), remove('/a')], want: [] },
  { name: 'a folder made and removed', given: [create('/d', 'folder'), remove('/d', 'folder')], want: [] },
  { name: 'modify then remove', given: [data('/a'), meta('/a'), remove('/a')], want: [remove('/a')] },
  { name: 'the same modify twice', given: [data('/a'), data('/a'), meta('/a')], want: [data('/a'), meta('/a')] },
  { name: 'remove then create: both kept', given: [remove('/a'), create('/a')], want: [remove('/a'), create('/a')] },
  { name: 'remove, create, remove', given: [remove('/a'), create('/a'), remove('/a')], want: [remove('/a')] },
  { name: 'other paths keep their place', given: [create('/a'), data('/b'), data('/a'), remove('/c')], want: [create('/a'), data('/b'), remove('/c')] },
  { name: 'the halves of a rename', given: [half('/a', 7), data('/x'), half('/b', 7)], want: [both('/a', '/b', 7), data('/x')] },
  { name: 'two renames interleaved', given: [half('/a', 1), half('/c', 2), half('/b', 1), half('/d', 2)], want: [both('/a', '/b', 1), both('/c', '/d', 2)] },
  { name: 'halves without a tracker pass', given: [half('/a'), half('/b')], want: [half('/a'), half('/b')] },
  { name: 'a half without a partner passes', given: [half('/a', 3), create('/b')], want: [half('/a', 3), create('/b')] },
  { name: 'a create before a rename away stays', given: [create('/a'), half('/a', 4), half('/b', 4)], want: [create('/a'), both('/a', '/b', 4)] },
  { name: 'a modify at a name renamed to is kept', given: [half('/a', 5), half('/b', 5), data('/b')], want: [both('/a', '/b', 5), data('/b')] },
  { name: 'a Rescan is kept, and nothing merges across it', given: [create('/a'), rescan('/'), remove('/a')], want: [create('/a'), rescan('/'), remove('/a')] },
  { name: 'two Rescans are both kept', given: [rescan('/'), rescan('/')], want: [rescan('/'), rescan('/')] },
  { name: 'a rename split by a Rescan is not paired', given: [half('/a', 6), rescan('/'), half('/b', 6)], want: [half('/a', 6), rescan('/'), half('/b', 6)] },
  { name: 'kinds without rules pass', given: ['any', 'any', ev({ access: { kind: 'read' } }, ['/a'])].map((t) => (typeof t === 'string' ? ev(t, ['/a']) : t)), want: [ev('any', ['/a']), ev('any', ['/a']), ev({ access: { kind: 'read' } }, ['/a'])] },
];

for (const c of cases) {
  test(`coalesce: ${c.name}`, () => {
    assert.deepStrictEqual(coalesce(c.given), c.want);
  });
}

test('coalesce leaves the batch it is given as it was', () => {
  const given = [half('/a', 1), half('/b', 1), create('/c'), remove('/c')];
  const copy = structuredClone(given);
  coalesce(given);
  assert.deepStrictEqual(given, copy);
});

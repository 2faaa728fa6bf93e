'use strict';

// events: a subscription as an async iterator. Each case runs in a child
// process that must end by itself: a subscription that leaving the loop did
// not end would keep it alive until the deadline.

const test = require('node:test');

const { tempDir, runChild, assertCleanEnd } = require('./helpers');

const cases = [
  {
    name: 'each step gives a batch of parsed events, and a break unsubscribes',
    body: `
      // A new file again and again, unref'd, in case the first is made
      // before the walk ends.
      let n = 0;
      setInterval(() => fs.writeFileSync(path.join(dir, 'f' + n++), 'x'), 100).unref();
      for await (const batch of events(dir)) {
        const event = batch.find((e) => e.paths[0].startsWith(path.join(dir, 'f')));
        if (event) { console.log(Object.keys(event.type)[0]); break; }
      }
      console.log('left');`,
    want: ['create', 'left'],
  },
  {
    name: 'a throw in the loop unsubscribes',
    body: `
      // A new file again and again, unref'd, in case the first is made
      // before the walk ends.
      let n = 0;
      setInterval(() => fs.writeFileSync(path.join(dir, 'f' + n++), 'x'), 100).unref();
      try {
        for await (const batch of events(dir)) throw new Error('from the loop');
      } catch (e) { console.log(e.message); }`,
    want: ['from the loop'],
  },
  {
    name: 'a batch waits to be read',
    body: `
      const it = events(dir, { coalesce: true });
      // A new file again and again, unref'd, in case the first is made
      // before the walk ends.
      let n = 0;
      setInterval(() => fs.writeFileSync(path.join(dir, 'f' + n++), 'x'), 100).unref();
      const first = await it.next();
      console.log(first.value.map((e) => Object.keys(e.type)[0]).join());
      console.log(JSON.stringify(await it.return()));
      console.log(JSON.stringify(await it.next()));`,
    want: ['create', '{"done":true}', '{"done":true}'],
  },
  {
    name: 'an abort of the signal ends it with an AbortError',
    body: `
      const ac = new AbortController();
      setTimeout(() => ac.abort(), 100);
      try {
        for await (const batch of events(dir, { signal: ac.signal })) console.log('batch');
      } catch (e) { console.log(e.name, e.code); }`,
    want: ['AbortError ABORT_ERR'],
  },
  {
    name: 'a bad path is thrown by the first step',
    body: `
      try {
        for await (const batch of events(path.join(dir, 'missing'))) console.log('batch');
      } catch (e) { console.log(e.code, e.message.startsWith('No path was found.')); }`,
    want: ['GenericFailure true'],
  },
];

for (const c of cases) {
  test(`events: ${c.name}`, async () => {
    const dir = tempDir();
    const source = `
      const fs = require('node:fs');
      const path = require('node:path');
      const { events } = require(process.env.TREEWATCH_ROOT);
      const dir = process.env.TW_DIR;
      (async () => { ${c.body} })();`;
    assertCleanEnd(await runChild(source, { env: { TW_DIR: dir } }), c.want);
  });
}

'use strict';

// The package as its users get it: installed as a dependency and loaded by
// its name, from CommonJS and from an ES module, and the README's example
// run as written.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const { repoRoot, tempDir, runChild, childReport, installedPackage } = require('./helpers');

// Watches the directory given as its argument through the loaded functions,
// waits for one change and unwatches; the process must then end by itself.
const roundTrip = `
  const dir = process.argv[2];
  const handle = watch(dir, (error, json) => {
    if (!error && JSON.parse(json).paths[0] === dir + '/f') {
      unwatch(handle, dir);
      console.log('event');
    }
  });
  writeFileSync(dir + '/f', '');
`;

const loadCases = [
  {
    name: 'ES module with named imports',
    file: 'main.mjs',
    source: `
      import { watch, unwatch } from 'treewatch';
      import { writeFileSync } from 'node:fs';
      console.log(typeof watch, typeof unwatch);
      ${roundTrip}`,
  },
  {
    name: 'ES module with the default import',
    file: 'main.mjs',
    source: `
      import treewatch from 'treewatch';
      import { writeFileSync } from 'node:fs';
      const { watch, unwatch } = treewatch;
      console.log(typeof watch, typeof unwatch);
      ${roundTrip}`,
  },
  {
    name: 'CommonJS require',
    file: 'main.cjs',
    source: `
      const { watch, unwatch } = require('treewatch');
      const { writeFileSync } = require('node:fs');
      console.log(typeof watch, typeof unwatch);
      ${roundTrip}`,
  },
];

for (const c of loadCases) {
  test(`the installed package loads and watches: ${c.name}`, async () => {
    const project = installedPackage();
    const dir = tempDir();
    fs.writeFileSync(path.join(project, c.file), c.source);
    const r = await runChild(null, { file: path.join(project, c.file), args: [dir], cwd: project });
    assert.strictEqual(r.timedOut, false, childReport(r));
    assert.strictEqual(r.status, 0, childReport(r));
    assert.strictEqual(r.stderr, '', childReport(r));
    assert.deepStrictEqual(r.stdout.trim().split('\n'), ['function function', 'event'], childReport(r));
  });
}

test('both ways of loading give the same two functions', async () => {
  const project = installedPackage();
  fs.writeFileSync(path.join(project, 'same.mjs'), `
    import { createRequire } from 'node:module';
    import * as named from 'treewatch';
    import treewatch from 'treewatch';
    const required = createRequire(import.meta.url)('treewatch');
    console.log(named.watch === required.watch, named.unwatch === required.unwatch, treewatch === required);
  `);
  const r = await runChild(null, { file: path.join(project, 'same.mjs'), cwd: project });
  assert.strictEqual(r.status, 0, childReport(r));
  assert.strictEqual(r.stdout.trim(), 'true true true', childReport(r));
});

// The README's example: the code block that reads its directory from the
// command line.
function readmeExample() {
  const readme = fs.readFileSync(path.join(repoRoot, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]);
  const example = blocks.find((b) => b.includes('process.argv[2]'));
  assert.ok(example, 'the README has an example that reads process.argv[2]');
  return example;
}

test('the README example, run as written, reports every change while the garbage collector runs', async () => {
  const project = installedPackage();
  const dir = tempDir();
  fs.writeFileSync(path.join(project, 'example.js'), readmeExample());
  // Collects garbage every millisecond without keeping the process alive,
  // and says when the example's own code has run.
  fs.writeFileSync(path.join(project, 'collect-often.js'), `
    setInterval(() => globalThis.gc(), 1).unref();
    setImmediate(() => console.log('ready'));
  `);
  const files = Array.from({ length: 10 }, (_, i) => path.join(dir, `f${i}`));
  const reported = (out) => files.filter((f) => out.split('\n').some((l) => l.includes('create') && l.includes(`'${f}'`)));
  let written = false;
  let killed = false;
  const r = await runChild(null, {
    file: path.join(project, 'example.js'),
    args: [dir],
    cwd: project,
    nodeArgs: ['--expose-gc', '--require', path.join(project, 'collect-often.js')],
    onStdout: (out, child) => {
      if (!written && out.includes('ready\n')) {
        written = true;
        for (const f of files) fs.writeFileSync(f, '');
      }
      // Still running with all ten seen: it would go on, like a server.
      if (!killed && reported(out).length === files.length) {
        killed = true;
        child.kill('SIGTERM');
      }
    },
  });
  assert.deepStrictEqual(reported(r.stdout), files, childReport(r));
  assert.strictEqual(r.timedOut, false, childReport(r));
  assert.strictEqual(r.signal, 'SIGTERM', childReport(r));
  assert.strictEqual(r.stderr, '', childReport(r));
});

'use strict';

// The type declarations compile against a program that uses them, and the
// misuses marked in it are refused. Needs the TypeScript compiler from the
// development dependencies.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { repoRoot } = require('./helpers');

const tsc = path.join(repoRoot, 'node_modules', 'typescript', 'bin', 'tsc');

test('index.d.ts checks with tsc --noEmit', { skip: !fs.existsSync(tsc) && 'typescript is not installed' }, () => {
  const r = spawnSync(process.execPath, [tsc, '-p', path.join(repoRoot, 'test', 'types')], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, `tsc failed:\n${r.stdout}${r.stderr}`);
});

'use strict';

// The C inotify reader in its own process: what the kernel delivers, plus
// one pipe to this process, which every in-process watcher's thread hop
// stands against.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const kRoot = path.join(__dirname, '..', '..');
// npm's build first, then a developer's own bench build.
const kCandidates = [
  path.join(kRoot, 'build', 'bench', 'inotify_reader'),
  path.join(kRoot, 'build-bench', 'bench', 'inotify_reader'),
];

let program;

module.exports = {
  label: 'C inotify reader',

  async load() {
    program = kCandidates.find((file) => {
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return true;
      } catch {
        return false;
      }
    });
    if (!program) throw new Error(`not built; looked for ${kCandidates.join(', ')}`);
  },

  async start(root, onEvent, onError) {
    return module.exports.startMany([root], onEvent, onError);
  },

  // One process for every root, as one watcher in a process would be.
  async startMany(roots, onEvent, onError) {
    const child = spawn(program, roots, { stdio: ['ignore', 'pipe', 'inherit'] });
    child.stdout.setEncoding('utf8');
    let partial = '';
    let ready;
    const isReady = new Promise((resolve, reject) => {
      ready = resolve;
      child.once('error', reject);
      child.once('exit', (code) => reject(new Error(`inotify_reader exited with ${code} before it was ready`)));
    });
    child.stdout.on('data', (chunk) => {
      const at = process.hrtime.bigint();
      const lines = (partial + chunk).split('\n');
      partial = lines.pop();
      for (const line of lines) {
        if (line.startsWith('ready ')) ready(Number(line.slice('ready '.length)) / 1e6);
        else if (line === 'overflow') onEvent([], at, true);
        else onEvent([line.slice(line.indexOf(' ') + 1)], at, false);
      }
    });
    child.on('error', onError);
    const walkMs = await isReady;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    return {
      pid: child.pid,
      // The part of its start-up that the reader spent placing watches.
      walk_ms: walkMs,
      async close() {
        child.kill('SIGTERM');
        await exited;
      },
    };
  },
};

'use strict';

// The C inotify reader in its own process: what the kernel delivers, plus
// one pipe to this process, which every in-process watcher's thread hop
// stands against.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.join(__dirname, '..', '..');
// npm's build first, then a developer's own bench build.
const CANDIDATES = [
  path.join(ROOT, 'build', 'bench', 'inotify_reader'),
  path.join(ROOT, 'build-bench', 'bench', 'inotify_reader'),
];

let program;

module.exports = {
  label: 'C inotify reader',

  async load() {
    program = CANDIDATES.find((file) => {
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return true;
      } catch {
        return false;
      }
    });
    if (!program) throw new Error(`not built; looked for ${CANDIDATES.join(', ')}`);
  },

  async start(root, on_event, on_error) {
    return module.exports.start_many([root], on_event, on_error);
  },

  // One process for every root, as one watcher in a process would be.
  async start_many(roots, on_event, on_error) {
    const child = spawn(program, roots, { stdio: ['ignore', 'pipe', 'inherit'] });
    child.stdout.setEncoding('utf8');
    let partial = '';
    let ready;
    const is_ready = new Promise((resolve, reject) => {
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
        else if (line === 'overflow') on_event([], at, true);
        else on_event([line.slice(line.indexOf(' ') + 1)], at, false);
      }
    });
    child.on('error', on_error);
    const walk_ms = await is_ready;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    return {
      pid: child.pid,
      // The part of its start-up that the reader spent placing watches.
      walk_ms,
      async close() {
        child.kill('SIGTERM');
        await exited;
      },
    };
  },
};

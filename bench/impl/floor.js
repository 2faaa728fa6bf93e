'use strict';

// One non-recursive fs.watch per directory of the tree: libuv's own inotify
// read on the JavaScript thread, with no thread between the kernel and the
// callback. No watcher that delivers to JavaScript can be faster, so this is
// the floor the others' latency is held against.

const fs = require('node:fs');
const path = require('node:path');

function directories(root) {
  const found = [root];
  for (let i = 0; i < found.length; ++i) {
    for (const entry of fs.readdirSync(found[i], { withFileTypes: true })) {
      if (entry.isDirectory()) found.push(path.join(found[i], entry.name));
    }
  }
  return found;
}

module.exports = {
  label: 'fs.watch per directory (floor)',

  async load() {},

  async start(root, onEvent, onError) {
    const watchers = directories(root).map((dir) => {
      const watcher = fs.watch(dir, (_type, file) => {
        const at = process.hrtime.bigint();
        onEvent([file ? path.join(dir, String(file)) : dir], at, false);
      });
      watcher.on('error', onError);
      return watcher;
    });
    return {
      async close() {
        for (const watcher of watchers) watcher.close();
      },
    };
  },
};

'use strict';

// Node's own fs.watch with recursive: true.

const fs = require('node:fs');
const path = require('node:path');

module.exports = {
  label: 'fs.watch recursive',

  async load() {},

  async start(root, onEvent, onError) {
    const watcher = fs.watch(root, { recursive: true }, (_name, file) => {
      const at = process.hrtime.bigint();
      onEvent([file ? path.join(root, String(file)) : root], at, false);
    });
    watcher.on('error', onError);
    return {
      async close() {
        watcher.close();
      },
    };
  },
};

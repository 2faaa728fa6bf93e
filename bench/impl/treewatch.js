'use strict';

// treewatch itself, loaded from the package root as a user would load it.

const path = require('node:path');

let treewatch;

module.exports = {
  label: 'treewatch',

  async load() {
    treewatch = require(path.join(__dirname, '..', '..'));
    if (typeof treewatch.watch !== 'function') throw new Error('the add-on exports no watch function');
  },

  async start(root, onEvent, onError, options) {
    const handle = treewatch.watch(root, (error, text) => {
      const at = process.hrtime.bigint();
      if (error) {
        onError(error);
        return;
      }
      const event = JSON.parse(text);
      onEvent(event.paths, at, event.attrs.flag === 'Rescan');
    }, options);
    return {
      async close() {
        treewatch.unwatch(handle, root);
      },
    };
  },
};

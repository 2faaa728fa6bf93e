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

  async start(root, on_event, on_error, options) {
    const handle = treewatch.watch(root, (error, text) => {
      const at = process.hrtime.bigint();
      if (error) {
        on_error(error);
        return;
      }
      const event = JSON.parse(text);
      on_event(event.paths, at, event.attrs.flag === 'Rescan');
    }, options);
    return {
      async close() {
        treewatch.unwatch(handle, root);
      },
    };
  },
};

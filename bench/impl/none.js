'use strict';

// No watcher at all: the floor for the idle case, what this harness's own
// process costs while it waits.

module.exports = {
  label: 'no watcher (floor)',
  async load() {},
  async start() {
    return { async close() {} };
  },
};

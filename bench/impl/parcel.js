'use strict';

// @parcel/watcher with its default back end on this platform.

let watcher;

module.exports = {
  label: '@parcel/watcher',

  async load() {
    watcher = require('@parcel/watcher');
  },

  async start(root, onEvent, onError) {
    const subscription = await watcher.subscribe(root, (error, events) => {
      const at = process.hrtime.bigint();
      if (error) {
        onError(error);
        return;
      }
      for (const event of events) onEvent([event.path], at, false);
    });
    return {
      async close() {
        await subscription.unsubscribe();
      },
    };
  },
};

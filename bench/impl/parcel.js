'use strict';

// @parcel/watcher with its default back end on this platform.

let watcher;

module.exports = {
  label: '@parcel/watcher',

  async load() {
    watcher = require('@parcel/watcher');
  },

  async start(root, on_event, on_error) {
    const subscription = await watcher.subscribe(root, (error, events) => {
      const at = process.hrtime.bigint();
      if (error) {
        on_error(error);
        return;
      }
      for (const event of events) on_event([event.path], at, false);
    });
    return {
      async close() {
        await subscription.unsubscribe();
      },
    };
  },
};

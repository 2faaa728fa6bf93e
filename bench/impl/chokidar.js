'use strict';

// chokidar with its defaults, except that the files already present are not
// announced: no other implementation reports them, and start-up is measured
// to the moment changes are watched.

let chokidar;

module.exports = {
  label: 'chokidar',

  async load() {
    // The package is an ES module.
    chokidar = await import('chokidar');
  },

  async start(root, on_event, on_error) {
    const watcher = chokidar.watch(root, { ignoreInitial: true, persistent: true });
    watcher.on('all', (_name, file) => on_event([file], process.hrtime.bigint(), false));
    watcher.on('error', on_error);
    await new Promise((resolve) => watcher.once('ready', resolve));
    return {
      async close() {
        await watcher.close();
      },
    };
  },
};

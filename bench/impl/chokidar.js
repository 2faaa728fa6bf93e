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

  async start(root, onEvent, onError) {
    const watcher = chokidar.watch(root, { ignoreInitial: true, persistent: true });
    watcher.on('all', (_name, file) => onEvent([file], process.hrtime.bigint(), false));
    watcher.on('error', onError);
    await new Promise((resolve) => watcher.once('ready', resolve));
    return {
      async close() {
        await watcher.close();
      },
    };
  },
};

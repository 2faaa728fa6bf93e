'use strict';

// writeSnapshot and getEventsSince: the add-on walks the tree on a thread
// of the host's pool; here the options are read, and the ignore patterns
// that only JavaScript can apply filter the events.

const { resolve } = require('node:path');
const addon = require('../addon.js');
const { readIgnore, relativeTo, isFolderEvent } = require('../ignore.js');
const { realRoot } = require('./paths.js');

function read(path, file, options) {
  const ignore = options !== null && typeof options === 'object' && !Array.isArray(options)
    ? readIgnore(options.ignore)
    : undefined;
  // The add-on refuses options of a wrong type, and paths that are not
  // strings, as watch does.
  const given = ignore === undefined ? options : { ignore: ignore.globs };
  return {
    root: typeof path === 'string' ? realRoot(path) : path,
    file: typeof file === 'string' && file !== '' ? resolve(file) : file,
    given,
    filter: ignore?.filter,
  };
}

async function writeSnapshot(path, file, options) {
  const r = read(path, file, options);
  return addon.writeSnapshot(r.root, r.file, r.given);
}

async function getEventsSince(path, file, options) {
  const r = read(path, file, options);
  const events = JSON.parse(await addon.getEventsSince(r.root, r.file, r.given));
  if (r.filter === undefined) return events;
  return events.filter((event) => {
    const rel = relativeTo(r.root, event.paths[0]);
    return rel === undefined || !r.filter(rel, isFolderEvent(event.type));
  });
}

module.exports = { writeSnapshot, getEventsSince };

'use strict';

// The package's face: the native add-on's watch and unwatch, with the
// signal option on top, and the functions built on them. Plain assignments
// to exports, so that Node.js sees every name as a named export of an ES
// module import.
const { resolve } = require('node:path');
const addon = require('./addon.js');
const { readIgnore, filteredCallback } = require('./ignore.js');
const { realRoot } = require('./lib/paths.js');
const { subscribe } = require('./lib/subscribe.js');
const { events } = require('./lib/events.js');
const { writeSnapshot, getEventsSince } = require('./lib/snapshot.js');

// For each handle whose watch listens to a signal: the signal and the
// listener, so that unwatch can take the listener off again. Weak, so that
// an entry goes with its handle.
const abortListeners = new WeakMap();

// For each handle: the paths its watch call named, as path.resolve read
// the given spelling then and as the real path was then, and the spelling
// given, which the add-on looks its watch up by.
const namedPaths = new WeakMap();

// The spelling the add-on knows for a path that names the same as one
// given to watch: './proj', '/abs/./proj' and '/abs/proj/' name one path.
// Letter case counts, as it does to path.resolve.
function knownSpelling(handle, path) {
  const named = namedPaths.get(handle);
  if (named === undefined || typeof path !== 'string' || path === '' || path.includes('\0')) {
    return path;
  }
  const wanted = resolve(path);
  if (wanted === named.resolved) return named.given;
  if (wanted === named.real) return named.real;
  return path;
}

function forgetSignal(handle) {
  const entry = abortListeners.get(handle);
  if (entry === undefined) return;
  abortListeners.delete(handle);
  entry.signal.removeEventListener('abort', entry.listener);
}

exports.watch = function watch(path, callback, options) {
  // The add-on checks every argument, options.signal included; the ignore
  // option is read here first, once the path and the callback have the
  // right types, so that the add-on still reports those first.
  let target = callback;
  let given = options;
  let where;
  if (typeof path === 'string' && typeof callback === 'function' &&
      options !== null && typeof options === 'object' && !Array.isArray(options)) {
    const ignore = readIgnore(options.ignore);
    if (ignore !== undefined) {
      given = {
        persistent: options.persistent,
        signal: options.signal,
        ignore: ignore.globs,
        poll: options.poll,
        pollInterval: options.pollInterval,
        pollNotice: options.pollNotice,
        highWaterMark: options.highWaterMark,
      };
      if (ignore.filter !== undefined) {
        where = { root: undefined };
        target = filteredCallback(callback, ignore.filter, where);
      }
    }
  }
  const handle = addon.watch(path, target, given);
  const real = realRoot(path);
  if (where !== undefined) where.root = real;
  namedPaths.set(handle, { given: path, resolved: resolve(path), real });
  const signal = options == null ? undefined : options.signal;
  if (signal === undefined) return handle;
  if (signal.aborted) {
    // As if aborted right after the call: the callback is never called and
    // the handle holds nothing.
    addon.unwatch(handle, path);
    return handle;
  }
  const listener = () => {
    abortListeners.delete(handle);
    addon.unwatch(handle, path);
  };
  signal.addEventListener('abort', listener, { once: true });
  abortListeners.set(handle, { signal, listener });
  return handle;
};

exports.unwatch = function unwatch(handle, path) {
  const result = addon.unwatch(handle, knownSpelling(handle, path));
  forgetSignal(handle);
  return result;
};

exports.subscribe = subscribe;
exports.events = events;
exports.writeSnapshot = writeSnapshot;
exports.getEventsSince = getEventsSince;

'use strict';

// The package's face: the native add-on's watch and unwatch, with the
// signal option on top. Plain assignments to exports, so that Node.js sees
// both names as named exports of an ES module import.
const { realpathSync } = require('node:fs');
const { resolve } = require('node:path');
const addon = require('./addon.js');
const { readIgnore, filteredCallback } = require('./ignore.js');

// The root the events' paths start with: they are real paths.
function realRoot(path) {
  try {
    return realpathSync(path);
  } catch {
    return resolve(path);
  }
}

// For each handle whose watch listens to a signal: the signal and the
// listener, so that unwatch can take the listener off again. Weak, so that
// an entry goes with its handle.
const abortListeners = new WeakMap();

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
  if (where !== undefined) where.root = realRoot(path);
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
  const result = addon.unwatch(handle, path);
  forgetSignal(handle);
  return result;
};

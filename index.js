'use strict';

// The package's face: the native add-on's watch and unwatch, with the
// signal option on top. Plain assignments to exports, so that Node.js sees
// both names as named exports of an ES module import.
const addon = require('./addon.js');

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
  // The add-on checks every argument, options.signal included.
  const handle = addon.watch(path, callback, options);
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

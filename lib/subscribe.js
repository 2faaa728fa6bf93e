'use strict';

// subscribe: watch without the wait for its start-up walk. The add-on's
// startWatch starts the stream, whose own worker walks the tree, and
// settles its promise once every directory is watched, so the caller's
// event loop runs on meanwhile. The event texts that arrive in one turn of
// the loop are one batch: parsed in one call, filtered by the ignore
// patterns that only JavaScript can apply, gathered for options.batchMs
// and coalesced.

const addon = require('../addon.js');
const { readIgnore, relativeTo, isFolderEvent } = require('../ignore.js');
const { coalesce } = require('./coalesce.js');
const { realRoot } = require('./paths.js');

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function looksLikeSignal(value) {
  return (
    value !== null && typeof value === 'object' &&
    typeof value.aborted === 'boolean' && typeof value.addEventListener === 'function'
  );
}

// Reads the options that are subscribe's own and those of watch: the
// options for the add-on, and what this side applies itself.
function readOptions(path, callback, options) {
  const own = { batchMs: 0, coalesce: false, signal: undefined, filter: undefined, persistent: true };
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    return { own, native: options };
  }
  const { batchMs = 0, coalesce: merge = false } = options;
  if (typeof batchMs !== 'number' || !Number.isFinite(batchMs) || batchMs < 0) {
    throw invalid('options.batchMs must be a number of milliseconds, 0 or more');
  }
  if (typeof merge !== 'boolean') throw invalid('options.coalesce must be a boolean');
  own.batchMs = batchMs;
  own.coalesce = merge;
  own.persistent = options.persistent !== false;
  // The add-on checks the signal's shape, as for watch; one that passes is
  // listened to here.
  if (looksLikeSignal(options.signal)) own.signal = options.signal;
  const native = {
    persistent: options.persistent,
    signal: options.signal,
    ignore: options.ignore,
    poll: options.poll,
    pollInterval: options.pollInterval,
    pollNotice: options.pollNotice,
    highWaterMark: options.highWaterMark,
  };
  // As in watch: the add-on reports a bad path or callback before a bad
  // ignore pattern.
  if (typeof path === 'string' && typeof callback === 'function') {
    const ignore = readIgnore(options.ignore);
    if (ignore !== undefined) {
      native.ignore = ignore.globs;
      own.filter = ignore.filter;
    }
  }
  return { own, native };
}

class Subscription {
  #stop;

  constructor(stop) {
    this.#stop = stop;
  }

  // Resolves once the watch has ended; no batch is delivered after the
  // call.
  unsubscribe() {
    return this.#stop();
  }
}

function subscribe(path, callback, options) {
  let read;
  try {
    read = readOptions(path, callback, options);
  } catch (error) {
    return Promise.reject(error);
  }
  const { own, native } = read;
  let handle;
  let started = false;
  let ended = false;
  let root;
  // What the add-on has called back with since the last flush, in order:
  // event texts, and errors. Held until the start is over.
  let arrived = [];
  let flushing = false;
  let gathered = [];
  let timer;
  let onAbort;

  function deliver() {
    timer = undefined;
    if (ended || gathered.length === 0) return;
    const events = own.coalesce ? coalesce(gathered) : gathered;
    gathered = [];
    if (events.length > 0) callback(null, events);
  }

  function take(texts) {
    let events = JSON.parse(`[${texts.join(',')}]`);
    if (own.filter !== undefined) {
      events = events.filter((event) => {
        const rel = relativeTo(root, event.paths[0]);
        return rel === undefined || !own.filter(rel, isFolderEvent(event.type));
      });
    }
    if (events.length === 0) return;
    for (const event of events) gathered.push(event);
    if (own.batchMs === 0) {
      deliver();
    } else if (timer === undefined) {
      timer = setTimeout(deliver, own.batchMs);
      if (!own.persistent) timer.unref();
    }
  }

  function flush() {
    flushing = false;
    if (!started || ended) return;
    const items = arrived;
    arrived = [];
    let texts = [];
    for (const item of items) {
      if (ended) return;
      if (typeof item === 'string') {
        texts.push(item);
        continue;
      }
      if (texts.length > 0) take(texts);
      texts = [];
      // What came before the error is delivered before it.
      clearTimeout(timer);
      deliver();
      if (!ended) callback(item);
    }
    if (texts.length > 0 && !ended) take(texts);
  }

  function scheduleFlush() {
    if (flushing) return;
    flushing = true;
    // The add-on hands over what it has queued within one turn of the
    // loop; the check phase comes after that turn's callbacks.
    setImmediate(flush);
  }

  function arrive(error, json) {
    if (ended) return;
    arrived.push(error ? error : json);
    if (started) scheduleFlush();
  }

  function stop() {
    if (!ended) {
      ended = true;
      clearTimeout(timer);
      gathered = [];
      arrived = [];
      if (onAbort !== undefined) own.signal.removeEventListener('abort', onAbort);
      // The add-on drops what is still queued and lets the callback go
      // before this returns.
      addon.unwatch(handle, path);
    }
    return Promise.resolve();
  }

  let starting;
  try {
    starting = addon.startWatch(path, typeof callback === 'function' ? arrive : callback, native);
  } catch (error) {
    return Promise.reject(error);
  }
  return starting.then((h) => {
    handle = h;
    started = true;
    root = realRoot(path);
    const subscription = new Subscription(stop);
    if (own.signal !== undefined) {
      if (own.signal.aborted) {
        // As with watch: a subscription that holds nothing.
        stop();
        return subscription;
      }
      onAbort = () => stop();
      own.signal.addEventListener('abort', onAbort, { once: true });
    }
    if (arrived.length > 0) scheduleFlush();
    return subscription;
  });
}

module.exports = { subscribe, Subscription };

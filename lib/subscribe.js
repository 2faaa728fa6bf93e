'use strict';

// subscribe: watch with its start-up walk on a worker thread, so that the
// caller's event loop runs on while every directory gets its watch. The
// worker forwards each batch that the native side delivered together; here
// the batches are parsed, filtered by the ignore patterns that only
// JavaScript can apply, gathered for options.batchMs and coalesced.

const { Worker, SHARE_ENV } = require('node:worker_threads');
const { join } = require('node:path');
const { readIgnore, relativeTo, isFolderEvent } = require('../ignore.js');
const { coalesce } = require('./coalesce.js');
const { realRoot } = require('./paths.js');

const kWorkerFile = join(__dirname, 'subscribe_worker.js');

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

// An error rebuilt from the worker's errorData, with the class, message
// and code that watch would have thrown here.
function rebuiltError(data) {
  if ('thrown' in data) return data.thrown;
  const Type = { TypeError, RangeError, SyntaxError }[data.name] ?? Error;
  const error = new Type(data.message);
  if (data.code !== undefined) error.code = data.code;
  if (data.stack !== undefined) error.stack = data.stack;
  return error;
}

function looksLikeSignal(value) {
  return (
    value !== null && typeof value === 'object' &&
    typeof value.aborted === 'boolean' && typeof value.addEventListener === 'function'
  );
}

// A value for the worker that the add-on judges as it would judge the
// given one: values that cannot be copied to another thread stand in as
// one of the same kind.
function forWorker(value, standIn) {
  try {
    return structuredClone(value);
  } catch {
    return standIn;
  }
}

// Reads the options that are subscribe's own and those of watch: the
// options for the worker's watch, and what this thread applies itself.
function readOptions(path, callback, options) {
  const own = { batchMs: 0, coalesce: false, signal: undefined, filter: undefined, persistent: true };
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    return { own, native: forWorker(options, 0) };
  }
  const { batchMs = 0, coalesce: merge = false } = options;
  if (typeof batchMs !== 'number' || !Number.isFinite(batchMs) || batchMs < 0) {
    throw invalid('options.batchMs must be a number of milliseconds, 0 or more');
  }
  if (typeof merge !== 'boolean') throw invalid('options.coalesce must be a boolean');
  own.batchMs = batchMs;
  own.coalesce = merge;
  own.persistent = options.persistent !== false;
  const native = {
    persistent: forWorker(options.persistent, {}),
    highWaterMark: forWorker(options.highWaterMark, {}),
  };
  // A signal stays on this thread; one of the wrong shape goes to the
  // add-on, which refuses it as watch does.
  if (looksLikeSignal(options.signal)) {
    own.signal = options.signal;
  } else {
    native.signal = forWorker(options.signal, {});
  }
  // As in watch: the add-on reports a bad path or callback before a bad
  // ignore pattern.
  if (typeof path === 'string' && typeof callback === 'function') {
    const ignore = readIgnore(options.ignore);
    if (ignore !== undefined) {
      native.ignore = ignore.globs;
      own.filter = ignore.filter;
    }
  } else {
    native.ignore = forWorker(options.ignore, {});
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
  return new Promise((resolve, reject) => {
    const worker = new Worker(kWorkerFile, {
      workerData: { path: forWorker(path, 0), callbackIsFunction: typeof callback === 'function', options: native },
      // The worker reads no environment of its own: sharing the process's
      // spares the copy, on the caller's thread.
      env: SHARE_ENV,
    });
    let started = false;
    let ended = false;
    let root;
    let gathered = [];
    let timer;
    let onAbort;
    const exited = new Promise((done) => worker.once('exit', done));

    function deliver() {
      timer = undefined;
      if (ended || gathered.length === 0) return;
      const events = own.coalesce ? coalesce(gathered) : gathered;
      gathered = [];
      if (events.length > 0) callback(null, events);
    }

    function take(batch) {
      let events = JSON.parse(batch);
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

    function stop() {
      if (!ended) {
        ended = true;
        clearTimeout(timer);
        gathered = [];
        if (onAbort !== undefined) own.signal.removeEventListener('abort', onAbort);
        worker.postMessage('stop');
      }
      return exited.then(() => undefined);
    }

    worker.on('message', (message) => {
      if (message.ready) {
        started = true;
        root = realRoot(path);
        if (!own.persistent) worker.unref();
        if (own.signal !== undefined) {
          if (own.signal.aborted) {
            // As with watch: a subscription that holds nothing.
            stop();
          } else {
            onAbort = () => stop();
            own.signal.addEventListener('abort', onAbort, { once: true });
          }
        }
        resolve(new Subscription(stop));
      } else if (message.failed) {
        ended = true;
        reject(rebuiltError(message.failed));
      } else if (ended) {
        // Sent before the worker saw the stop.
      } else if (message.batch !== undefined) {
        take(message.batch);
      } else if (message.error) {
        // What came before the error is delivered before it.
        clearTimeout(timer);
        deliver();
        callback(rebuiltError(message.error));
      }
    });
    worker.on('exit', () => {
      if (started || ended) return;
      ended = true;
      reject(new Error('treewatch: the thread of the watch ended before the watch started'));
    });
    worker.on('error', (error) => {
      // The worker itself failed (it could not load the add-on, say).
      if (!started) {
        ended = true;
        reject(error);
      } else if (!ended) {
        ended = true;
        callback(error);
      }
    });
  });
}

module.exports = { subscribe, Subscription };

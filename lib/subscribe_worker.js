'use strict';

// The worker thread behind one subscription. It runs watch, whose start-up
// walk blocks this thread instead of the caller's, and forwards what the
// callback gets: the event texts that arrive in one turn of this thread's
// event loop go together as one batch, joined into one JSON array so that
// the caller parses them in one call.

const { parentPort, workerData } = require('node:worker_threads');
const addon = require('../addon.js');

// An error as plain data: the members a caller tests (name, message,
// code) survive the trip between threads, which a thrown Error's own
// members other than message would not.
function errorData(error) {
  if (!(error instanceof Error)) return { thrown: error };
  return { name: error.name, message: error.message, code: error.code, stack: error.stack };
}

let pending = [];
let flushing = false;

function flush() {
  flushing = false;
  if (pending.length === 0) return;
  const batch = `[${pending.join(',')}]`;
  pending = [];
  parentPort.postMessage({ batch });
}

function callback(error, json) {
  if (error) {
    // What came before the error is delivered before it.
    flush();
    parentPort.postMessage({ error: errorData(error) });
    return;
  }
  pending.push(json);
  if (!flushing) {
    flushing = true;
    // The channel hands over everything it has queued within one turn of
    // the loop; the check phase comes after that turn's callbacks.
    setImmediate(flush);
  }
}

const { path, callbackIsFunction, options } = workerData;
let handle;
try {
  handle = addon.watch(path, callbackIsFunction ? callback : null, options);
} catch (error) {
  parentPort.postMessage({ failed: errorData(error) });
  parentPort.close();
}

if (handle !== undefined) {
  parentPort.on('message', (message) => {
    if (message !== 'stop') return;
    addon.unwatch(handle, path);
    pending = [];
    // Nothing is left to keep this thread alive: it ends, and the caller's
    // unsubscribe with it.
    parentPort.close();
  });
  parentPort.postMessage({ ready: true });
}

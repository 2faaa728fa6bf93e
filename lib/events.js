'use strict';

// events: a subscription read as an async iterator, in the manner of
// fs.promises.watch. Each step gives one batch. The batches wait here
// until they are read; an error from the watch, or the abort of
// options.signal, is thrown by the next step and ends the iteration.
// Leaving the loop (break, return, a throw) unsubscribes.

const { subscribe } = require('./subscribe.js');

function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

function events(path, options) {
  const signal = options?.signal;
  const queue = [];
  const readers = [];
  let failure;
  let finished = false;

  function settle() {
    while (readers.length > 0 && (queue.length > 0 || failure !== undefined || finished)) {
      const reader = readers.shift();
      if (queue.length > 0) {
        reader.resolve({ value: queue.shift(), done: false });
      } else if (failure !== undefined) {
        reader.reject(failure);
        failure = undefined;
        finished = true;
      } else {
        reader.resolve({ value: undefined, done: true });
      }
    }
  }

  // A signal ends the iteration here; the subscription is not given it,
  // so that it is unsubscribed once, by end(). One of the wrong shape goes
  // on, to be refused as watch refuses it.
  const usable = typeof signal?.addEventListener === 'function' && typeof signal.aborted === 'boolean';
  const own = usable ? { ...options, signal: undefined } : options;
  const started = subscribe(path, (error, batch) => {
    if (finished) return;
    if (error) {
      failure ??= error;
      end();
    } else {
      queue.push(batch);
    }
    settle();
  }, own);
  let stopped;

  function end() {
    if (stopped === undefined) {
      stopped = started.then((subscription) => subscription.unsubscribe(), () => undefined);
    }
    return stopped;
  }

  started.catch((error) => {
    failure ??= error;
    settle();
  });

  let onAbort;
  if (usable) {
    onAbort = () => {
      failure ??= abortError(signal);
      queue.length = 0;
      end();
      settle();
    };
    if (signal.aborted) onAbort();
    else signal.addEventListener('abort', onAbort, { once: true });
  }

  async function finish() {
    finished = true;
    queue.length = 0;
    if (onAbort !== undefined) signal.removeEventListener('abort', onAbort);
    settle();
    await end();
    return { value: undefined, done: true };
  }

  return {
    next() {
      return new Promise((resolve, reject) => {
        readers.push({ resolve, reject });
        settle();
      });
    },
    return: finish,
    async throw(error) {
      await finish();
      throw error;
    },
    [Symbol.asyncIterator]() {
      return this;
    },
  };
}

module.exports = { events };

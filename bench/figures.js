'use strict';

// What bench/run.js and bench/compare.js share: one case run by a worker in
// a process of its own, and the figures taken over repetitions.

const { spawn } = require('node:child_process');

// Runs `node --expose-gc workerFile impl caseName params` and resolves with
// the worker's RESULT, or with { failed } when it gives none in time.
function runWorker(workerFile, impl, caseName, params, timeoutMs) {
  return new Promise((resolve) => {
    const child = spawn(
      process.execPath,
      ['--expose-gc', workerFile, impl, caseName, JSON.stringify(params)],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    let output = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      output += chunk;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    // 'close', not 'exit': the result may still be in the pipe at exit.
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const line = output.split('\n').find((l) => l.startsWith('RESULT '));
      if (line) resolve(JSON.parse(line.slice('RESULT '.length)));
      else resolve({ failed: `worker ended with ${signal || `status ${code}`} and no result` });
    });
  });
}

// The median of the values that are numbers; null if there are none.
function median(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return null;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// Nearest-rank percentile of values sorted in ascending order.
function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

module.exports = { runWorker, median, percentile };

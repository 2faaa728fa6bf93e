'use strict';

const { realpathSync } = require('node:fs');
const { resolve } = require('node:path');

// The root the events' paths start with: they are real paths.
function realRoot(path) {
  try {
    return realpathSync(path);
  } catch {
    return resolve(path);
  }
}

module.exports = { realRoot };

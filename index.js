'use strict';

// The package's face: the two functions of the native add-on.
const addon = require('./addon.js');

module.exports = {
  watch: addon.watch,
  unwatch: addon.unwatch,
};

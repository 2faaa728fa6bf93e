'use strict';

// The package's face: the two functions of the native add-on.
const addon = require('./build/Release/treewatch.node');

module.exports = {
  watch: addon.watch,
  unwatch: addon.unwatch,
};

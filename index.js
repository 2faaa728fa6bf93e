'use strict';

module.exports = require('./build/Release/treewatch.node');

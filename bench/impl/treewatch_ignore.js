'use strict';

// treewatch with 50 ignore globs, the kind a project's .gitignore holds,
// none of which matches a file the burst writes: the cost of matching.

const treewatch = require('./treewatch');

const kGlobs = [
  '**/node_modules', '**/.git', '**/.hg', '**/.svn', '**/.DS_Store', '**/Thumbs.db', 'dist/', 'build/', 'out/',
  'coverage/', '.nyc_output', '**/*.log', '**/npm-debug.log*', '**/yarn-error.log*', '**/*.tmp', '**/*.swp',
  '**/*~', '**/#*#', '.cache', '.parcel-cache', '.next', '.nuxt', '.turbo', '.vercel', '.idea', '.vscode',
  '**/*.map', '**/*.min.js', '**/__pycache__', '**/*.pyc', 'target/', 'vendor/', 'tmp/', 'temp/', '**/.env',
  '**/.env.*', '**/*.bak', '**/*.orig', '**/*.rej', 'bower_components', 'jspm_packages', '.sass-cache',
  '**/*.o', '**/*.obj', '**/*.class', 'logs/', '.yarn/cache', '.pnp.*', '**/.eslintcache', '**/*.tsbuildinfo',
];
if (kGlobs.length !== 50) throw new Error(`the burst is measured with 50 globs, not ${kGlobs.length}`);

module.exports = {
  label: 'treewatch, 50 ignore globs',
  kGlobs,
  load: treewatch.load,
  start(root, onEvent, onError, options) {
    return treewatch.start(root, onEvent, onError, { ignore: kGlobs, ...options });
  },
};

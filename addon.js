'use strict';

// Finds the native add-on. node-gyp-build looks in build/Release first (a
// build from source: the install step made it because no prebuilt binary
// loads here, or a developer did), then in prebuilds/<platform>-<arch>/ for
// a binary whose tags (napi, glibc or musl) fit this process.

const path = require('node:path');
const load = require('node-gyp-build');

const root = __dirname;
const target = `${process.platform}-${process.arch}`;

// On Windows the compiler is MSVC, from Visual Studio's C++ workload.
const compiler = process.platform === 'win32'
  ? 'Visual Studio 2022 or its Build Tools, with the C++ workload'
  : 'GCC 12 or Clang 14 or later';

function fail(what, cause) {
  const error = new Error(
    `treewatch: ${what}\n` +
      `Build it from source: install CMake 3.20 or later and a C++20 compiler ` +
      `(${compiler}), then run \`npm rebuild treewatch\`. ` +
      `An install with --ignore-scripts skips that step, and so does npm's ` +
      `install-script approval (npm 11 warns, later versions block) until ` +
      `treewatch is allowed: \`npm install-scripts approve treewatch\`, or ` +
      `"allowScripts": { "treewatch": true } in your package.json ` +
      `(for a global install, --allow-scripts=treewatch).`,
    { cause },
  );
  error.code = 'TREEWATCH_NO_ADDON';
  return error;
}

let file;
try {
  file = load.resolve(root);
} catch (error) {
  throw fail(`no prebuilt add-on for ${target} ships in ${path.join(root, 'prebuilds')}, and there is no local build in ${path.join(root, 'build', 'Release')}.`, error);
}

try {
  module.exports = require(file);
} catch (error) {
  throw fail(`the add-on ${file} does not load on ${target}: ${error.message}`, error);
}

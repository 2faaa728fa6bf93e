#!/usr/bin/env node
'use strict';

// The package's install step. When the prebuilt add-on for this platform
// loads, there is nothing to do. Otherwise the add-on is built from source
// into build/Release, with CMake alone (cmake-js is only a devDependency);
// without the tools for that, the install fails with the list of what is
// missing. `npm install --build-from-source` builds even when a prebuilt
// binary would load, and so does a checkout of the repository, whose
// prebuilds/ may be older than its sources.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const target = `${process.platform}-${process.arch}`;

// Loads the prebuilt binary in a child process, so that a binary that does
// not fit this system cannot take the install step down with it.
function prebuiltLoads() {
  const loader = JSON.stringify(path.join(root, 'addon.js'));
  const probe = spawnSync(
    process.execPath,
    ['-e', `try { require(${loader}); } catch (e) { process.stderr.write(e.message.split('\\n')[0]); process.exit(1); }`],
    { env: { ...process.env, PREBUILDS_ONLY: '1' }, encoding: 'utf8' },
  );
  return { loads: probe.status === 0, why: probe.stderr.replace(/^treewatch: /, '').replace(/\.$/, '') };
}

function onPath(name) {
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  const exts = process.platform === 'win32' ? ['.exe', '.cmd', ''] : [''];
  for (const dir of dirs) {
    for (const ext of exts) {
      const file = path.join(dir, name + ext);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        if (fs.statSync(file).isFile()) return file;
      } catch {
        // Not here; the next directory may have it.
      }
    }
  }
  return null;
}

function cmakeVersion(cmake) {
  const out = spawnSync(cmake, ['--version'], { encoding: 'utf8' });
  const match = /cmake version (\d+)\.(\d+)/.exec(out.stdout || '');
  return match ? [Number(match[1]), Number(match[2])] : null;
}

// Visual Studio (or its Build Tools) with the C++ tools for this machine,
// which CMake's default generator on Windows finds by itself: its folder,
// as its installer's locator reports it, or null.
function visualStudio() {
  const base = process.env['ProgramFiles(x86)'] || process.env.ProgramFiles;
  if (!base) return null;
  const vswhere = path.join(base, 'Microsoft Visual Studio', 'Installer', 'vswhere.exe');
  if (!fs.existsSync(vswhere)) return null;
  const tools = process.arch === 'arm64'
    ? 'Microsoft.VisualStudio.Component.VC.Tools.ARM64'
    : 'Microsoft.VisualStudio.Component.VC.Tools.x86.x64';
  const found = spawnSync(vswhere, ['-latest', '-products', '*', '-requires', tools, '-property', 'installationPath'], {
    encoding: 'utf8',
  });
  const where = (found.stdout || '').trim().split(/\r?\n/)[0];
  return found.status === 0 && where ? where : null;
}

// The compiler, and the CMake arguments that choose it: $CXX when set; on
// Windows Visual Studio (through its generator), else MSVC's cl (a
// developer prompt) or MinGW's g++ on PATH; elsewhere c++, g++ or clang++.
function compiler() {
  if (process.env.CXX) {
    const named = onPath(process.env.CXX) || (fs.existsSync(process.env.CXX) ? process.env.CXX : null);
    return named && { name: named, args: [] };
  }
  if (process.platform === 'win32') {
    const studio = visualStudio();
    const platform = { x64: 'x64', arm64: 'ARM64', ia32: 'Win32' }[process.arch];
    if (studio && platform) return { name: `Visual Studio in ${studio}`, args: ['-A', platform] };
    // Without Visual Studio's generator, CMake needs a build tool beside
    // the compiler: Ninja, or the make that comes with it.
    const ninja = onPath('ninja') ? ['-G', 'Ninja'] : null;
    const cl = onPath('cl');
    const nmake = onPath('nmake') ? ['-G', 'NMake Makefiles'] : null;
    if (cl && (ninja || nmake)) return { name: cl, args: ninja || nmake };
    const make = onPath('mingw32-make') ? ['-G', 'MinGW Makefiles'] : null;
    for (const name of ['g++', 'clang++']) {
      const found = onPath(name);
      if (found && (ninja || make)) return { name: found, args: ninja || make };
    }
    return null;
  }
  for (const name of ['c++', 'g++', 'clang++']) {
    const found = onPath(name);
    if (found) return { name: found, args: [] };
  }
  return null;
}

const kCompilerNeeded = process.platform === 'win32'
  ? 'a C++20 compiler: Visual Studio 2022 or its Build Tools with the C++ workload ("Desktop development with C++"), or cl or MinGW\'s g++ on PATH with Ninja or its make'
  : 'a C++20 compiler on PATH (GCC 12 or Clang 14 or later; $CXX names another)';

// The Node-API headers: the npm package, or those that come with Node.js.
function napiHeaders() {
  try {
    return path.join(path.dirname(require.resolve('node-api-headers/package.json', { paths: [root] })), 'include');
  } catch {
    const bundled = path.join(path.dirname(process.execPath), '..', 'include', 'node');
    return fs.existsSync(path.join(bundled, 'node_api.h')) ? bundled : null;
  }
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

function buildFromSource(why, { tidy }) {
  const cmake = onPath('cmake');
  const version = cmake && cmakeVersion(cmake);
  const cmakeOk = version && (version[0] > 3 || (version[0] === 3 && version[1] >= 20));
  const cxx = compiler();
  const headers = napiHeaders();
  if (!cmakeOk || !cxx || !headers) {
    const line = (ok, text, found) => `  [${ok ? 'found' : 'missing'}] ${text}${found ? `: ${found}` : ''}`;
    console.error(
      [
        `treewatch: ${why}. Building from source needs:`,
        line(cmakeOk, 'CMake 3.20 or later on PATH', cmake ? `${cmake}${version ? ` (${version.join('.')})` : ''}` : ''),
        line(cxx, kCompilerNeeded, cxx && cxx.name),
        line(headers, 'the Node-API headers (the node-api-headers package, or include/node beside Node.js)', headers),
        'Install what is missing, then run `npm rebuild treewatch`.',
      ].join('\n'),
    );
    process.exit(1);
  }
  console.error(`treewatch: ${why}; building from source with ${cmake} and ${cxx.name}`);
  const build = path.join(root, 'build');
  run(cmake, [
    '-S', root, '-B', build,
    ...cxx.args,
    '-DCMAKE_BUILD_TYPE=Release',
    `-DCMAKE_JS_INC=${headers}`,
    `-DTREEWATCH_ADDON_DIR=${path.join(build, 'Release')}`,
  ]);
  run(cmake, ['--build', build, '--target', 'treewatch_addon', '--config', 'Release', '--parallel']);
  if (tidy) {
    // An installed package keeps the add-on, not the objects it was made of.
    const addon = path.join(build, 'Release', 'treewatch.node');
    const kept = path.join(root, '.treewatch.node');
    fs.renameSync(addon, kept);
    fs.rmSync(build, { recursive: true, force: true });
    fs.mkdirSync(path.dirname(addon), { recursive: true });
    fs.renameSync(kept, addon);
  }
}

function main() {
  const checkout = fs.existsSync(path.join(root, '.git'));
  const forced = process.env.npm_config_build_from_source === 'true';
  if (!checkout && !forced) {
    const probe = prebuiltLoads();
    if (probe.loads) return;
    buildFromSource(probe.why || `no prebuilt add-on loads on ${target}`, { tidy: true });
    return;
  }
  // A developer's checkout builds as it always has, through cmake-js when
  // it is installed.
  let cmakeJs = null;
  try {
    cmakeJs = require.resolve('cmake-js/bin/cmake-js', { paths: [root] });
  } catch {
    // Not installed: CMake alone does it.
  }
  if (cmakeJs) {
    run(process.execPath, [cmakeJs, 'compile']);
  } else {
    buildFromSource(forced ? 'building from source as asked' : 'building the checkout from source', { tidy: !checkout });
  }
}

main();

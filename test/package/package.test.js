'use strict';

// The package as a user gets it: npm pack (which builds the prebuilt
// binaries), then an install of the tarball into a fresh folder on a PATH
// that has Node.js and npm but no CMake and no compiler. Also the prebuilt
// binaries themselves: what they need of the system they load on.
//
// TREEWATCH_TEST_NODE names another node to install and run with, such as
// the linux-arm64 Node.js under qemu-user (tools/test-node-versions.sh
// --target linux-arm64 sets that up).

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const repoRoot = path.resolve(__dirname, '..', '..');
const nodeBin = process.env.TREEWATCH_TEST_NODE || process.execPath;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-package-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

// The glibc that the oldest supported distributions have.
const GLIBC_CEILING = [2, 28];
// What a prebuilt Linux add-on may need: the C library and its parts, and
// libgcc_s, which glibc and Node.js load anyway.
const ALLOWED_NEEDED = new Set([
  'libc.so.6',
  'libpthread.so.0',
  'libgcc_s.so.1',
  'ld-linux-x86-64.so.2',
  'ld-linux-aarch64.so.1',
  // musl's C library, thread calls included (Alpine).
  'libc.musl-x86_64.so.1',
  'libc.musl-aarch64.so.1',
]);
const NODE_API_ENTRY_POINTS = new Set(['napi_register_module_v1', 'node_api_module_get_api_version_v1']);

function run(command, args, options = {}) {
  const started = process.hrtime.bigint();
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600000, ...options });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const shown = `${command} ${args.join(' ')}\nstatus ${result.status}\n--- stdout\n${result.stdout}\n--- stderr\n${result.stderr}`;
  return { ...result, seconds, shown };
}

function which(name, searchPath) {
  for (const dir of searchPath.split(path.delimiter)) {
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // Not in this directory.
    }
  }
  return null;
}

// A PATH with node, npm and a shell for npm's scripts, and nothing else.
function bareBin() {
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.symlinkSync(nodeBin, path.join(bin, 'node'));
  // npm and npx are scripts that run on the node of the PATH.
  for (const name of ['npm', 'npx', 'sh']) {
    const found = which(name, process.env.PATH);
    assert.ok(found, `${name} is not on PATH`);
    fs.symlinkSync(found, path.join(bin, name));
  }
  return bin;
}

let tarball;
let bin;
let target;
// The tarball's files, and the binaries that the prepack step says it built.
let packedFiles;
let built;
let packOutput;

test.before(() => {
  const packed = run('npm', ['pack', '--json', '--pack-destination', work], { cwd: repoRoot });
  assert.strictEqual(packed.status, 0, packed.shown);
  const [info] = JSON.parse(packed.stdout.slice(packed.stdout.indexOf('[')));
  tarball = path.join(work, info.filename);
  packedFiles = info.files.map((f) => f.path);
  packOutput = packed.stdout + packed.stderr;
  built = [...packOutput.matchAll(/^prebuild: (prebuilds\/\S+) \(\d+ bytes\)$/gm)].map((m) => m[1]);
  bin = bareBin();
  const probed = run(nodeBin, ['-p', 'process.platform + "-" + process.arch']);
  assert.strictEqual(probed.status, 0, probed.shown);
  target = probed.stdout.trim();
  console.log(`# node ${nodeBin} (${target})`);
  console.log(`# tarball ${info.filename}: ${info.size} bytes, unpacked ${info.unpackedSize} bytes`);
});

function freshApp(name) {
  const app = path.join(work, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }));
  return app;
}

function install(app, extraArgs) {
  return run('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', ...extraArgs, tarball], {
    cwd: app,
    env: { ...process.env, PATH: bin },
  });
}

function duBytes(dir) {
  let total = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) total += fs.statSync(path.join(entry.parentPath ?? entry.path, entry.name)).size;
  }
  return total;
}

// A program of the user's: loads the package, watches a fresh directory,
// creates a file there and waits for its event, then stops.
const USER_PROGRAM = {
  'use-require.cjs': `
const { watch, unwatch } = require('treewatch');
const loaded = require('node-gyp-build').resolve(require('node:path').dirname(require.resolve('treewatch')));
`,
  'use-import.mjs': `
import treewatch from 'treewatch';
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const { watch, unwatch } = treewatch;
const loaded = require('node-gyp-build').resolve(require('node:path').dirname(require.resolve('treewatch')));
`,
};
const USER_PROGRAM_BODY = `
const fs = require('node:fs');
const dir = fs.realpathSync(fs.mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tw-user-')));
const file = require('node:path').join(dir, 'new.txt');
const deadline = setTimeout(() => { console.log('no event for ' + file); process.exit(2); }, 20000);
const handle = watch(dir, (error, json) => {
  if (error) throw error;
  const event = JSON.parse(json);
  if (event.paths[0] === file && event.type.create) {
    unwatch(handle, dir);
    clearTimeout(deadline);
    fs.rmSync(dir, { recursive: true });
    console.log('reported ' + JSON.stringify(event.type) + ' from ' + loaded);
  }
});
fs.writeFileSync(file, 'x');
`;

function runUserProgram(app, name) {
  const file = path.join(app, name);
  fs.writeFileSync(file, USER_PROGRAM[name] + USER_PROGRAM_BODY);
  return run(nodeBin, [file], { cwd: app, env: { ...process.env, PATH: bin } });
}

test('the tarball holds every binary that npm pack built or found in prebuilds/, and no test-only source', () => {
  assert.ok(built.length > 0, `the prepack step names no binary it built:\n${packOutput}`);
  assert.deepStrictEqual(built.filter((f) => !packedFiles.includes(f)), [], packedFiles.join('\n'));
  const onDisk = fs.readdirSync(path.join(repoRoot, 'prebuilds'), { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => path.relative(repoRoot, path.join(e.parentPath ?? e.path, e.name)).split(path.sep).join('/'));
  assert.deepStrictEqual(onDisk.filter((f) => !packedFiles.includes(f)), [], packedFiles.join('\n'));
  // With Debian's cross compilers the Linux machine builds the other two
  // targets too, and says when it cannot; the release packs the binaries
  // its jobs built instead.
  const ready = packOutput.includes('TREEWATCH_PREBUILDS_READY');
  if (process.platform === 'linux' && process.arch === 'x64' && !ready) {
    for (const [file, compiler] of [
      ['prebuilds/linux-arm64/treewatch.napi.glibc.node', 'aarch64-linux-gnu-g++'],
      ['prebuilds/win32-x64/treewatch.node', 'x86_64-w64-mingw32-g++-posix'],
    ]) {
      if (which(compiler, process.env.PATH)) {
        assert.ok(built.includes(file), `${file} was not built:\n${packOutput}`);
      } else {
        assert.match(packOutput, new RegExp(`prebuild: ${file.split('/')[1]} left out: no ${compiler}`), packOutput);
      }
    }
  }
  const testOnly = packedFiles.filter((f) => f === 'binding/test_support.cc' ||
    /^(test|tools|bench|fuzz|build[^/]*|\.github|\.ci)\//.test(f));
  assert.deepStrictEqual(testOnly, [], 'test-only files in the tarball');
  // What a build from source needs is there.
  for (const file of ['CMakeLists.txt', 'binding/CMakeLists.txt', 'binding/module.cc', 'binding/win_host_hook.cc', 'scripts/install.js']) {
    assert.ok(packedFiles.includes(file), `${file} is not in the tarball`);
  }
});

test('the bare PATH has no CMake and no C or C++ compiler', () => {
  for (const tool of ['cmake', 'cc', 'gcc', 'c++', 'g++', 'clang', 'clang++']) {
    assert.strictEqual(which(tool, bin), null, `${tool} is on the bare PATH`);
  }
});

for (const { name, args } of [
  { name: 'with its install step', args: [] },
  { name: 'with --ignore-scripts', args: ['--ignore-scripts'] },
]) {
  test(`installed ${name} without CMake or a compiler, the package loads its prebuilt binary and reports a change`, () => {
    const app = freshApp(`app-${args.length ? 'ignore-scripts' : 'scripts'}`);
    const installed = install(app, args);
    assert.strictEqual(installed.status, 0, installed.shown);
    const pkg = path.join(app, 'node_modules', 'treewatch');
    console.log(`# install ${name}: ${installed.seconds.toFixed(2)} s, node_modules ${duBytes(path.join(app, 'node_modules'))} bytes`);
    assert.ok(!fs.existsSync(path.join(pkg, 'build')), 'the install built from source');
    assert.ok(!fs.existsSync(path.join(app, 'node_modules', 'cmake-js')), 'cmake-js was installed');
    for (const program of Object.keys(USER_PROGRAM)) {
      const used = runUserProgram(app, program);
      assert.strictEqual(used.status, 0, used.shown);
      const prebuilt = path.join(pkg, 'prebuilds', target);
      assert.match(used.stdout, /^reported \{"create":/m, used.shown);
      assert.ok(used.stdout.includes(`from ${prebuilt}${path.sep}`), used.shown);
    }
  });
}

test('without a binary for the platform, require and the install step say what is missing and what to do', () => {
  const app = freshApp('app-no-binary');
  const installed = install(app, ['--ignore-scripts']);
  assert.strictEqual(installed.status, 0, installed.shown);
  const pkg = path.join(app, 'node_modules', 'treewatch');
  fs.rmSync(path.join(pkg, 'prebuilds'), { recursive: true });

  const loaded = run(nodeBin, ['-e', "try { require('treewatch'); } catch (e) { console.log(e.code); console.log(e.message); process.exit(3); }"], {
    cwd: app,
    env: { ...process.env, PATH: bin },
  });
  assert.strictEqual(loaded.status, 3, loaded.shown);
  assert.match(loaded.stdout, /^TREEWATCH_NO_ADDON$/m, loaded.shown);
  assert.ok(loaded.stdout.includes(`no prebuilt add-on for ${target}`), loaded.shown);
  assert.match(loaded.stdout, /CMake 3\.20 or later and a C\+\+20 compiler.*npm rebuild treewatch/s, loaded.shown);

  const rebuilt = run('npm', ['rebuild', 'treewatch', '--foreground-scripts'], { cwd: app, env: { ...process.env, PATH: bin } });
  assert.notStrictEqual(rebuilt.status, 0, rebuilt.shown);
  assert.ok(rebuilt.stderr.includes(`no prebuilt add-on for ${target}`), rebuilt.shown);
  assert.match(rebuilt.stderr, /\[missing\] CMake 3\.20 or later on PATH/, rebuilt.shown);
  assert.match(rebuilt.stderr, /\[missing\] a C\+\+20 compiler on PATH/, rebuilt.shown);
  assert.match(rebuilt.stderr, /\[found\] the Node-API headers/, rebuilt.shown);
  assert.match(rebuilt.stderr, /npm rebuild treewatch/, rebuilt.shown);
});

test('without a binary for the platform but with the toolchain, the install step builds from source', {
  skip: nodeBin !== process.execPath && 'the toolchain here builds for this machine, not for the other node',
}, () => {
  const app = freshApp('app-source-build');
  const installed = install(app, ['--ignore-scripts']);
  assert.strictEqual(installed.status, 0, installed.shown);
  const pkg = path.join(app, 'node_modules', 'treewatch');
  fs.rmSync(path.join(pkg, 'prebuilds'), { recursive: true });

  const rebuilt = run('npm', ['rebuild', 'treewatch', '--foreground-scripts'], { cwd: app });
  assert.strictEqual(rebuilt.status, 0, rebuilt.shown);
  // The add-on stays, the objects it was made of do not.
  assert.deepStrictEqual(fs.readdirSync(path.join(pkg, 'build')), ['Release']);
  assert.deepStrictEqual(fs.readdirSync(path.join(pkg, 'build', 'Release')), ['treewatch.node']);
  const used = runUserProgram(app, 'use-require.cjs');
  assert.strictEqual(used.status, 0, used.shown);
  assert.ok(used.stdout.includes(`from ${path.join(pkg, 'build', 'Release')}${path.sep}`), used.shown);
});

// objdump's view of every prebuilt Linux binary in the tarball.
function prebuiltBinaries() {
  const unpacked = path.join(work, 'unpacked');
  if (!fs.existsSync(unpacked)) {
    fs.mkdirSync(unpacked);
    const untar = run('tar', ['-xzf', tarball, '-C', unpacked]);
    assert.strictEqual(untar.status, 0, untar.shown);
  }
  const prebuilds = path.join(unpacked, 'package', 'prebuilds');
  const found = [];
  for (const target of fs.readdirSync(prebuilds)) {
    if (!target.startsWith('linux-')) continue;
    for (const file of fs.readdirSync(path.join(prebuilds, target))) {
      found.push({ target, file: path.join(prebuilds, target, file) });
    }
  }
  return found;
}

function objdump(target) {
  const cross = { 'linux-arm64': 'aarch64-linux-gnu-objdump' }[target];
  return cross && which(cross, process.env.PATH) ? cross : 'objdump';
}

test('the tarball holds a prebuilt binary for the platform of the node under test', () => {
  assert.ok(
    prebuiltBinaries().some((b) => b.target === target),
    `no prebuilds/${target}/ in the tarball`,
  );
});

test('every prebuilt Linux binary needs glibc 2.28 at most (or musl), no libstdc++, only the C library and libgcc_s, and exports only its Node-API entry points', () => {
  const binaries = prebuiltBinaries();
  assert.ok(binaries.length > 0, 'no prebuilt Linux binary in the tarball');
  for (const { target, file } of binaries) {
    const musl = path.basename(file).includes('.musl.');
    const dynamic = run(objdump(target), ['-T', file]);
    assert.strictEqual(dynamic.status, 0, dynamic.shown);
    const versions = [...dynamic.stdout.matchAll(/\b(GLIBC|GLIBCXX|CXXABI)_([0-9.]+)/g)].map((m) => ({
      name: m[1],
      number: m[2].split('.').map(Number),
    }));
    const glibc = versions.filter((v) => v.name === 'GLIBC');
    if (musl) {
      assert.deepStrictEqual(glibc, [], `${file} is tagged musl but needs glibc`);
    } else {
      assert.ok(glibc.length > 0, `${file}: objdump -T shows no GLIBC_ version at all:\n${dynamic.stdout}`);
    }
    const tooNew = glibc.filter((v) => v.number[0] > GLIBC_CEILING[0] || (v.number[0] === GLIBC_CEILING[0] && v.number[1] > GLIBC_CEILING[1]));
    const tooNewLines = dynamic.stdout.split('\n').filter((line) => tooNew.some((v) => line.includes(`GLIBC_${v.number.join('.')}`)));
    assert.deepStrictEqual(tooNewLines, [], `${file} needs glibc newer than ${GLIBC_CEILING.join('.')}`);
    const cxx = dynamic.stdout.split('\n').filter((line) => /GLIBCXX_|CXXABI_/.test(line));
    assert.deepStrictEqual(cxx, [], `${file} needs the C++ runtime`);

    // Defined global and weak symbols; the local section symbols that some
    // linkers put in the table are not exports.
    const exported = dynamic.stdout
      .split('\n')
      .filter((line) => /^[0-9a-f]{8,} [gwu]/.test(line) && !line.includes('*UND*'))
      .map((line) => line.trim().split(/\s+/).pop());
    assert.ok(exported.includes('napi_register_module_v1'), `${file} does not export napi_register_module_v1`);
    assert.deepStrictEqual(exported.filter((name) => !NODE_API_ENTRY_POINTS.has(name)), [], `${file} exports more than its entry points`);

    const headers = run(objdump(target), ['-p', file]);
    assert.strictEqual(headers.status, 0, headers.shown);
    const needed = [...headers.stdout.matchAll(/^\s*NEEDED\s+(\S+)/gm)].map((m) => m[1]);
    const libc = musl ? /^libc\.musl-/ : /^libc\.so\.6$/;
    assert.ok(needed.some((lib) => libc.test(lib)), `${file}: no NEEDED C library in:\n${headers.stdout}`);
    assert.deepStrictEqual(needed.filter((lib) => !ALLOWED_NEEDED.has(lib)), [], `${file} needs unexpected libraries`);

    const symbols = run(objdump(target), ['-t', file]);
    assert.strictEqual(symbols.status, 0, symbols.shown);
    assert.match(symbols.stdout, /SYMBOL TABLE:\s+no symbols/, `${file} is not stripped`);
  }
});

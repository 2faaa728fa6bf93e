#!/usr/bin/env bash
# Runs the JavaScript tests (test/js) once against the add-on built with
# AddressSanitizer and UndefinedBehaviorSanitizer, under a stock node with
# the ASan runtime preloaded. Leak checking is off: node itself does not
# free everything at exit.
#
# The tests load the add-on from build/Release of the package they sit in,
# so they run in a temporary copy of the package whose build/Release holds
# the sanitized add-ons; the repository's own build is left alone. Every
# sanitizer report, also from child processes that a test spawns, goes to a
# log directory, and any report fails the run even when the tests pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=$repo/build-asan-addon

# Warnings stay warnings here: GCC 12 reports false maybe-uninitialized
# warnings inside std::variant once the sanitizers and -O2 meet.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTREEWATCH_SANITIZE=address,undefined -DTREEWATCH_TESTS=ON \
  -DTREEWATCH_WERROR=OFF -DTREEWATCH_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "${ASAN_JOBS:-6}" --target treewatch_addon treewatch_test_support

runtime=$(gcc -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
  echo "no ASan runtime found (gcc -print-file-name=libasan.so gave $runtime)" >&2
  exit 1
fi

pkg=$(mktemp -d /tmp/tw-asan-pkg-XXXXXX)
logs=$(mktemp -d /tmp/tw-asan-logs-XXXXXX)
trap 'rm -rf "$pkg" "$logs"' EXIT
# Readable by all: some tests run a child as another user.
chmod 755 "$pkg"
cp "$repo/index.js" "$repo/ignore.js" "$repo/package.json" "$repo/README.md" "$pkg/"
[ -f "$repo/addon.js" ] && cp "$repo/addon.js" "$pkg/"
[ -f "$repo/index.d.ts" ] && cp "$repo/index.d.ts" "$pkg/"
[ -d "$repo/bin" ] && cp -r "$repo/bin" "$pkg/"
[ -d "$repo/lib" ] && cp -r "$repo/lib" "$pkg/"
mkdir -p "$pkg/test" "$pkg/build/Release"
cp -r "$repo/test/js" "$pkg/test/"
[ -d "$repo/test/types" ] && cp -r "$repo/test/types" "$pkg/test/"
[ -d "$repo/node_modules" ] && ln -s "$repo/node_modules" "$pkg/node_modules"
cp "$build/binding/treewatch.node" "$build/binding/treewatch_test_support.node" "$pkg/build/Release/"

cd "$pkg"
status=0
LD_PRELOAD=$runtime \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$logs/asan" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
  node --test test/js/ || status=$?

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  echo "sanitizer reports:" >&2
  for f in $reports; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status

#!/usr/bin/env bash
# npm test: builds the add-on and the C++ tests, runs them with CTest, then
# the JavaScript tests. The build and the passing C++ tests print one line
# each; a failure prints its whole output.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/npm-test.log
: >"$log"

quietly() {
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "npm test: failed: $*" >&2
    exit 1
  fi
}

quietly npx cmake-js configure --CDTREEWATCH_TESTS=ON --CDTREEWATCH_WERROR=ON
quietly npx cmake-js build
echo "build: add-on and C++ tests built (log: $log)"

ctest_log=build/ctest.log
# The configuration names the tests of a multi-configuration build (Visual
# Studio's, on Windows); elsewhere it changes nothing.
if ctest --test-dir build --build-config Release --output-on-failure --parallel 4 >"$ctest_log" 2>&1; then
  grep -E 'tests passed|Total Test time' "$ctest_log"
else
  # Everything but the start lines and the lines of the tests that passed.
  grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed |^ +Start +[0-9]+: ' "$ctest_log" >&2
  exit 1
fi

exec node --test --test-reporter=tap test/js/

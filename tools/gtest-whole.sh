#!/usr/bin/env bash
# Runs every GoogleTest program of a CMake build whole, all of its tests in
# one process, ROUNDS times in a row. CTest gives each test a process of its
# own, which hides a test that leaves something behind for the next one.
# Usage: tools/gtest-whole.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
rounds=${2:-1}

# The programs CTest knows, each once, in the order it lists them.
mapfile -t programs < <(ctest --test-dir "$dir" --show-only=json-v1 | node -e '
  let text = "";
  process.stdin.on("data", (d) => { text += d; });
  process.stdin.on("end", () => {
    const seen = new Set();
    for (const t of JSON.parse(text).tests) {
      if (t.command && !seen.has(t.command[0])) {
        seen.add(t.command[0]);
        console.log(t.command[0]);
      }
    }
  });')
if [ ${#programs[@]} -eq 0 ]; then
  echo "gtest-whole: no test programs in $dir" >&2
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for program in "${programs[@]}"; do
    began=$SECONDS
    if ! "$program" >"$log" 2>&1; then
      cat "$log" >&2
      echo "gtest-whole: $(basename "$program") failed in round $round" >&2
      exit 1
    fi
    printf '%s (round %d): %s (%ss)\n' "$(basename "$program")" "$round" \
      "$(grep -E '^\[  PASSED  \]' "$log" | tail -1 | sed 's/^\[  PASSED  \] //')" \
      "$((SECONDS - began))"
  done
done

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for
# N seconds (first argument or FUZZ_SECONDS, default 60), starting from the
# corpus in fuzz/corpus. Any crash, leak or failed check ends the script
# with a failure; the input that caused it is kept in build-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-60}}
build=build-fuzz
targets=(json_fuzz path_fuzz error_display_fuzz callback_fuzz ignore_fuzz)

# Ninja when there is one; an existing build directory keeps its generator.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREEWATCH_FUZZ=ON -DTREEWATCH_WERROR=ON \
  -DTREEWATCH_BENCH=OFF -DTREEWATCH_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "${FUZZ_JOBS:-6}" --target treewatch_fuzz

mkdir -p "$build/artifacts"

# One target; its log stays in build-fuzz/<target>.log.
run_target() {
  local t=$1
  # New inputs go to a scratch directory, so the corpus in the repository
  # changes only when someone copies seeds into it on purpose.
  local work="$build/corpus/$t"
  mkdir -p "$work"
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$work" "fuzz/corpus/$t" >"$build/$t.log" 2>&1
}

# The targets are independent and single-threaded: they run side by side.
start=$SECONDS
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  log="$build/$t.log"
  if wait "${pids[$i]}"; then
    runs=$(grep -a -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    printf '%-20s ok: %s runs\n' "$t" "${runs:-?}"
  else
    printf '%-20s FAILED; the end of %s:\n' "$t" "$log"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done
echo "fuzzing took $((SECONDS - start))s"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Then, with
# clang, runs the suite again under AddressSanitizer and UBSan (build-asan)
# and every fuzz target for a bounded time (build-fuzz); any finding fails.
#
#   SLOTFIT_QUICK=1 scripts/test.sh         the plain suite only, for local work
#   SLOTFIT_FUZZ_SECONDS=N scripts/test.sh  fuzz each target N seconds (60)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${SLOTFIT_QUICK:-0}" = 1 ]; then
  echo "SLOTFIT_QUICK=1: sanitizer and fuzz stages skipped"
  exit 0
fi

# A sanitizer finding ends the process at once with a failure status.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

echo "== test suite under ASan and UBSan (build-asan)"
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSLOTFIT_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzz targets (build-fuzz)"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSLOTFIT_TESTS=OFF -DSLOTFIT_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target slotfit_fuzzers
seconds=${SLOTFIT_FUZZ_SECONDS:-60}
# Each target grows a scratch copy of its seeds, so the committed corpus stays
# as it is; a finding's input is kept in build-fuzz/findings.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/findings build-fuzz/logs
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  mkdir "$scratch/$target"
  cp -R "$seeds." "$scratch/$target/"
  log=build-fuzz/logs/$target.log
  echo "fuzzing $target for ${seconds}s (log: $log)"
  if ! "build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$target-" "$scratch/$target" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAILED: $target found a fault; its input is in build-fuzz/findings/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" || true
done
echo "All stages passed."

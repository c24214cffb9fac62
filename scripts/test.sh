#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Then builds
# and checks the Debian package (scripts/package_check.sh) and, with clang,
# runs the suite again under AddressSanitizer and UBSan (build-asan), under
# ThreadSanitizer (build-tsan), and every fuzz target at once for a bounded
# time (build-fuzz); any finding fails. Every build treats a compiler warning
# as an error.
#
#   SLOTFIT_QUICK=1 scripts/test.sh         the plain suite only, for local work
#   SLOTFIT_FUZZ_SECONDS=N scripts/test.sh  fuzz every target, all at once, N seconds (60)
#   SLOTFIT_JOBS=N scripts/test.sh          build, test and fuzz with at most N jobs (every core)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# SLOTFIT_JOBS caps the parallelism of every stage (default: every core).
jobs=${SLOTFIT_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "SLOTFIT_JOBS wants a positive integer, not '$jobs'" >&2; exit 2; }

# The tests of the public JSON test data skip without it; say so where it is
# seen, at the end, rather than only in CTest's list of skipped tests.
testdata=$(cd .. && pwd)/shared/testdata
notices=()
if [ ! -d "$testdata" ]; then
  notices+=("NOTE: $testdata is absent: the tests of the public JSON test data were skipped")
fi
finish() {
  local notice
  for notice in "${notices[@]}"; do echo "$notice"; done
}
trap finish EXIT

# Each stage is a preset of CMakePresets.json (build, build-asan, ...).
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

if [ "${SLOTFIT_QUICK:-0}" = 1 ]; then
  echo "SLOTFIT_QUICK=1: sanitizer and fuzz stages skipped"
  exit 0
fi

echo "== Debian package (build-package)"
SLOTFIT_JOBS=$jobs scripts/package_check.sh

echo "== test suite under ASan and UBSan (build-asan)"
# A sanitizer finding ends the process at once with a failure status (the
# test presets set the sanitizers' options).
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== test suite under ThreadSanitizer (build-tsan)"
# Some kernels randomise the address space more than ThreadSanitizer's
# memory layout allows; there it cannot start at all, and the stage is
# skipped with a notice rather than failed.
probe=$(mktemp -d)
printf '#include <thread>\nint main() { std::thread([] {}).join(); }\n' >"$probe/probe.cpp"
if clang++ -fsanitize=thread "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log" && "$probe/probe" 2>>"$probe/log"; then
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$jobs"
  ctest --preset tsan -j "$jobs"
else
  notices+=("NOTE: ThreadSanitizer cannot start on this kernel ($(uname -r)): the ThreadSanitizer stage was skipped")
  echo "${notices[-1]}"
  sed -n 1,5p "$probe/log"
fi
rm -rf "$probe"

echo "== fuzz targets (build-fuzz)"
# A finding ends the fuzzer with its input saved.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
seconds=${SLOTFIT_FUZZ_SECONDS:-60}
# The targets run side by side, at most SLOTFIT_JOBS at once, each for the
# same budget. Each grows a scratch copy of its seeds, so the committed
# corpus stays as it is; a finding's input is kept in build-fuzz/findings.
# An input may take 60 s before it counts as a hang: on a heavily loaded
# machine a slow input is the load, not a fault.
scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
  finish
}
trap cleanup EXIT
rm -rf build-fuzz/findings
mkdir -p build-fuzz/findings build-fuzz/logs
targets=()
for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
start_target() {
  local target=$1 log=build-fuzz/logs/$1.log flags=()
  mkdir "$scratch/$target"
  cp -R "fuzz/corpus/$target/." "$scratch/$target/"
  if [ -f "fuzz/options/$target" ]; then read -ra flags < "fuzz/options/$target"; fi
  echo "fuzzing $target for ${seconds}s (log: $log)"
  # The outer limit only guards against a fuzzer that stops keeping time.
  timeout --kill-after=10 $((seconds * 2 + 120)) \
    "build-fuzz/$target" "${flags[@]}" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$target-" "$scratch/$target" >"$log" 2>&1 &
  pids+=("$!")
}
failed=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  pids=()
  batch=("${targets[@]:first:jobs}")
  for target in "${batch[@]}"; do start_target "$target"; done
  for i in "${!batch[@]}"; do
    target=${batch[$i]}
    log=build-fuzz/logs/$target.log
    if wait "${pids[$i]}"; then
      echo "$target: $(grep -E '^stat::number_of_executed_units' "$log" || echo 'no executed-units line')"
    else
      tail -n 40 "$log"
      found=$(ls build-fuzz/findings/"$target"-* 2>/dev/null | tr '\n' ' ')
      echo "FAILED: $target: ${found:-no input was saved (see $log)}" >&2
      failed=1
    fi
  done
done
pids=()
if [ "$failed" != 0 ]; then exit 1; fi
echo "All stages passed."

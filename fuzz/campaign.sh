#!/usr/bin/env bash
# A long fuzz campaign: runs each fuzz target until it has executed at least
# INPUTS inputs in all, on WORKERS worker processes at once, one target after
# another, each within a time cap. Builds build-fuzz first (clang, as
# scripts/test.sh does) so the targets are those of the code checked out.
#
#   fuzz/campaign.sh [-n INPUTS] [-w WORKERS] [-t SECONDS] [TARGET...]
#
#   -n INPUTS    inputs per target, summed over its workers (10000000)
#   -w WORKERS   worker processes per target (12, at most the processors)
#   -t SECONDS   time cap per target (3600)
#   TARGET       e.g. store_fuzz (default: every target with seeds in
#                fuzz/corpus)
#
# Every worker is a libFuzzer process of its own with a share of the inputs
# (-runs); the workers of a target share one corpus (build-fuzz/campaign/
# corpus/TARGET, grown afresh from the seeds and kept until the next
# campaign), so each picks up what the others find. The count is what each worker's final
# statistics report as executed units (libFuzzer's own count: the corpus
# each worker runs first included), summed. One line per target: inputs
# executed, seconds, findings (the inputs kept in build-fuzz/campaign/
# findings, and workers that ended in failure without one). Logs are in
# build-fuzz/campaign/logs. A target's own flags (fuzz/options) are passed.
#
# Exit status: 0 when every target reached its inputs without a finding, 1
# on any finding, 2 when a target fell short of its inputs within the cap.
#
# Environment: SLOTFIT_JOBS caps the build's parallelism (6).
set -euo pipefail
cd "$(dirname "$0")/.."

inputs=10000000
workers=12
cap=3600
usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 64
}
while getopts "n:w:t:h" opt; do
  case $opt in
    n) inputs=$OPTARG ;;
    w) workers=$OPTARG ;;
    t) cap=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
for value in "$inputs" "$workers" "$cap"; do
  [[ $value =~ ^[1-9][0-9]*$ ]] || usage
done
workers=$((workers < $(nproc) ? workers : $(nproc)))

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
for target in "${targets[@]}"; do
  [ -d "fuzz/corpus/$target" ] || { echo "no such fuzz target: $target" >&2; exit 64; }
done

echo "== building the fuzz targets (build-fuzz)"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSLOTFIT_TESTS=OFF -DSLOTFIT_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "${SLOTFIT_JOBS:-6}" --target slotfit_fuzzers >/dev/null

# A sanitizer finding ends the worker at once with a failure status.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

home=build-fuzz/campaign
mkdir -p "$home/corpus" "$home/findings" "$home/logs"
pids=()
stop_workers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_workers EXIT

# The executed units in a worker's log: its final statistics, or without
# them (a worker killed outright) the last count it printed.
executed() {
  local log=$1 n
  n=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ -z "$n" ]; then
    n=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
  fi
  echo "${n:-0}"
}

findings() { find "$home/findings" -maxdepth 1 -type f -name "$1-*" | wc -l; }

echo "== ${targets[*]}: $inputs inputs each, $workers workers, at most ${cap}s each"
status=0
for target in "${targets[@]}"; do
  # A fresh corpus from the seeds: one kept from another campaign may have
  # been grown by targets that read their inputs otherwise, and every worker
  # would run all of it first.
  corpus=$home/corpus/$target
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp -R "fuzz/corpus/$target/." "$corpus/"
  rm -f "$home/logs/$target".*.log
  before=$(findings "$target")
  share=$(((inputs + workers - 1) / workers))
  flags=()
  if [ -f "fuzz/options/$target" ]; then read -ra flags < "fuzz/options/$target"; fi
  start=$(date +%s)
  pids=()
  for ((w = 0; w < workers; ++w)); do
    # The outer limit only guards against a worker that stops keeping time.
    timeout --kill-after=30 $((cap + 120)) \
      "build-fuzz/$target" "${flags[@]}" -runs="$share" -max_total_time="$cap" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$home/findings/$target-" "$corpus" \
        >"$home/logs/$target.$w.log" 2>&1 &
    pids+=("$!")
  done
  failed=0
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=$((failed + 1))
  done
  pids=()
  seconds=$(($(date +%s) - start))
  total=0
  for ((w = 0; w < workers; ++w)); do
    total=$((total + $(executed "$home/logs/$target.$w.log")))
  done
  found=$(($(findings "$target") - before))
  # A worker that failed without keeping an input still counts as one.
  if [ "$failed" -gt "$found" ]; then found=$failed; fi
  rate=$((total / (seconds > 0 ? seconds : 1)))
  line="$target: $total inputs, ${seconds}s ($rate/s on $workers workers), findings: $found"
  if [ "$found" -gt 0 ]; then
    line+=" (inputs in $home/findings, logs in $home/logs)"
    status=1
  elif [ "$total" -lt "$inputs" ]; then
    line+=" SHORT of $inputs within ${cap}s"
    [ "$status" = 1 ] || status=2
  fi
  echo "$line"
done
exit "$status"

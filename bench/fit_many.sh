#!/usr/bin/env bash
# --fit over many stores, run by hand: the time a nightly job takes.
#
#   bench/fit_many.sh [--stores 50] [--size 10M] [--runs 3] [SCRATCH_DIR]
#
# Builds build-bench (Release) when needed and generates plain stores into
# SCRATCH_DIR/fit (default /tmp/slotfit-bench; kept between runs). The
# generator leaves vacant lines in a store; every second one is fitted once
# when made, so half are in slot order and half are rewritten. Before each timed run the stores are copied afresh
# (not timed); then `slotfit --fit --dry-run` and `slotfit --fit` are timed
# over the directory, and the median and spread of wall time, CPU time and
# peak memory printed. SLOTFIT=path times another binary. Exit status 0
# unless a build, the generator or slotfit failed, or a run left a store
# out of slot order or the wrong number of backups.
set -uo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
STORES=50 SIZE=10M RUNS=3 SCRATCH=/tmp/slotfit-bench

die() { echo "fit_many.sh: $*" >&2; exit 1; }

while (($#)); do
  case $1 in
    --stores) STORES=${2:?}; shift 2 ;;
    --size) SIZE=${2:?}; shift 2 ;;
    --runs) RUNS=${2:?}; shift 2 ;;
    -h|--help) usage_from_comment 14 0 ;;
    -*) die "unknown option $1" ;;
    *) SCRATCH=$1; shift ;;
  esac
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian package time)"

SOURCE=$SCRATCH/fit/$STORES-$SIZE WORK=$SCRATCH/fit/work
mkdir -p "$SOURCE" || die "cannot make $SOURCE"
targets=(slotfit-gen-store)
[[ -n $SLOTFIT_GIVEN ]] || targets+=(slotfit)
{ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSLOTFIT_BENCH=ON -DSLOTFIT_TESTS=OFF &&
  cmake --build "$BUILD" -j 4 --target "${targets[@]}"; } >"$SCRATCH/fit/build.log" 2>&1 ||
  { tail -n 30 "$SCRATCH/fit/build.log" >&2; die "build failed"; }

for ((i = 0; i < STORES; i++)); do
  file=$(printf '%s/store-%03d.jsonl' "$SOURCE" "$i")
  [[ -s $file && -f $file.made ]] && continue
  "$BUILD/slotfit-gen-store" --seed "$((2000 + i))" --size "$SIZE" --kind plain --out "$file" >/dev/null ||
    die "generator failed for $file"
  if ((i % 2 == 0)); then
    "$SLOTFIT" --fit "$file" >/dev/null && rm -f "$file.bak" || die "cannot fit $file"
  fi
  : >"$file.made"
done
total=$(du -cb "$SOURCE"/*.jsonl | tail -n 1 | cut -f1)

fresh() {
  rm -rf "$WORK" && mkdir -p "$WORK" && cp --reflink=never "$SOURCE"/*.jsonl "$WORK"/ && sync || die "cannot copy the stores"
}

# One timed run of --fit with the given options: "wall user sys maxrss_kib".
timed() {
  fresh
  /usr/bin/time -f '%e %U %S %M' -o "$SCRATCH/fit/time" "$SLOTFIT" --fit "$@" "$WORK" >"$SCRATCH/fit/out" \
    2>"$SCRATCH/fit/err" || die "slotfit --fit $* exited with $?: $(head -n 3 "$SCRATCH/fit/err")"
  (($(wc -l <"$SCRATCH/fit/out") == STORES)) || die "expected $STORES lines, got $(wc -l <"$SCRATCH/fit/out")"
  local rewritten=$((STORES / 2)) backups
  backups=$(find "$WORK" -name '*.bak' | wc -l)
  if [[ $* == *--dry-run* ]]; then
    (($(grep -c ': would rewrite at allocSize 256:' "$SCRATCH/fit/out") == rewritten && backups == 0)) ||
      die "the dry run did not find $rewritten stores to rewrite, or wrote a backup"
  else
    ((backups == rewritten)) || die "expected $rewritten backups, found $backups"
    (($("$SLOTFIT" --fit --dry-run "$WORK" | grep -c ': already in slot order at allocSize 256$') == STORES)) ||
      die "a store is not in slot order after --fit"
  fi
  cat "$SCRATCH/fit/time"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] " (min " a[1] ", max " a[NR] ")"}'; }

report() {
  local label=$1 runs=()
  shift
  for ((r = 0; r < RUNS; r++)); do runs+=("$(timed "$@")") || exit 1; done
  echo "$label"
  local column names=(wall user sys)
  for column in 1 2 3; do
    echo "  ${names[column - 1]} s: $(printf '%s\n' "${runs[@]}" | cut -d' ' -f"$column" | median)"
  done
  echo "  peak KiB: $(printf '%s\n' "${runs[@]}" | cut -d' ' -f4 | median)"
}

echo "slotfit --fit over $STORES stores of $SIZE ($total bytes, half in slot order), $RUNS runs," \
  "$(nproc) processors, load before $(cut -d' ' -f1-3 /proc/loadavg)"
report "--fit --dry-run" --dry-run
report "--fit (half rewritten at allocSize 256)"
echo "load after $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$WORK"

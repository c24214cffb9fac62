#!/usr/bin/env bash
# --check over many stores, run by hand: the time an operator's cron job takes.
#
#   bench/check_many.sh [--stores 100] [--size 10M] [--runs 5] [SCRATCH_DIR]
#
# Builds build-bench (Release) when needed, generates the stores into
# SCRATCH_DIR/many (default /tmp/slotfit-bench; one in ten encoded, kept
# between runs), then times `slotfit --check` over the directory, without and
# with --key-file, and prints the median and the spread of wall time, CPU
# time and peak memory. SLOTFIT=path times another binary. Exit status 0
# unless a build, the generator or slotfit failed (any status but 0 or 1, or
# a line count other than one per store).
set -uo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
STORES=100
SIZE=10M
RUNS=5
SCRATCH=/tmp/slotfit-bench

die() { echo "check_many.sh: $*" >&2; exit 1; }

while (($#)); do
  case $1 in
    --stores) STORES=${2:?}; shift 2 ;;
    --size) SIZE=${2:?}; shift 2 ;;
    --runs) RUNS=${2:?}; shift 2 ;;
    -h|--help) usage_from_comment 12 0 ;;
    -*) die "unknown option $1" ;;
    *) SCRATCH=$1; shift ;;
  esac
done
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian package time)"

mkdir -p "$SCRATCH/many" || die "cannot make $SCRATCH/many"
targets=(slotfit-gen-store)
[[ -n $SLOTFIT_GIVEN ]] || targets+=(slotfit)
{ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSLOTFIT_BENCH=ON -DSLOTFIT_TESTS=OFF &&
  cmake --build "$BUILD" -j 6 --target "${targets[@]}"; } >"$SCRATCH/build.log" 2>&1 ||
  { tail -n 30 "$SCRATCH/build.log" >&2; die "build failed"; }

DIR=$SCRATCH/many/$STORES-$SIZE
mkdir -p "$DIR"
printf '%s\n' "$KEY_TEXT" >"$SCRATCH/many/key"
for ((i = 0; i < STORES; i++)); do
  kind=plain
  ((i % 10 == 9)) && kind=encoded
  file=$(printf '%s/store-%03d.jsonl' "$DIR" "$i")
  [[ -s $file && -f $file.made ]] && continue
  "$GEN" --seed "$((1000 + i))" --size "$SIZE" --kind "$kind" --key "$KEY_TEXT" --out "$file" >/dev/null ||
    die "generator failed for $file"
  : >"$file.made"
done
total=$(du -cb "$DIR"/*.jsonl | tail -n 1 | cut -f1)

# One timed run: "wall user sys maxrss_kib".
timed() {
  local out status
  out=$(/usr/bin/time -f '%e %U %S %M' -o "$SCRATCH/many/time" "$SLOTFIT" --check "$@" "$DIR" 2>"$SCRATCH/many/err")
  status=$?
  ((status <= 1)) || die "slotfit --check exited with $status: $(head -n 3 "$SCRATCH/many/err")"
  (($(wc -l <<<"$out") == STORES)) || die "expected $STORES lines, got $(wc -l <<<"$out")"
  tail -n 1 "$SCRATCH/many/time"  # after a "Command exited with non-zero status" line
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] " (min " a[1] ", max " a[NR] ")"}'; }

report() {
  local label=$1
  shift
  local runs=()
  for ((r = 0; r < RUNS; r++)); do runs+=("$(timed "$@")"); done
  printf '%s\n' "${runs[@]}" >"$SCRATCH/many/runs"
  echo "$label"
  echo "  wall s:     $(cut -d' ' -f1 "$SCRATCH/many/runs" | median)"
  echo "  user s:     $(cut -d' ' -f2 "$SCRATCH/many/runs" | median)"
  echo "  sys s:      $(cut -d' ' -f3 "$SCRATCH/many/runs" | median)"
  echo "  peak KiB:   $(cut -d' ' -f4 "$SCRATCH/many/runs" | median)"
  local wall
  wall=$(cut -d' ' -f1 "$SCRATCH/many/runs" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  awk -v b="$total" -v s="$wall" 'BEGIN { if (s > 0) printf "  throughput: %.0f MiB/s (median)\n", b / 1048576 / s }'
}

echo "slotfit --check over $STORES stores of $SIZE ($total bytes, one in ten encoded), $RUNS runs, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$SLOTFIT" --check "$DIR" >/dev/null
report "without --key-file (encoded records not read)"
report "with --key-file (encoded records decrypted)" --key-file "$SCRATCH/many/key"

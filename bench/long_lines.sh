#!/usr/bin/env bash
# Lines of any length, run by hand: a sparse file that is one line of zero
# bytes and a store of one object line, each examined through the dialogue
# with its progress line on a terminal, against the 1 GiB plain store.
#
#   bench/long_lines.sh [--sparse 50G] [--line 2G] [--runs 3] [SCRATCH_DIR]
#
# Builds build-bench (Release) when needed; the plain store is the one
# run.sh makes (same seed, kept in SCRATCH_DIR/stores, made when missing),
# the object line is made by slotfit-gen-store --kind object-line beside it,
# the sparse file costs no disk. The plain store and the object line are
# read once before each of their runs. Every run goes through /usr/bin/time
# under script(1), so that standard error is a terminal and the progress
# line is drawn. Prints the median time, the time per GiB and its ratio to
# the plain store's, and the peak resident memory, with the targets: at
# most twice the plain store's time per GiB, at most 64 MiB. SLOTFIT=path
# times another binary. Exit status 0 unless something broke (a build, the
# generator, slotfit failing or reporting other figures); a missed target
# is a FAIL line.
set -uo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
SPARSE=50G
LINE=2G
RUNS=3
SCRATCH=/tmp/slotfit-bench
PEAK_LIMIT_MIB=64
RATIO_LIMIT=2
BROKEN=0

die() { echo "long_lines.sh: $*" >&2; exit 1; }
broke() {
  BROKEN=1
  echo "  BROKEN: $*"
}

usage() { usage_from_comment 19 "${1:-0}"; }

parse_args() {
  while (($#)); do
    case $1 in
      --sparse) SPARSE=${2:?--sparse needs a size}; shift 2 ;;
      --line) LINE=${2:?--line needs a size}; shift 2 ;;
      --runs) RUNS=${2:?--runs needs a value}; shift 2 ;;
      -h|--help) usage 0 ;;
      -*) echo "long_lines.sh: unknown option $1" >&2; usage 1 ;;
      *) SCRATCH=$1; shift ;;
    esac
  done
  [[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive integer"
  [[ $SPARSE =~ ^[1-9][0-9]*[KMG]?$ && $LINE =~ ^[1-9][0-9]*[KMG]?$ ]] || die "sizes look like 50G or 2G"
}

check_tools() {
  command -v script >/dev/null || die "script(1) is missing (Debian package bsdutils)"
  [[ -x /usr/bin/time ]] || die "/usr/bin/time is missing (Debian package time)"
}

# make_store KIND BYTES FILE: made again only when its stamp differs.
make_store() {
  store_is_current "$@" && return
  echo "  making $(basename "$3") ..."
  generate_store "$@" >/dev/null || exit 1
}

declare -A TIMES PEAK

# examine KEY DIR ANSWERS [WARM_FILE]: the dialogue on DIR, standard output
# to a file, standard error on script's terminal; WARM_FILE is read first,
# untimed, so that it is in the page cache.
examine() {
  local key=$1 dir=$2 answers=$3
  [[ -n ${4:-} ]] && cat "$4" >/dev/null
  printf '%b' "$answers" >"$W/answers"
  local t0=$EPOCHREALTIME
  script -qec "/usr/bin/time -f '%M' -o '$W/peak' '$SLOTFIT' '$dir' <'$W/answers' >'$W/out'" /dev/null >/dev/null
  local rc=$? t1=$EPOCHREALTIME
  TIMES[$key]+="$((${t1/./} - ${t0/./})) "
  local peak
  peak=$(tail -n 1 "$W/peak")
  ((${PEAK[$key]:-0} < peak)) && PEAK[$key]=$peak
  ((rc == 0)) || broke "$key: slotfit exited with status $rc"
}

expect_report() {
  local key=$1 pattern
  shift
  for pattern in "$@"; do
    strip_colours "$W/out" | grep -Eq "$pattern" || broke "$key: the report does not match /$pattern/"
  done
}

main() {
  parse_args "$@"
  mkdir -p "$SCRATCH" || die "cannot create $SCRATCH"
  SCRATCH=$(cd "$SCRATCH" && pwd)
  local stores=$SCRATCH/stores long=$SCRATCH/long
  W=$SCRATCH/work
  mkdir -p "$stores" "$long/sparse" "$long/line" "$W"
  check_tools
  build
  local sparseBytes lineBytes plainBytes=$((1 << 30))
  sparseBytes=$(size_bytes "$SPARSE")
  lineBytes=$(size_bytes "$LINE")
  local avail
  avail=$(($(df --output=avail -k "$SCRATCH" | tail -n 1) * 1024))
  ((avail >= 2 * (plainBytes + lineBytes))) || die "$SCRATCH needs about $(((plainBytes + lineBytes) >> 29)) GiB free"

  make_store plain "$plainBytes" "$stores/plain-1G.jsonl"
  make_store object-line "$lineBytes" "$long/line/object-$LINE.jsonl"
  local sparse=$long/sparse/zeros-$SPARSE.jsonl
  if [[ ! -f $sparse || $(stat -c %s "$sparse") != "$sparseBytes" ]]; then
    rm -f "$sparse"
    truncate -s "$sparseBytes" "$sparse" || die "truncate failed"
  fi

  echo "slotfit with lines of any length"
  echo "  binary:   $SLOTFIT"
  echo "  machine:  $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "  method:   median of $RUNS runs, the three interleaved; the dialogue with standard error"
  echo "            on a terminal (script), standard output to a file; the plain store and"
  echo "            the object line are read once before each of their runs (warm), the"
  echo "            sparse file is not (it is larger than most machines' memory)"
  local i records
  records=$(store_field "$stores/plain-1G.jsonl" records)
  for ((i = 1; i <= RUNS; i++)); do
    examine plain "$stores" 'plain-1G.jsonl\n\n' "$stores/plain-1G.jsonl"
    expect_report plain "JSON objects: +$records\$"
    examine sparse "$long/sparse" "zeros-$SPARSE.jsonl\n\n\n"
    expect_report sparse "Total lines: +1\$" "Max line length: +$sparseBytes\$" "likely encoded"
    examine line "$long/line" "object-$LINE.jsonl\n\n" "$long/line/object-$LINE.jsonl"
    expect_report line "Max line length: +$((lineBytes - 1))\$" "JSON objects: +1\$" "JSON errors: +0\$"
  done

  local plainPerGiB
  plainPerGiB=$(awk -v us="$(median "${TIMES[plain]}")" -v b=$plainBytes 'BEGIN { printf "%.4f", us / 1e6 / (b / 2^30) }')
  echo
  printf '  %-30s %10s %10s %14s %12s\n' "median of $RUNS runs" seconds "s per GiB" "x plain's" "peak memory"
  local key label bytes
  for key in plain sparse line; do
    case $key in
      plain) label="plain store, 1 GiB"; bytes=$plainBytes ;;
      sparse) label="sparse line of zeros, $SPARSE"; bytes=$sparseBytes ;;
      line) label="one object line, $LINE"; bytes=$lineBytes ;;
    esac
    awk -v label="$label" -v us="$(median "${TIMES[$key]}")" -v b="$bytes" -v ref="$plainPerGiB" \
      -v k="${PEAK[$key]}" 'BEGIN {
        perGiB = us / 1e6 / (b / 2^30)
        printf "  %-30s %10.3f %10.4f %14.2f %8.1f MiB\n", label, us / 1e6, perGiB, perGiB / ref, k / 1024 }'
  done
  echo
  echo "== Targets"
  for key in sparse line; do
    case $key in sparse) bytes=$sparseBytes ;; line) bytes=$lineBytes ;; esac
    awk -v key="$key" -v us="$(median "${TIMES[$key]}")" -v b="$bytes" -v ref="$plainPerGiB" \
      -v k="${PEAK[$key]}" -v rl=$RATIO_LIMIT -v pl=$PEAK_LIMIT_MIB 'BEGIN {
        r = us / 1e6 / (b / 2^30) / ref; m = k / 1024
        printf "  %-40s %8.2f x   (target <= %s x)  %s\n", key ": time per GiB / plain store'"'"'s", r, rl, r <= rl ? "PASS" : "FAIL"
        printf "  %-40s %8.1f MiB (target <= %s MiB)  %s\n", key ": peak memory", m, pl, m <= pl ? "PASS" : "FAIL" }'
  done
  if ((BROKEN)); then
    echo
    echo "Something broke (see the BROKEN lines): the figures above are not to be trusted."
    exit 1
  fi
}

main "$@"

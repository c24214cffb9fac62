#!/usr/bin/env bash
# The rewrite's phases, run by hand: each round makes a fresh copy of a
# store in DIR and syncs it (untimed), then runs the dialogue that reports
# on it and rewrites it to WIDTH under `perf record` of a few system calls
# (the file list, the first fsync, the backup's allocation, its copy, the
# syncs, the rename of the backup, the store's extension and the exit),
# then sync. One line a round: the phases' wall times, the whole run's,
# the sync's, and the run's user and system time; then the median and the
# worst of each column.
#
#   bench/rewrite_phases.sh [--rounds 15] [--width 300] STORE DIR
#
# Phases: analysis (list to first fsync: the report), backup (its
# allocation to its last copy_file_range), bsync (the backup's fsync),
# check (after that sync to the backup's rename: the read-back's tail),
# marker (the rename to the store's extension: the journal marker), write
# (the extension to the store's last fsync: the new content made and
# written), sync (the sync after the run). WIDTH must make the store grow
# (the write phase begins with its extension). Needs perf with the syscall
# tracepoints (root, as a rule) and GNU time. SLOTFIT=path times another
# binary. Wall figures on a shared machine are noisy: compare A/B rounds
# taken in the same minutes.
set -uo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ROUNDS=15
WIDTH=300

die() { echo "rewrite_phases.sh: $*" >&2; exit 1; }
usage() { usage_from_comment 22 "${1:-0}"; }

while (($#)); do
  case $1 in
    --rounds) ROUNDS=${2:?--rounds needs a number}; shift 2 ;;
    --width) WIDTH=${2:?--width needs a number}; shift 2 ;;
    -h | --help) usage 0 ;;
    -*) usage 2 ;;
    *) break ;;
  esac
done
(($# == 2)) || usage 2
STORE=$1
DIR=$2
[[ -f $STORE ]] || die "no store at $STORE"
[[ -d $DIR ]] || die "no directory $DIR"
[[ -x $SLOTFIT ]] || die "no slotfit binary at $SLOTFIT"
command -v perf >/dev/null || die "perf is needed"
NAME=$(basename "$STORE")
W=$(mktemp -d) || die "no temporary directory"
trap 'rm -rf "$W"; rm -f "$DIR/$NAME" "$DIR/$NAME.bak"' EXIT

EVENTS=syscalls:sys_enter_getdents64,syscalls:sys_enter_fallocate,syscalls:sys_exit_copy_file_range
EVENTS+=,syscalls:sys_enter_fsync,syscalls:sys_exit_fsync,syscalls:sys_enter_rename,syscalls:sys_enter_exit_group

# The phases of one traced run (perf script's text) as
# "analysis backup bsync check marker write run" in seconds, run being the
# whole, from the file list to the exit.
phases() {
  awk '
    { t = $2 + 0; e = $3 }
    e ~ /getdents64/ && !start { start = t }
    e ~ /enter_fsync/ && !ana { ana = t }
    e ~ /enter_fallocate/ && /mode: 0x00000001/ && !bak { bak = t }
    e ~ /enter_fallocate/ && /mode: 0x00000000/ { ext = t }
    e ~ /exit_copy_file_range/ { copied = t }
    e ~ /enter_fsync/ { fs = t }
    e ~ /exit_fsync/ && copied && !bsyncEnd { bsync = t - fs; bsyncEnd = t }
    e ~ /exit_fsync/ && ext { last = t }
    e ~ /enter_rename/ && !renamed { renamed = t }
    e ~ /exit_group/ { end = t }
    END {
      if (!start || !ana || !bak || !copied || !bsyncEnd || !renamed || !ext || !last || !end) { print "?"; exit }
      printf "%.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", ana - start, copied - bak, bsync, renamed - bsyncEnd,
        ext - renamed, last - ext, end - start
    }' "$1"
}

ROW='%-6s %8s %7s %6s %6s %7s %6s %6s %6s %6s %6s\n'
# Lines of figures as the table's rows.
print_rows() {
  local line
  while read -r line; do
    # shellcheck disable=SC2059,SC2086
    printf "$ROW" $line
  done
}
# shellcheck disable=SC2059
printf "$ROW" round analysis backup bsync check marker write run sync user sys
printf '%s\n%s\n' "$NAME" "$WIDTH" >"$W/answers"
for ((r = 1; r <= ROUNDS; ++r)); do
  rm -f "$DIR/$NAME" "$DIR/$NAME.bak"
  cp --reflink=never "$STORE" "$DIR/$NAME" && sync
  /usr/bin/time -f '%U %S' -o "$W/time" perf record -q -o "$W/perf.data" -e "$EVENTS" \
    "$SLOTFIT" "$DIR" <"$W/answers" >"$W/out" 2>"$W/err" || die "slotfit failed: $(head -c 300 "$W/err")"
  t1=$EPOCHREALTIME
  sync
  t2=$EPOCHREALTIME
  perf script -i "$W/perf.data" -F tid,time,event,trace 2>/dev/null >"$W/trace"
  read -r user sys <"$W/time"
  printf '%s %s %.3f %s %s\n' "$r" "$(phases "$W/trace")" "$(bc <<<"$t2 - $t1")" "$user" "$sys"
done >"$W/rows"
print_rows <"$W/rows"


# The median and the worst of each column.
for what in median worst; do
  awk -v what="$what" '
    { for (c = 2; c <= NF; ++c) v[c, NR] = $c; n = NR; cols = NF }
    END {
      printf "%s", what
      for (c = 2; c <= cols; ++c) {
        k = 0; for (i = 1; i <= n; ++i) s[++k] = v[c, i] + 0
        for (i = 2; i <= k; ++i) { x = s[i]; j = i - 1; while (j > 0 && s[j] > x) { s[j + 1] = s[j]; --j } s[j + 1] = x }
        printf " %s", what == "median" ? s[int((k + 1) / 2)] : s[k]
      }
      print ""
    }' "$W/rows" | print_rows
done

#!/usr/bin/env bash
# End-to-end benchmark of slotfit on generated stores, run by hand.
#
#   bench/run.sh [--sizes 16M,256M,1G] [--runs 5] [--core N] [--cgroup 4G]
#                [--rewrite-max SIZE] [SCRATCH_DIR]
#
# Builds build-bench (Release) when needed, generates the stores into
# SCRATCH_DIR (default /tmp/slotfit-bench; kept between runs, regenerated only
# when they would differ), times slotfit through its whole dialogue with the
# answers on standard input and through --report, interleaved with the
# reference commands, and prints medians, ratios against their targets and a
# scaling table. The one-core figures run under taskset -c N (default 0).
# As root, with mkfs.xfs and a loop device, the rewrite is also timed on an
# XFS file system with reflink in a loop file in SCRATCH_DIR.
# --cgroup SIZE also examines and rewrites a store of SIZE in a 512 MiB
# memory cgroup and checks that the output equals an unlimited run's.
# --rewrite-max SIZE skips the rewrite rounds on larger stores.
# SLOTFIT=path times another binary. Exit status 0 unless something broke
# (a build, the generator, a tool, or the command under test failing or
# reporting wrong figures); a missed target is a FAIL line, not an error.
set -uo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
OPEN_FLOOR=$BUILD/slotfit-open-floor
REWRITE_ALLOC=300
SIZES=16M,256M,1G
RUNS=5
CORE=0
SCRATCH=/tmp/slotfit-bench
JQ_MAX_BYTES=$((256 << 20))  # the jq pipeline is too slow above this
PEAK_LIMIT_MIB=64            # peak resident memory of any whole dialogue
CGROUP_SIZE=
REWRITE_MAX=
CGROUP_LIMIT=512M
BROKEN=0

die() { echo "run.sh: $*" >&2; exit 1; }
declare -A SEEN_BROKEN
# Each distinct fault is told once, however many runs hit it.
broke() {
  BROKEN=1
  [[ -n ${SEEN_BROKEN[$*]:-} ]] && return
  SEEN_BROKEN[$*]=1
  echo "  BROKEN: $*"
}

usage() { usage_from_comment 20 "${1:-0}"; }

parse_args() {
  while (($#)); do
    case $1 in
      --sizes) SIZES=${2:?--sizes needs a value}; shift 2 ;;
      --runs) RUNS=${2:?--runs needs a value}; shift 2 ;;
      --core) CORE=${2:?--core needs a value}; shift 2 ;;
      --cgroup) CGROUP_SIZE=${2:?--cgroup needs a size}; shift 2 ;;
      --rewrite-max) REWRITE_MAX=${2:?--rewrite-max needs a size}; shift 2 ;;
      -h|--help) usage 0 ;;
      -*) echo "run.sh: unknown option $1" >&2; usage 1 ;;
      *) SCRATCH=$1; shift ;;
    esac
  done
  [[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive integer"
  [[ $CORE =~ ^[0-9]+$ ]] || die "--core wants a CPU number"
  [[ $SIZES =~ ^[1-9][0-9]*[KMG]?(,[1-9][0-9]*[KMG]?)*$ ]] ||
    die "--sizes wants a list like 16M,256M,1G"
}

size_label() {
  local b=$1
  if ((b >= 1 << 30 && b % (1 << 30) == 0)); then echo "$((b >> 30)) GiB"
  elif ((b >= 1 << 20 && b % (1 << 20) == 0)); then echo "$((b >> 20)) MiB"
  else echo "$b B"; fi
}

# ---- set-up ------------------------------------------------------------------

# The bench's own packages come from the project's installer.
ensure_tools() {
  if [[ ! -x /usr/bin/time ]] || ! command -v jq >/dev/null; then
    echo "Installing the bench's Debian packages (scripts/setup.sh --bench) ..."
    "$ROOT/scripts/setup.sh" --bench >"$SCRATCH/setup.log" 2>&1 ||
      { tail -n 20 "$SCRATCH/setup.log" >&2; die "scripts/setup.sh --bench failed (full log: $SCRATCH/setup.log)"; }
  fi
  [[ -x /usr/bin/time ]] || die "/usr/bin/time still missing"
  command -v jq >/dev/null || die "jq still missing"
}

# ---- stores ------------------------------------------------------------------

make_store() {
  local kind=$1 bytes=$2 file=$3
  if store_is_current "$kind" "$bytes" "$file"; then
    echo "  $(basename "$file"): unchanged, kept"
    return
  fi
  local t0=$EPOCHREALTIME summary
  summary=$(generate_store "$kind" "$bytes" "$file") || exit 1
  local t1=$EPOCHREALTIME
  echo "  $(basename "$file"): generated in $(secs "$(elapsed_us "$t0" "$t1")") s ($summary)"
}

# Stores not yet made, plus the rewrite's copy, backup and output of the
# largest plain store, must fit on the scratch file system.
check_space() {
  local -a sizes
  IFS=, read -r -a sizes <<<"$SIZES"
  local need=0 largest=0 s b
  for s in "${sizes[@]}"; do
    b=$(size_bytes "$s")
    ((b > largest)) && largest=$b
    [[ -f $STORES/plain-$s.jsonl ]] || need=$((need + b))
    [[ -f $STORES/encoded-$s.jsonl ]] || need=$((need + b))
  done
  need=$((need + largest * 34 / 10))
  local avail
  avail=$(($(df --output=avail -k "$SCRATCH" | tail -n 1) * 1024))
  ((avail >= need)) ||
    die "$SCRATCH has $(mib $((avail / 1024))) free, the run needs about $(mib $((need / 1024)))"
}

# ---- timing ------------------------------------------------------------------

elapsed_us() { echo $((${2/./} - ${1/./})); }
secs() { awk -v us="$1" 'BEGIN { printf "%.4f", us / 1e6 }'; }

declare -A TIMES PEAK USER SYS CPU

# record KEY MICROSECONDS [PEAK_KIB [USER_S SYS_S]]
record() {
  TIMES[$1]+="$2 "
  if [[ -n ${3:-} ]] && ((${PEAK[$1]:-0} < $3)); then PEAK[$1]=$3; fi
  if [[ -n ${4:-} ]]; then
    USER[$1]+="$(awk -v s="$4" 'BEGIN { printf "%d", s * 1e6 }') "
    SYS[$1]+="$(awk -v s="$5" 'BEGIN { printf "%d", s * 1e6 }') "
    # CPU time, user + system, per run.
    CPU[$1]+="$(awk -v u="$4" -v s="$5" 'BEGIN { printf "%d", (u + s) * 1e6 }') "
  fi
}

# timed KEY STDIN_FILE CMD...: runs CMD under /usr/bin/time (every timed
# program gets the same wrapper), keeps its output in $W/out and $W/err and
# leaves its figures in LAST_US and LAST_PEAK.
timed() {
  local key=$1 in=$2
  shift 2
  local t0=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$W/peak" "$@" <"$in" >"$W/out" 2>"$W/err"
  local rc=$? t1=$EPOCHREALTIME
  LAST_US=$(elapsed_us "$t0" "$t1")
  read -r LAST_PEAK LAST_USER LAST_SYS < <(tail -n 1 "$W/peak")
  record "$key" "$LAST_US" "$LAST_PEAK" "$LAST_USER" "$LAST_SYS"
  return $rc
}

# The report must count every record of the store as a JSON object. A prompt
# has no line feed after it, so the label need not start its line.
check_report() {
  local what=$1 rc=$2 records=$3
  if ((rc != 0)); then
    broke "$what: slotfit exited with status $rc: $(head -c 300 "$W/err")"
  elif ! strip_colours "$W/out" | grep -Eq "JSON objects: +$records\$"; then
    broke "$what: the report does not show \"JSON objects:\" $records"
  fi
}

check_rewrite() {
  local rc=$1 original=$2 copy=$3 records=$4
  if ((rc != 0)); then
    broke "rewrite: slotfit exited with status $rc: $(head -c 300 "$W/err")"
  elif [[ $(stat -c %s "$copy") != $((records * REWRITE_ALLOC)) ]]; then
    broke "rewrite: $(stat -c %s "$copy") bytes written, expected $records x $REWRITE_ALLOC"
  elif ! cmp -s "$original" "$copy.bak"; then
    broke "rewrite: the backup differs from the original"
  fi
}

# ---- measurements ------------------------------------------------------------

warm() { cat "$@" >/dev/null; }

jq_pipeline() {
  local file=$1
  jq -c keys "$file" | LC_ALL=C sort | uniq -c >"$W/jq-schemas"
  LC_ALL=C awk '{ n[length($0)]++ } END { for (l in n) print l, n[l] }' "$file" >"$W/awk-lengths"
}

measure_jq() {
  local s=$1 plain=$2 bytes=$3
  if ((bytes > JQ_MAX_BYTES)); then
    echo "  jq+awk: skipped above $(size_label $JQ_MAX_BYTES) (too slow to be worth it)"
    return
  fi
  local t0=$EPOCHREALTIME
  jq_pipeline "$plain" || die "the jq pipeline failed on $plain"
  record "$s:jq" "$(elapsed_us "$t0" "$EPOCHREALTIME")"
  echo "  jq+awk: $(secs "$(median "${TIMES[$s:jq]}")") s, one run ($(wc -l <"$W/jq-schemas") schemas, $(wc -l <"$W/awk-lengths") line lengths)"
}

one_round() {
  local s=$1 plain=$2 encoded=$3 rplain=$4 rencoded=$5
  local pname encname rc
  pname=$(basename "$plain")
  encname=$(basename "$encoded")

  timed "$s:wc_plain" /dev/null wc -l "$plain"
  timed "$s:report" /dev/null "$SLOTFIT" --report "$plain"
  rc=$?
  check_report "plain --report" $rc "$rplain"
  printf '%s\n\n' "$pname" >"$W/answers"
  timed "$s:plain" "$W/answers" "$SLOTFIT" "$STORES"
  rc=$?
  check_report "plain" $rc "$rplain"

  timed "$s:wc_encoded" /dev/null wc -l "$encoded"
  printf '%s\n%s\n\n' "$encname" "$KEY_TEXT" >"$W/answers"
  timed "$s:encoded" "$W/answers" "$SLOTFIT" "$STORES"
  rc=$?
  check_report "encoded" $rc "$rencoded"
  if [[ -n $REWRITE_MAX ]] && (($(size_bytes "$s") > $(size_bytes "$REWRITE_MAX"))); then
    return
  fi

  rewrite_round "$s" "" "$plain" "$RW" "$rplain"
}

# rewrite_round SIZE PREFIX PLAIN DIR RECORDS: cp + sync of PLAIN into DIR,
# then the rewrite + sync of a fresh copy there, made and synced untimed.
# The figures go under SIZE:PREFIXcpsync, SIZE:PREFIXrewrite_cmd and
# SIZE:PREFIXrewrite.
rewrite_round() {
  local s=$1 at=$2 plain=$3 dir=$4 records=$5 pname rc
  pname=$(basename "$plain")
  rm -f "$dir/copy.jsonl"
  sync
  local t0=$EPOCHREALTIME
  cp --reflink=never "$plain" "$dir/copy.jsonl" && sync
  record "$s:${at}cpsync" "$(elapsed_us "$t0" "$EPOCHREALTIME")"
  rm -f "$dir/copy.jsonl"

  # A fresh copy for the rewrite, made and flushed outside the timing.
  rm -f "$dir/$pname" "$dir/$pname.bak"
  cp --reflink=never "$plain" "$dir/$pname" && sync
  printf '%s\n%s\n' "$pname" "$REWRITE_ALLOC" >"$W/answers"
  timed "$s:${at}rewrite_cmd" "$W/answers" "$SLOTFIT" "$dir"
  rc=$?
  t0=$EPOCHREALTIME
  sync
  record "$s:${at}rewrite" $((LAST_US + $(elapsed_us "$t0" "$EPOCHREALTIME"))) "$LAST_PEAK" "$LAST_USER" "$LAST_SYS"
  check_rewrite $rc "$plain" "$dir/$pname" "$records"
  rm -f "$dir/$pname" "$dir/$pname.bak"
}

# The per-core figures: wc -l, the plain and encoded dialogues and the
# encoded store's read-and-open floor pinned to one core (taskset -c CORE),
# interleaved with each other like the rest.
one_core_round() {
  local s=$1 plain=$2 encoded=$3 rplain=$4 rencoded=$5 rc
  timed "$s:wc_plain_1" /dev/null taskset -c "$CORE" wc -l "$plain"
  printf '%s\n\n' "$(basename "$plain")" >"$W/answers"
  timed "$s:plain_1" "$W/answers" taskset -c "$CORE" "$SLOTFIT" "$STORES"
  rc=$?
  check_report "plain, one core" $rc "$rplain"
  timed "$s:wc_encoded_1" /dev/null taskset -c "$CORE" wc -l "$encoded"
  timed "$s:floor_run" /dev/null taskset -c "$CORE" "$OPEN_FLOOR" --key "$KEY_TEXT" "$encoded"
  rc=$?
  record_floor "$s" $rc "$rencoded"
  printf '%s\n%s\n\n' "$(basename "$encoded")" "$KEY_TEXT" >"$W/answers"
  timed "$s:encoded_1" "$W/answers" taskset -c "$CORE" "$SLOTFIT" "$STORES"
  rc=$?
  check_report "encoded, one core" $rc "$rencoded"
}

# The floor program's line: read_us=R open_us=O floor_us=R+O records=N
# failed=F bytes=B. Its three times are kept; it must have opened every
# record of the store.
record_floor() {
  local s=$1 rc=$2 records=$3 line
  line=$(tail -n 1 "$W/out")
  if ((rc != 0)) || [[ $(line_field "$line" records) != "$records" || $(line_field "$line" failed) != 0 ]]; then
    broke "read-and-open floor: status $rc, \"$line\" $(head -c 300 "$W/err"), expected records=$records failed=0"
    return
  fi
  record "$s:floor_read" "$(line_field "$line" read_us)"
  record "$s:floor_open" "$(line_field "$line" open_us)"
  record "$s:floor" "$(line_field "$line" floor_us)"
}

measure_size() {
  local s=$1 bytes
  bytes=$(size_bytes "$s")
  local plain=$STORES/plain-$s.jsonl encoded=$STORES/encoded-$s.jsonl
  echo
  echo "== $(size_label "$bytes") stores"
  make_store plain "$bytes" "$plain"
  make_store encoded "$bytes" "$encoded"
  warm "$plain" "$encoded"
  measure_jq "$s" "$plain" "$bytes"
  local rplain rencoded i
  rplain=$(store_field "$plain" records)
  rencoded=$(store_field "$encoded" records)
  for ((i = 1; i <= RUNS; i++)); do
    one_round "$s" "$plain" "$encoded" "$rplain" "$rencoded"
    one_core_round "$s" "$plain" "$encoded" "$rplain" "$rencoded"
  done
  print_size "$s"
}

# ---- report ------------------------------------------------------------------

med() { median "${TIMES[$1]:-}"; }
spread() {
  tr ' ' '\n' <<<"${TIMES[$1]:-}" | grep . | sort -n |
    awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR > 1) printf "%.4f-%.4f", lo / 1e6, hi / 1e6 }'
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# print_rows SIZE "KEY:LABEL"...: one line per figure, median and range of
# the wall time, medians of the user and system time, peak memory.
print_rows() {
  local s=$1 row
  shift
  printf '  %-48s %10s %16s %8s %8s %12s\n' "median of $RUNS runs" seconds "range" user sys "peak memory"
  for row in "$@"; do
    local key=${row%%:*} label=${row#*:} peak="" user="" sys=""
    [[ -n ${TIMES[$s:$key]:-} ]] || continue
    [[ -n ${PEAK[$s:$key]:-} && $key != wc_* ]] && peak=$(mib "${PEAK[$s:$key]}")
    [[ -n ${USER[$s:$key]:-} ]] && user=$(secs "$(median "${USER[$s:$key]}")") sys=$(secs "$(median "${SYS[$s:$key]}")")
    printf '  %-48s %10s %16s %8s %8s %12s\n' "$label" "$(secs "$(med "$s:$key")")" "$(spread "$s:$key")" \
      "$user" "$sys" "$peak"
  done
}

print_size() {
  print_rows "$1" "wc_plain:wc -l, plain store (floor)" "report:slotfit --report, plain store" \
    "plain:slotfit plain, no rewrite" \
    "wc_encoded:wc -l, encoded store (floor)" "encoded:slotfit encoded, with key" \
    "cpsync:cp --reflink=never + sync, plain store ($RW_FSTYPE)" \
    "rewrite_cmd:slotfit rewrite to $REWRITE_ALLOC, command" \
    "rewrite:slotfit rewrite to $REWRITE_ALLOC, + sync" \
    "wc_plain_1:wc -l, plain store, one core" "plain_1:slotfit plain, one core" \
    "wc_encoded_1:wc -l, encoded store, one core" \
    "floor_read:floor, one core: one read of the store" \
    "floor_open:floor, one core: opens of its records" \
    "floor:read-and-open floor, one core (sum)" \
    "encoded_1:slotfit encoded, one core"
}

# verdict VALUE OP LIMIT -> PASS or FAIL
verdict() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == "<=") ? (v <= l) : (v >= l); print ok ? "PASS" : "FAIL" }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

print_ratio() {
  local label=$1 value=$2 op=$3 limit=$4 unit=$5
  printf '  %-52s %8s %-3s (target %s %s %s)  %s\n' "$label" "$value" "$unit" "$op" "$limit" \
    "$unit" "$(verdict "$value" "$op" "$limit")"
}

# judged_ratio LABEL KEY REFERENCE LIMIT: the median of KEY over the median
# of REFERENCE at the judged size, when both were measured.
judged_ratio() {
  local s=$JUDGED
  if [[ -z ${TIMES[$s:$2]:-} || -z ${TIMES[$s:$3]:-} ]]; then
    echo "  $1: not measured"
    return
  fi
  print_ratio "$1" "$(ratio "$(med "$s:$2")" "$(med "$s:$3")")" "<=" "$4" x
}

worst() { tr ' ' '\n' <<<"${TIMES[$1]:-}" | grep . | sort -n | tail -n 1; }
medcpu() { median "${CPU[$1]:-}"; }

# Every run of the rewrite against the median cp: a single slow run fails.
print_rewrite_target() {
  local s=$JUDGED
  if [[ -z ${TIMES[$s:rewrite]:-} ]]; then
    echo "  rewrite + sync: not measured (--rewrite-max)"
    return
  fi
  print_ratio "rewrite + sync, worst run / median cp + sync" \
    "$(ratio "$(worst "$s:rewrite")" "$(med "$s:cpsync")")" "<=" 1.7 x
  echo "    ($RW_FSTYPE: worst run $(secs "$(worst "$s:rewrite")") s, median $(secs "$(med "$s:rewrite")") s;" \
    "cp --reflink=never + sync, median $(secs "$(med "$s:cpsync")") s)"
}

print_xfs_target() {
  if [[ -z ${TIMES[$JUDGED:xfs_rewrite]:-} ]]; then
    echo "  XFS with reflink, rewrite + sync: not measured (see the XFS section above)"
    return
  fi
  judged_ratio "XFS with reflink: rewrite + sync / cp + sync" xfs_rewrite xfs_cpsync 1.3
}

# One verdict per figure: the speed targets on the judged stores (1 GiB, else
# the largest measured, for reference only), peak memory at every size.
print_targets() {
  local s=$JUDGED
  echo
  echo "== Targets, judged on the $(size_label "$(size_bytes "$s")") stores"
  [[ $s == 1G ]] || echo "  (the speed targets are set for the 1 GiB stores: add 1G to --sizes to judge them)"
  judged_ratio "all cores: plain --report / wc -l" report wc_plain 1.3
  judged_ratio "all cores: plain dialogue / wc -l" plain wc_plain 1.3
  judged_ratio "all cores: encoded, with the key / wc -l" encoded wc_encoded 1.8
  judged_ratio "one core: plain / wc -l" plain_1 wc_plain_1 6
  judged_ratio "one core: encoded / read-and-open floor" encoded_1 floor 1.3
  print_rewrite_target
  print_xfs_target
  if [[ -n ${SYS[$s:plain]:-} ]]; then
    print_ratio "system time, plain dialogue" "$(secs "$(median "${SYS[$s:plain]}")")" "<=" 0.25 s
    print_ratio "all cores: plain CPU time / one-core wall" \
      "$(ratio "$(medcpu "$s:plain")" "$(med "$s:plain_1")")" "<=" 3 x
    print_ratio "all cores: encoded CPU time / one-core wall" \
      "$(ratio "$(medcpu "$s:encoded")" "$(med "$s:encoded_1")")" "<=" 3 x
  fi
  if [[ -n ${TIMES[256M:jq]:-} ]]; then
    print_ratio "jq+awk / plain at 256 MiB (times faster)" \
      "$(ratio "$(med 256M:jq)" "$(med 256M:plain)")" ">=" 50 x
  fi
  local -a sizes
  IFS=, read -r -a sizes <<<"$SIZES"
  local mode
  for s in "${sizes[@]}"; do
    for mode in report plain encoded rewrite; do
      if [[ -z ${PEAK[$s:$mode]:-} ]]; then
        echo "  peak memory, $mode, $(size_label "$(size_bytes "$s")"): not measured"
        continue
      fi
      print_ratio "peak memory, $mode, $(size_label "$(size_bytes "$s")")" \
        "$(awk -v k="${PEAK[$s:$mode]}" 'BEGIN { printf "%.1f", k / 1024 }')" "<=" "$PEAK_LIMIT_MIB" MiB
    done
  done
  echo "  (wc -l runs under the same taskset as what it is set against; CPU time is user +"
  echo "   system of the all-core run; the rewrite is timed with a sync after it, as cp is,"
  echo "   so both have put their data on disk; the command alone is shown above)"
}

# ---- XFS with reflink --------------------------------------------------------

XFS_IMAGE="" XFS_DEV="" XFS_MNT="" XFS_SKIP="" XFS_LOOP=""

# Unmounts and detaches the loop file system and removes its file; the exit
# trap runs it too, so no way out of the script leaves them behind.
xfs_teardown() {
  if [[ -n $XFS_MNT ]] && mountpoint -q "$XFS_MNT"; then
    umount "$XFS_MNT" || umount -l "$XFS_MNT"
  fi
  [[ -n $XFS_DEV ]] && losetup -d "$XFS_DEV"
  [[ -n $XFS_IMAGE ]] && rm -f "$XFS_IMAGE"
  [[ -n $XFS_MNT ]] && rmdir "$XFS_MNT" 2>/dev/null
  XFS_IMAGE="" XFS_DEV="" XFS_MNT=""
}

# xfs_skip REASON [LOG]: false, with the reason (and the log's first line).
xfs_skip() {
  XFS_SKIP=$1
  [[ -n ${2:-} && -s $2 ]] && XFS_SKIP+=": $(head -n 1 "$2")"
  return 1
}

# xfs_setup BYTES: an XFS file system with reflink, in a sparse loop file in
# the scratch directory, big enough for a store of BYTES, its copy, backup
# and new content, a cp copy and room to spare; mounted on $XFS_MNT. Whether
# this run may make one is found by trying; false, with the reason in
# XFS_SKIP, when it may not. The loop device does direct I/O where the
# kernel allows it, so that a sync there waits for the disk, not for the
# loop file's page cache.
xfs_setup() {
  local bytes=$1 log=$W/xfs.log
  command -v mkfs.xfs >/dev/null ||
    { xfs_skip "mkfs.xfs is missing (scripts/setup.sh --bench installs xfsprogs)"; return; }
  local size=$((bytes * 5 + (512 << 20))) avail
  avail=$(($(df --output=avail -k "$SCRATCH" | tail -n 1) * 1024))
  ((avail >= size)) || { xfs_skip "$SCRATCH has $(mib $((avail / 1024))) free, the loop file needs up to $(mib $((size / 1024)))"; return; }
  XFS_IMAGE=$SCRATCH/xfs.img XFS_MNT=$SCRATCH/xfs
  rm -f "$XFS_IMAGE"
  truncate -s "$size" "$XFS_IMAGE" 2>"$log" || { xfs_skip "cannot make the loop file" "$log"; return; }
  mkfs.xfs -q -f -m reflink=1 "$XFS_IMAGE" >"$log" 2>&1 || { xfs_skip "mkfs.xfs -m reflink=1 failed" "$log"; return; }
  XFS_LOOP="direct I/O"
  if ! XFS_DEV=$(losetup --find --show --direct-io=on "$XFS_IMAGE" 2>"$log"); then
    XFS_LOOP="buffered"
    XFS_DEV=$(losetup --find --show "$XFS_IMAGE" 2>"$log") || { XFS_DEV=""; xfs_skip "no loop device" "$log"; return; }
  fi
  if ! { mkdir -p "$XFS_MNT" && mount -t xfs "$XFS_DEV" "$XFS_MNT" 2>"$log"; }; then
    xfs_skip "cannot mount the loop device" "$log"
    return
  fi
  mkdir -p "$XFS_MNT/source" "$XFS_MNT/rewrite"
}

# The rewrite + sync and cp --reflink=never + sync interleaved on the XFS
# file system, the plain store of size S copied there first.
measure_xfs() {
  local s=$1 bytes plain
  bytes=$(size_bytes "$s")
  plain=$STORES/plain-$s.jsonl
  echo
  echo "== XFS with reflink, $(size_label "$bytes") plain store"
  if [[ -n $REWRITE_MAX ]] && ((bytes > $(size_bytes "$REWRITE_MAX"))); then
    XFS_SKIP="--rewrite-max"
  elif xfs_setup "$bytes"; then
    echo "  $XFS_DEV ($XFS_LOOP) on $XFS_MNT, a sparse file of $(mib $(($(stat -c %s "$XFS_IMAGE") / 1024)))"
    local source i
    source=$XFS_MNT/source/$(basename "$plain")
    { cp --reflink=never "$plain" "$source" && sync; } || die "cannot copy $plain to $source"
    for ((i = 1; i <= RUNS; i++)); do
      rewrite_round "$s" xfs_ "$source" "$XFS_MNT/rewrite" "$(store_field "$plain" records)"
    done
    xfs_teardown
    print_rows "$s" "xfs_cpsync:cp --reflink=never + sync" \
      "xfs_rewrite_cmd:slotfit rewrite to $REWRITE_ALLOC, command" \
      "xfs_rewrite:slotfit rewrite to $REWRITE_ALLOC, + sync"
    return
  fi
  xfs_teardown
  echo "  XFS figures skipped: $XFS_SKIP"
}

# ---- memory cgroup -----------------------------------------------------------

# Runs "$@" in a fresh memory cgroup of CGROUP_LIMIT: systemd-run where it
# works, else a cgroup v1 memory group made below this shell's own.
run_limited() {
  if systemd-run --scope -q -p MemoryMax=$CGROUP_LIMIT true >/dev/null 2>&1; then
    systemd-run --scope -q -p MemoryMax=$CGROUP_LIMIT "$@"
    return
  fi
  local own group
  own=$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
  group=/sys/fs/cgroup/memory${own%/}/slotfit-bench-$$
  mkdir "$group" 2>/dev/null || { echo "  no memory cgroup available" >&2; return 99; }
  echo $(($(size_bytes "$CGROUP_LIMIT"))) >"$group/memory.limit_in_bytes"
  local rc
  (echo "$BASHPID" >"$group/cgroup.procs" && exec "$@")
  rc=$?
  # The caller's output is the command's: the group's figures go to the
  # report (descriptor 3, the script's own standard output).
  echo "  cgroup: peak usage $(mib $(($(cat "$group/memory.max_usage_in_bytes") / 1024))) (page cache included), failcnt $(cat "$group/memory.failcnt")" >&3
  rmdir "$group"
  return $rc
}

# Examines a store of CGROUP_SIZE, then examines and rewrites it, each
# without a limit and again in the cgroup on a fresh copy, and compares what
# the runs printed. A limited run that fails or prints otherwise is a FAIL.
measure_cgroup() {
  local s=$CGROUP_SIZE bytes
  bytes=$(size_bytes "$s")
  local plain=$STORES/plain-$s.jsonl
  echo
  echo "== $(size_label "$bytes") store in a $CGROUP_LIMIT memory cgroup"
  make_store plain "$bytes" "$plain"
  local pname what mode answer
  pname=$(basename "$plain")
  for what in examine rewrite; do
    answer=""
    [[ $what == rewrite ]] && answer=$REWRITE_ALLOC
    for mode in free limited; do
      rm -f "$RW/$pname" "$RW/$pname.bak"
      cp --reflink=never "$plain" "$RW/$pname" && sync
      printf '%s\n%s\n' "$pname" "$answer" >"$W/answers"
      local t0=$EPOCHREALTIME rc
      if [[ $mode == free ]]; then
        "$SLOTFIT" "$RW" <"$W/answers" >"$W/out-$mode" 2>"$W/err-$mode"
      else
        run_limited "$SLOTFIT" "$RW" <"$W/answers" >"$W/out-$mode" 2>"$W/err-$mode"
      fi
      rc=$?
      echo "  $what, $mode: status $rc, $(secs "$(elapsed_us "$t0" "$EPOCHREALTIME")") s"
      [[ $mode == free ]] && ((rc != 0)) && broke "$what without a limit exited with status $rc"
    done
    if cmp -s "$W/out-free" "$W/out-limited" && cmp -s "$W/err-free" "$W/err-limited"; then
      echo "  $what: output in the cgroup equals the output without a limit  PASS"
    else
      echo "  $what: output in the cgroup differs from the output without a limit  FAIL"
    fi
  done
  rm -f "$RW/$pname" "$RW/$pname.bak"
}

print_scaling() {
  local -a sizes
  IFS=, read -r -a sizes <<<"$SIZES"
  local first=${sizes[0]} last=${sizes[-1]}
  echo
  echo "== Scaling: median seconds and ns per byte of store"
  printf '  %-10s' mode
  local s
  for s in "${sizes[@]}"; do printf ' %23s' "$(size_label "$(size_bytes "$s")")"; done
  ((${#sizes[@]} > 1)) && printf '   %s' "cost per byte, $(size_label "$(size_bytes "$last")") / $(size_label "$(size_bytes "$first")")"
  echo
  local mode
  for mode in plain encoded rewrite wc_plain; do
    printf '  %-10s' "${mode/wc_plain/wc -l}"
    for s in "${sizes[@]}"; do
      printf ' %9ss %7sns/B' "$(secs "$(med "$s:$mode")")" \
        "$(awk -v us="$(med "$s:$mode")" -v b="$(size_bytes "$s")" 'BEGIN { printf "%.2f", us * 1000 / b }')"
    done
    if ((${#sizes[@]} < 2)); then
      echo
      continue
    fi
    local r
    r=$(awk -v a="$(med "$last:$mode")" -v b="$(med "$first:$mode")" \
      -v sa="$(size_bytes "$last")" -v sb="$(size_bytes "$first")" \
      'BEGIN { printf "%.2f", (b > 0) ? (a / sa) / (b / sb) : 0 }')
    if [[ $mode == wc_plain ]]; then
      printf '   %s (reference)\n' "$r"
    elif [[ $first == 16M && $last == 1G ]]; then
      printf '   %s (target <= 1.2)  %s\n' "$r" "$(verdict "$r" "<=" 1.2)"
    else
      printf '   %s (target judged on 1 GiB / 16 MiB only)\n' "$r"
    fi
  done
}

# The size the targets are judged at: 1G when measured, else the largest.
judged_size() {
  local -a sizes
  IFS=, read -r -a sizes <<<"$SIZES"
  local s best=${sizes[0]}
  for s in "${sizes[@]}"; do
    (($(size_bytes "$s") > $(size_bytes "$best"))) && best=$s
  done
  for s in "${sizes[@]}"; do [[ $s == 1G ]] && best=1G; done
  echo "$best"
}

print_header() {
  echo "slotfit end-to-end benchmark"
  echo "  binary:     $SLOTFIT"
  echo "  stores:     $STORES (seed $SEED, key text \"$KEY_TEXT\")"
  echo "  machine:    $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo),"\
    "$(lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1)"
  echo "  method:     median of $RUNS runs per figure, slotfit interleaved with its reference"
  echo "              commands; files are warm (each store is read once before timing);"
  echo "              every timed program runs under /usr/bin/time -f %M for its peak memory;"
  echo "              the rewrite runs on a fresh copy each time, made and synced untimed;"
  echo "              every copy is cp --reflink=never; the one-core runs are under taskset -c $CORE."
  echo "  rewrites:   in $RW ($RW_FSTYPE)"
}

main() {
  exec 3>&1
  parse_args "$@"
  mkdir -p "$SCRATCH" || die "cannot create $SCRATCH"
  SCRATCH=$(cd "$SCRATCH" && pwd)
  STORES=$SCRATCH/stores RW=$SCRATCH/rewrite W=$SCRATCH/work
  mkdir -p "$STORES" "$RW" "$W"
  RW_FSTYPE=$(findmnt -n -o FSTYPE --target "$RW" 2>/dev/null || stat -f -c %T "$RW")
  JUDGED=$(judged_size)
  trap xfs_teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  ensure_tools
  check_space
  build
  print_header
  local -a sizes
  IFS=, read -r -a sizes <<<"$SIZES"
  local s
  for s in "${sizes[@]}"; do measure_size "$s"; done
  measure_xfs "$JUDGED"
  [[ -n $CGROUP_SIZE ]] && measure_cgroup
  print_targets
  print_scaling
  rm -rf "$RW"
  if ((BROKEN)); then
    echo
    echo "Something broke (see the BROKEN lines): the figures above are not to be trusted."
    exit 1
  fi
}

main "$@"

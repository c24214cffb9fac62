# shellcheck shell=bash
# What the benchmark scripts share; sourced, not run, first thing. It sets
# the paths and the stores' seed and key text; its helpers use the caller's
# SCRATCH and die. SLOTFIT=path times another binary.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$ROOT/build-bench
GEN=$BUILD/slotfit-gen-store
SLOTFIT_GIVEN=${SLOTFIT:+1}
SLOTFIT=${SLOTFIT:-$BUILD/slotfit}
SEED=20240601
KEY_TEXT=bench-key

# The calling script's opening comment, from its second line to line LAST,
# as its help; then exit with STATUS.
usage_from_comment() {
  sed -n "2,$1p" "$0" | sed 's/^# \{0,1\}//'
  exit "$2"
}

# "16M" -> bytes; K, M and G are powers of 1024.
size_bytes() {
  local s=$1
  case $s in
    *K) echo $((${s%K} << 10)) ;;
    *M) echo $((${s%M} << 20)) ;;
    *G) echo $((${s%G} << 30)) ;;
    *) echo $((s)) ;;
  esac
}

# The median of a list of integers separated by spaces; nothing for none.
median() {
  tr ' ' '\n' <<<"$1" | grep . | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) exit; m = int((NR + 1) / 2);
      print (NR % 2) ? v[m] : int((v[m] + v[m + 1]) / 2) }'
}

strip_colours() { sed 's/\x1b\[[0-9;]*m//g' "$1"; }

# build-bench (Release) with the generator and the read-and-open floor, and slotfit unless SLOTFIT names
# another binary.
build() {
  local targets=(slotfit-gen-store slotfit-open-floor)
  [[ -n $SLOTFIT_GIVEN ]] || targets+=(slotfit)
  local log=$SCRATCH/build.log
  {
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSLOTFIT_BENCH=ON \
      -DSLOTFIT_TESTS=OFF &&
      cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}"
  } >"$log" 2>&1 || { tail -n 30 "$log" >&2; die "build failed (full log: $log)"; }
  [[ -x $SLOTFIT ]] || die "no slotfit binary at $SLOTFIT"
}

# The stamp beside a store records how it was made and the file's size and
# modification time, so an unchanged store is not generated again.
store_stamp_wanted() {
  local kind=$1 bytes=$2
  echo "args=--seed $SEED --size $bytes --kind $kind --key $KEY_TEXT"
  echo "generator=$(sha256sum "$ROOT/bench/gen_store.cpp" | cut -d' ' -f1)"
}

# store_is_current KIND BYTES FILE: true when FILE is as its stamp says.
store_is_current() {
  local file=$3 stamp=$3.stamp
  [[ -f $file && -f $stamp ]] &&
    [[ "$(head -n 2 "$stamp")" == "$(store_stamp_wanted "$1" "$2")" ]] &&
    [[ "$(sed -n 4p "$stamp")" == "file=$(stat -c '%s %.9Y' "$file")" ]]
}

# generate_store KIND BYTES FILE: writes FILE and its stamp and prints the
# generator's summary line.
generate_store() {
  local kind=$1 bytes=$2 file=$3 summary
  summary=$("$GEN" --seed "$SEED" --size "$bytes" --kind "$kind" --key "$KEY_TEXT" \
    --out "$file") || die "generator failed for $file"
  printf '%s\n%s\nfile=%s\n' "$(store_stamp_wanted "$kind" "$bytes")" "$summary" \
    "$(stat -c '%s %.9Y' "$file")" >"$file.stamp"
  echo "$summary"
}

# line_field LINE NAME: the value of NAME=VALUE in a line of such fields.
line_field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

# A field of the generator's summary line kept in the stamp: records, vacant...
store_field() { line_field "$(sed -n 3p "$1.stamp")" "$2"; }

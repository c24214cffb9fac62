#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.
#
#   fuzz/make_corpus.sh [SEAL]
#
# SEAL is the built slotfit-seal-store (default build/slotfit-seal-store); it
# seals the encoded seeds under the key text the fuzz targets use, with fixed
# nonces, so the output is the same on every run.
set -euo pipefail
cd "$(dirname "$0")"
seal=${1:-../build/slotfit-seal-store}
key=fuzz-key

rm -rf corpus
mkdir -p corpus/{record_object,record_open,paths,text,store}_fuzz

# seed TARGET NAME PRINTF-FORMAT...: one seed file from printf's output.
seed() {
  local target=$1 name=$2
  shift 2
  printf -- "$@" > "corpus/${target}_fuzz/$name"
}
repeat() { local n=$2; printf "%${n}s" "" | tr ' ' "$1"; }
# choose TARGET NAME PRINTF-FORMAT: appends to a seed the bytes that choose
# how it is checked (read from the input's end, fuzz_check.h), the last
# choice first.
choose() { printf -- "$3" >> "corpus/${1}_fuzz/$2"; }

# Records, one per line, as the layout analysis and the record pass see them.
pad() { while IFS= read -r line; do printf '%-79s\n' "$line"; done; }
printf '%s\n' '{"id":1,"name":"a","ts":5}' '{"ts":6,"name":"b","id":2}' '' \
  '{"id":3}' '{}' '{"":1}' '{"a\u001fb":1}' '{"a":1,"b":2}' '{"x":[1,{"y":null}],"z":true}' \
  '{"k1":1}' '{"k2":1}' '{"k3":1}' '{"k4":1}' '{"k5":1}' '{"k6":1}' '{"k7":1}' '{"k8":1}' |
  pad > corpus/record_object_fuzz/padded-schemas.jsonl
seed record_object names.jsonl '%s\n' \
  '{"a":1,"\u0061":2,"/":3,"\/":4,"\u0000":5,"":6}' \
  '{"\ud83d\ude00":1,"\ud800":2,"\udc00\ud800":3,"\ud800\u0041":4,"\ud800\ud800\udc00":5}' \
  '{"\u00e9":1,"e\u0301":2,"\b\f\n\r\t\"\\":3}'
seed record_object invalid-utf8.jsonl '{"\xff":1,"\xfe":2,"\xc0\x80":3,"\xe0\x80\x80":4,"\xed\xa0\x80":5,"\xf4\x90\x80\x80":6,"\xe2\x82":7,"\xe2\x82\x41":8}\n{"a":"\xff\xfe\x80"}\n'
seed record_object numbers.jsonl '%s\n' \
  '{"a":-0,"b":-0.0,"c":1e05,"d":1E+5,"e":1.7976931348623158e308,"f":0.1e309,"g":1e-400}' \
  '{"a":0e99999999999999999999,"b":123456789012345678901234567890,"c":2e-324}' \
  '{"a":1.7976931348623159e308}' '{"a":1e2147483648}' '{"a":01}' '{"a":1.}' '{"a":.5}' '{"a":-}' \
  "{\"a\":1$(repeat 0 400)e-300}" \
  "{\"a\":179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792}"
seed record_object grammar.jsonl '%s\n' '{"a":1}{"b":2}' '{"a":1} }' '{"a":1,}' '{"a" 1}' '{"a":tru}' \
  '{"a":"\x"}' '{"a":"\u12G4"}' '["a"]' '{"a":[1,2,]}'
seed record_object controls.jsonl '{"a":"\x01"}\n{"a":1}\x00\n{"a":1}\x0b\n{\xc2\xa0"a":1}\n{"a":"\x7f"}\n'
# Last byte: no nesting (255). The nesting seeds put their text inside 9999
# arrays in an object (choice 2): a number is at the nesting limit, an array
# one level beyond it.
for file in corpus/record_object_fuzz/*; do choose record_object "${file##*/}" '\377'; done
seed record_object depth-10000 '0\002'
seed record_object depth-10001 '[]\002'

# Encoded records under the fuzz key, and their base64 texts alone.
plain='{"id":1,"name":"a"}
{"id":2,"tags":["x","y"],"note":"\u00e9"}
{}
  {"id":3}  '
printf '%s\n' "$plain" | "$seal" --seed 7 "$key" 128 > corpus/store_fuzz/encoded.jsonl
{ head -n 2 corpus/store_fuzz/encoded.jsonl; printf '{"id":9}\n\t\n\r\n'; } > corpus/store_fuzz/encoded-mixed.jsonl
n=0
while IFS= read -r line; do
  n=$((n + 1))
  printf '%s' "${line%%[ ]*}" > "corpus/record_open_fuzz/sealed-$n.b64"
done < corpus/store_fuzz/encoded.jsonl
text=$(cat corpus/record_open_fuzz/sealed-1.b64)
printf '%s\r\n%s\n' "${text:0:20}" "${text:20}" > corpus/record_open_fuzz/sealed-with-breaks.b64
seed record_open short.b64 'Zh=='
seed record_open bad-padding.b64 'Zh=a'

# Whole store files.
printf '%s\n' '{"id":1,"customer":"c007","qty":2}' '' '{"id":2,"customer":"c014"}' '   ' \
  '  {"id":3,"customer":"c021","qty":4}' | pad > corpus/store_fuzz/plain.jsonl
printf '{"a":1}   \r\n\r\n{"b":2}\r\n' > corpus/store_fuzz/crlf.jsonl
head -c 64 /dev/zero > corpus/store_fuzz/nul-bytes
repeat '\n' 64 > corpus/store_fuzz/line-feeds
printf '{"\xff":"\xfe"}\n{"a":1e400}\n{"a":%s}\n{\n' "$(repeat 9 300)" > corpus/store_fuzz/odd-records.jsonl
# From the last byte back: the key (bit 0: "fuzz-key"), mapping (bit 1) and
# the streamed pass (bit 2: the record pass), the chunk count less one, the
# window size (below 64: one byte more; 255: the default) and the processors
# (one unless 0).
choose store plain.jsonl '\005\006\002\004'
choose store crlf.jsonl '\005\000\001\000'
choose store nul-bytes '\005\100\000\002'
choose store line-feeds '\000\002\003\006'
choose store odd-records.jsonl '\005\377\003\002'
choose store encoded.jsonl '\005\017\001\007'
choose store encoded-mixed.jsonl '\005\004\002\005'

# Patterns and names: pattern, NUL byte, name.
seed paths brackets 'st[ab]\0st[ab]'
seed paths unclosed 'data[\0data['
seed paths star 'data*\0data*'
seed paths backslash 'a\\b\0a\\b'
seed paths controls '\0\x1b]0;T\a\x1b[2J\xc2\x9b\x7f\r'
seed paths invalid-utf8 '\0\xff\xc3'
seed paths dot-dot '/../x/./y//\0a/../../b/.'
seed paths trailing-backslash 'ab\\\0ab\\'

# Texts for trimming, quoting, pieces and integers.
seed text spaces '\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80a b\xe2\x80\xa8\xe2\x80\xa9\xe3\x80\x80'
seed text controls '"\\\a\b\f\n\r\t\v\x01\x1f\x7f\xc2\x80\xc2\x9f'
seed text unicode '\xef\xbb\xbf\xe2\x80\x8b\xf0\x9f\x98\x80\xee\x80\x80\xf3\xa0\x80\x81\xc3\xa9'
seed text invalid-utf8 '\xff\xfe\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82A\xc2'
seed text int-max '+9223372036854775807'
seed text int-min '-9223372036854775808'
seed text int-over '9223372036854775808'
seed text lines 'a\r\n\nb\n'

#!/usr/bin/env bash
# Sources the bash completion with bash-completion's helpers and checks the
# words it offers for a table of command lines, in a scratch directory with a
# store file, a key file and a sub-directory. Exit status 77 (skipped) when
# bash-completion is not installed.
#
#   tests/bash_completion_test.sh COMPLETION-FILE
set -uo pipefail
completion=$(realpath "$1")
helpers=/usr/share/bash-completion/bash_completion
if [ ! -r "$helpers" ]; then
  echo "SKIP: $helpers is absent (apt-get install bash-completion)"
  exit 77
fi
# shellcheck disable=SC1090
source "$helpers"
# shellcheck disable=SC1090
source "$completion"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir stores
touch orders.jsonl key.txt

# Outside readline compopt cannot run: note the options it is asked for.
nospace=0
compopt() { [[ $* == *'-o nospace'* ]] && nospace=1; return 0; }

# Completes LINE (the cursor at its end) as readline hands it over: split at
# blanks, with "=" a word of its own; prints the words offered, sorted, on
# one line, then " (no space)" when no blank is to follow the word.
offered() {
  local line=$1
  local spaced=${line//=/ = }
  read -ra COMP_WORDS <<<"$spaced"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  nospace=0
  _slotfit slotfit "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
  ((nospace)) && printf ' (no space)'
}

failures=0
cases=0
check() {
  local line=$1 expected=$2 got
  got=$(offered "$line")
  cases=$((cases + 1))
  if [ "$got" != "$expected" ]; then
    printf 'FAIL: "%s"\n  expected: %s\n  offered:  %s\n' "$line" "$expected" "$got"
    failures=$((failures + 1))
  fi
}

# The first argument: the form words and --color=, or the dialogue's directory.
check 'slotfit --'                      '--check --color= --fit --help --report --restore --version'
check 'slotfit -'                       '--check --color= --fit --help --report --restore --version -h'
check 'slotfit --col'                   '--color= (no space)'
check 'slotfit --r'                     '--report --restore'
check 'slotfit '                        'stores'
check 'slotfit --color='                'always auto never'
check 'slotfit --color=a'               'always auto'
check 'slotfit --color=never --'        '--check --fit --help --report --restore --version'
check 'slotfit --color=never '          'stores'
# Each form's options, without those already given.
check 'slotfit --report --'             '-- --color= --json --key-file'
check 'slotfit --check --'              '-- --color= --key-file'
check 'slotfit --fit --'                '-- --alloc-size --color= --dry-run --json --tightest'
check 'slotfit --restore --'            '-- --color='
check 'slotfit --report --json --'      '-- --color= --key-file'
check 'slotfit --fit --tightest --'     '-- --color= --dry-run --json'
check 'slotfit --fit --alloc-size 300 --' '-- --color= --dry-run --json'
check 'slotfit --fit --alloc-size=0 --d' '--dry-run'
check 'slotfit --check --color=never --' '-- --key-file'
check 'slotfit --check --color='        'always auto never'
check 'slotfit --report --k'            '--key-file'
check 'slotfit --report --c'            '--color= (no space)'
# Option values: any file for --key-file, nothing to offer for a width.
check 'slotfit --check --key-file '     'key.txt orders.jsonl stores'
check 'slotfit --report --key-file=k'   'key.txt'
check 'slotfit --fit --alloc-size '     ''
# Paths: directories and *.jsonl files; no option after "--" or a path.
check 'slotfit --check '                'orders.jsonl stores'
check 'slotfit --report --json o'       'orders.jsonl'
check 'slotfit --check -- '             'orders.jsonl stores'
check 'slotfit --check orders.jsonl --' ''
check 'slotfit --check --key-file key.txt ' 'orders.jsonl stores'
check 'slotfit --restore '              'orders.jsonl stores'
check 'slotfit --restore -- '           'orders.jsonl stores'
check 'slotfit --restore orders.jsonl ' ''
# Forms that take nothing more.
check 'slotfit --version '              ''
check 'slotfit --help -'                ''
check 'slotfit stores -'                ''

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]

# bash completion for slotfit                              -*- shell-script -*-
#
# The first argument is a form word (after an optional --color=WHEN) or the
# dialogue's directory; after a form word come that form's options, then its
# paths: directories and *.jsonl files. Options end at "--" or the first path.

# The options a form takes, those that exclude each other on one line.
_slotfit_form_options()
{
    case $1 in
        --report) echo "--json --key-file --color= --" ;;
        --check) echo "--key-file --color= --" ;;
        --fit) echo "--alloc-size --tightest --dry-run --json --color= --" ;;
        --restore) echo "--color= --" ;;
    esac
}

# A lone "--color=" is followed by its value, not a blank.
_slotfit_no_space_after_equals()
{
    ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace
}

_slotfit()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --key-file)
            _filedir
            return
            ;;
        --color)
            COMPREPLY=($(compgen -W "auto always never" -- "$cur"))
            return
            ;;
        --alloc-size)
            return
            ;;
    esac
    $split && return

    # The form word: words[1], or words[2] after a leading --color=WHEN.
    local at=1
    [[ ${words[1]-} == --color=* ]] && at=2
    if ((cword == at)); then
        if [[ $cur == -* ]]; then
            local forms="-h --help --version --report --check --fit --restore"
            ((at == 1)) && forms+=" --color="
            COMPREPLY=($(compgen -W "$forms" -- "$cur"))
            _slotfit_no_space_after_equals
        else
            _filedir -d
        fi
        return
    fi

    local form=${words[at]}
    local options
    options=$(_slotfit_form_options "$form")
    [[ $options ]] || return

    # Walk the words after the form word: drop the options already given,
    # and stop offering options at "--" or the first path.
    local i word paths=0 given=()
    for ((i = at + 1; i < cword; i++)); do
        word=${words[i]}
        case $word in
            --) paths=1; break ;;
            --key-file | --alloc-size) given+=("$word"); ((i++)) ;;
            --color=*) given+=(--color=) ;;
            --*=*) given+=("${word%%=*}") ;;
            -?*) given+=("$word") ;;
            *) paths=1; break ;;
        esac
    done
    if [[ $form == --restore ]] && ((paths)); then
        # --restore takes one file: nothing after it.
        ((i + 1 < cword)) && return
        [[ ${words[i]} == -- ]] || return
    fi

    if ((!paths)) && [[ $cur == -* ]]; then
        local option offered=() g skip
        for option in $options; do
            skip=0
            for g in "${given[@]}"; do
                case "$g:$option" in
                    "$option:$option" | --tightest:--alloc-size | --alloc-size:--tightest) skip=1 ;;
                esac
            done
            ((skip)) || offered+=("$option")
        done
        COMPREPLY=($(compgen -W "${offered[*]}" -- "$cur"))
        _slotfit_no_space_after_equals
        return
    fi
    _filedir jsonl
} &&
    complete -F _slotfit slotfit

# ex: filetype=sh

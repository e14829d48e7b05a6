# Bash completion for rtsmith.

_rtsmith() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local options="--pattern= --index= --name= --all --options= --extra_options=
        --install_to= --compiler_bin_dir= --list_libraries --log= --tmpdir=
        --keep_scratch --gmake= --parallel= --query= --help --quiet --dryrun
        --verbose -h -q -v"
    local option value

    # "--option=value" arrives as one word or, with "=" in COMP_WORDBREAKS,
    # as "--option", "=", "value".
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        value=${cur#*=}
    elif [[ $cur == = && $prev == --* ]]; then
        option=$prev
        value=
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        option=${COMP_WORDS[COMP_CWORD-2]}
        value=$cur
    fi

    if [[ -n $option ]]; then
        local -a found=()
        case $option in
        --pattern | --query)
            # The names come from the program itself, never from a copy here.
            local names
            names=$("${COMP_WORDS[0]}" --list_libraries 2>/dev/null) ||
                names=$(command rtsmith --list_libraries 2>/dev/null)
            mapfile -t found < <(compgen -W "$names" -- "$value")
            ;;
        --index | --name | --log | --gmake)
            mapfile -t found < <(compgen -f -- "$value")
            ;;
        --install_to | --compiler_bin_dir | --tmpdir)
            mapfile -t found < <(compgen -d -- "$value")
            ;;
        esac
        # With "=" kept in the word, the reply must carry the option too.
        if [[ $cur == --*=* ]]; then
            found=("${found[@]/#/$option=}")
        fi
        COMPREPLY=("${found[@]}")
        return 0
    fi

    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    # An option that takes a value keeps the cursor after its "=".
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -F _rtsmith rtsmith

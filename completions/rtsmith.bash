# Bash completion for rtsmith.

# Sets the variable named by $1 to the long option that WORD ($2) names as
# getopt_long reads it: the exact name, else the only one it abbreviates;
# empty when it names none or is ambiguous. Its own names are prefixed so
# that none of them hides the caller's variable.
_rtsmith_long_option() {
    local -n _rtsmith_result=$1
    local _rtsmith_word=${2%%=*} _rtsmith_name _rtsmith_match=''
    _rtsmith_result=
    [[ $_rtsmith_word == --?* ]] || return 0
    for _rtsmith_name in --pattern --index --name --all --options --extra_options --internal_options \
        --install_to --compiler_bin_dir --list_libraries --log --tmpdir --keep_scratch --gmake \
        --parallel --buildmodel --query --help --quiet --dryrun --verbose; do
        if [[ $_rtsmith_name == "$_rtsmith_word" ]]; then
            _rtsmith_result=$_rtsmith_name
            return 0
        fi
        if [[ $_rtsmith_name == "$_rtsmith_word"* ]]; then
            [[ -z $_rtsmith_match ]] || return 0
            _rtsmith_match=$_rtsmith_name
        fi
    done
    _rtsmith_result=$_rtsmith_match
}

_rtsmith_takes_value() {
    case $1 in
    --pattern | --index | --name | --options | --extra_options | --internal_options | \
        --install_to | --compiler_bin_dir | --log | --tmpdir | --gmake | --parallel | --query)
        return 0
        ;;
    esac
    return 1
}

# File or directory names (compgen action $1) for VALUE ($2) in a word that
# also holds "--option=" ($3). Readline cannot quote such a word as a file
# name, so the names are quoted here and a directory gets its "/".
_rtsmith_names_after_prefix() {
    local name
    while IFS= read -r name; do
        if [[ -d $name ]]; then
            COMPREPLY+=("$3$(printf %q "$name")/")
        else
            COMPREPLY+=("$3$(printf %q "$name") ")
        fi
    done < <(compgen "$1" -- "$2")
    compopt -o nospace
}

# Completes VALUE ($2) of OPTION ($1); PREFIX ($3) is "--option=" when the
# value shares its word with the option.
_rtsmith_value() {
    local option=$1 value=$2 prefix=$3 names
    case $option in
    --pattern | --query)
        # The names come from the program itself, never from a copy here.
        names=$("${COMP_WORDS[0]}" --list_libraries 2>/dev/null) ||
            names=$(command rtsmith --list_libraries 2>/dev/null)
        mapfile -t COMPREPLY < <(compgen -W "$names" -- "$value")
        COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
        ;;
    --gmake)
        if [[ $value == */* ]]; then
            _rtsmith_files -f "$value" "$prefix"
        else
            mapfile -t COMPREPLY < <(compgen -c -- "$value" | sort -u)
            COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
        fi
        ;;
    --index | --name | --log)
        _rtsmith_files -f "$value" "$prefix"
        ;;
    --install_to | --compiler_bin_dir | --tmpdir)
        _rtsmith_files -d "$value" "$prefix"
        ;;
    esac
}

# File names (-f) or directory names (-d) for VALUE ($2). When the value is
# a word of its own, readline's file name completion does the work: it
# reads the quotes typed so far, escapes blanks and quotes, and ends a
# directory in "/" without a space.
_rtsmith_files() {
    if [[ -n $3 ]]; then
        _rtsmith_names_after_prefix "$@"
    elif [[ $1 == -d ]]; then
        compopt -o dirnames
    else
        compopt -o default
    fi
}

_rtsmith() {
    local cur=${COMP_WORDS[COMP_CWORD]} i=1 word name option='' prefix=''
    local value=$cur
    COMPREPLY=()
    # Read the words before the cursor as getopt_long does, to learn whether
    # the current word is an option or the value of one. With "=" among the
    # word breaks, "--option=value" arrives as "--option", "=", "value".
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        ((i++))
        if [[ $word == -- ]]; then
            return 0
        fi
        _rtsmith_long_option name "$word"
        if [[ $word == *=* ]] || ! _rtsmith_takes_value "$name"; then
            continue
        fi
        if [[ ${COMP_WORDS[i]} == = ]]; then
            if ((i == COMP_CWORD)); then
                value=
                option=$name
                break
            fi
            ((i++))
        fi
        if ((i == COMP_CWORD)); then
            option=$name
            break
        fi
        ((i++))
    done
    if [[ -z $option && $cur == --*=* ]]; then
        _rtsmith_long_option option "$cur"
        value=${cur#*=}
        prefix=${cur%%=*}=
    fi
    if [[ -n $option ]]; then
        _rtsmith_value "$option" "$value" "$prefix"
        return 0
    fi

    mapfile -t COMPREPLY < <(compgen -W "--pattern= --index= --name= --all --options=
        --extra_options= --install_to= --compiler_bin_dir= --list_libraries --log= --tmpdir=
        --keep_scratch --gmake= --parallel= --buildmodel --query= --help --quiet --dryrun
        --verbose -h -q -v" -- "$cur")
    # An option that takes a value keeps the cursor after its "=".
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace
    fi
    return 0
}
complete -F _rtsmith rtsmith

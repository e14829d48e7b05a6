# Bash completion for rtsmith.

# Sets the variable named by $1 to the long option that WORD ($2) names as
# getopt_long reads it: the exact name, else the first name in the table
# order that it abbreviates, unless a later one that it abbreviates differs
# from that one in taking a value or in its short form (then it is
# ambiguous). Empty when it names none or is ambiguous. Its own names are
# prefixed so that none of them hides the caller's variable.
_rtsmith_long_option() {
    local -n _rtsmith_result=$1
    local _rtsmith_word=${2%%=*} _rtsmith_name _rtsmith_match='' _rtsmith_kind _rtsmith_first=''
    _rtsmith_result=
    [[ $_rtsmith_word == --?* ]] || return 0
    for _rtsmith_name in --pattern --index --name --all --options --extra_options --internal_options \
        --install_to --compiler_bin_dir --list_libraries --log --tmpdir --keep_scratch --gmake \
        --parallel --buildmodel --query --help --quiet --dryrun --verbose; do
        if [[ $_rtsmith_name == "$_rtsmith_word" ]]; then
            _rtsmith_result=$_rtsmith_name
            return 0
        fi
        [[ $_rtsmith_name == "$_rtsmith_word"* ]] || continue
        _rtsmith_option_kind _rtsmith_kind "$_rtsmith_name"
        if [[ -z $_rtsmith_match ]]; then
            _rtsmith_match=$_rtsmith_name
            _rtsmith_first=$_rtsmith_kind
        elif [[ $_rtsmith_kind != "$_rtsmith_first" ]]; then
            return 0
        fi
    done
    _rtsmith_result=$_rtsmith_match
}

# Sets the variable named by $1 to what getopt_long compares between the
# options that one abbreviation names: whether OPTION ($2) takes a value,
# and its short form.
_rtsmith_option_kind() {
    local -n _rtsmith_kind_result=$1
    case $2 in
    --help) _rtsmith_kind_result=-h ;;
    --quiet) _rtsmith_kind_result=-q ;;
    --verbose) _rtsmith_kind_result=-v ;;
    *)
        _rtsmith_kind_result=flag
        _rtsmith_takes_value "$2" && _rtsmith_kind_result=value
        ;;
    esac
    return 0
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

# Reads VALUE ($1), the value typed so far, as the shell will read it, into
# the caller's variables: text (its characters, without quotes and escapes),
# open (the quote it leaves open, else empty), since_open (the characters
# of text typed after that quote) and typed (VALUE without a last backslash
# that escapes the next character, which a name adds).
_rtsmith_read_value() {
    local i c
    text='' open='' since_open='' typed=$1
    for ((i = 0; i < ${#1}; i++)); do
        c=${1:i:1}
        if [[ -n $open && $c == "$open" ]]; then
            open=
            continue
        elif [[ -z $open && ($c == "'" || $c == '"') ]]; then
            open=$c
            since_open=
            continue
        elif [[ $c == "\\" && $open != "'" ]]; then
            if ((i + 1 == ${#1})); then
                typed=${1%?}
                continue
            fi
            # Within double quotes a backslash escapes only these.
            if [[ -z $open || ${1:i+1:1} == [\"\\\$\`] ]]; then
                ((++i))
                c=${1:i:1}
            fi
        fi
        text+=$c
        since_open+=$c
    done
}

# Names of KIND ($1: file, directory, or name, a file name that is not a
# directory) for VALUE ($2); PREFIX ($3) is "--option=" when the value
# shares its word with the option. Readline replaces the text after an open
# quote, else the whole word: without an open quote, a word that holds
# "--option=" keeps the value as typed ("~/" and quotes too) and gets the
# rest of each name quoted here, with a "/" ending a directory; otherwise
# readline quotes the names and ends them itself.
_rtsmith_files() {
    local kind=$1 prefix=$3 text open since_open typed name rest
    local -A directories=()
    if [[ -z $prefix && $kind == file ]]; then
        compopt -o default
        return 0
    elif [[ -z $prefix && $kind == directory ]]; then
        compopt -o dirnames
        return 0
    fi
    _rtsmith_read_value "$2"
    while IFS= read -r name; do
        directories[$name]=1
    done < <(compgen -d -- "$text")
    while IFS= read -r name; do
        [[ ${name:0:${#text}} == "$text" ]] || continue
        [[ $kind == name && -n ${directories[$name]-} ]] && continue
        rest=${name:${#text}}
        if [[ -n $open || -z $prefix ]]; then
            COMPREPLY+=("$since_open$rest")
            continue
        fi
        [[ -z $rest ]] || printf -v rest %q "$rest"
        if [[ -n ${directories[$name]-} ]]; then
            COMPREPLY+=("$prefix$typed$rest/")
        else
            COMPREPLY+=("$prefix$typed$rest ")
        fi
    done < <(compgen "$([[ $kind == directory ]] && echo -d || echo -f)" -- "$text")
    if [[ -n $open || -z $prefix ]]; then
        compopt -o filenames
    else
        compopt -o nospace
    fi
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
            _rtsmith_files file "$value" "$prefix"
        else
            mapfile -t COMPREPLY < <(compgen -c -- "$value" | sort -u)
            COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
        fi
        ;;
    --index | --log)
        _rtsmith_files file "$value" "$prefix"
        ;;
    --name)
        _rtsmith_files name "$value" "$prefix"
        ;;
    --install_to | --compiler_bin_dir | --tmpdir)
        _rtsmith_files directory "$value" "$prefix"
        ;;
    esac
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
        --extra_options= --internal_options= --install_to= --compiler_bin_dir= --list_libraries
        --log= --tmpdir= --keep_scratch --gmake= --parallel= --buildmodel --query= --help --quiet
        --dryrun --verbose -h -q -v" -- "$cur")
    # An option that takes a value keeps the cursor after its "=".
    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then
        compopt -o nospace
    fi
    return 0
}
complete -F _rtsmith rtsmith

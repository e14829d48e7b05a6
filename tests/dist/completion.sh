#!/usr/bin/env bash
# The bash completion offers options and the catalogue's library names.
# Usage: completion.sh SOURCE_DIR RTSMITH
source "$(dirname "$0")/common.sh"
complete_words() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _rtsmith
             printf "%s\n" "${COMPREPLY[@]}"' completion "$1/completions/rtsmith.bash" "${@:2}"
}
libraries=$(complete_words "$1" "$2" --pattern=rts4761_f)
expected="--pattern=rts4761_fpu32_eabi.lib
--pattern=rts4761_fpu32_eh.lib
--pattern=rts4761_fpu64_eabi_eh.lib
--pattern=rts4761_fpu32.lib
--pattern=rts4761_fpu64_eabi.lib
--pattern=rts4761_fpu32_eabi_eh.lib"
[ "$libraries" = "$expected" ] || fail "--pattern=rts4761_f completes to: $libraries"

split=$(complete_words "$1" "$2" --query = rts4761_ml_e)
[ "$split" = "rts4761_ml_eabi_eh.lib
rts4761_ml_eh.lib
rts4761_ml_eabi.lib" ] || fail "--query = rts4761_ml_e completes to: $split"

options=$(complete_words "$1" "$2" --pa)
[ "$options" = "--pattern=
--parallel=" ] || fail "--pa completes to: $options"

mkdir "$scratch/somedir"
touch "$scratch/somefile"
directories=$(cd "$scratch" && complete_words "$1" "$2" --tmpdir=some)
[ "$directories" = "--tmpdir=somedir" ] || fail "--tmpdir=some completes to: $directories"
files=$(cd "$scratch" && complete_words "$1" "$2" --log=some | sort)
[ "$files" = "--log=somedir
--log=somefile" ] || fail "--log=some completes to: $files"

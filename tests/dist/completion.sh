#!/usr/bin/env bash
# The bash completion in a real interactive bash under tmux: the test types a
# command line, presses keys and reads back the line, and the candidates
# listed, as a user would see them.
# Usage: completion.sh SOURCE_DIR RTSMITH
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/../support/tmux.sh"
need tmux

work=$scratch/work
mkdir -p "$scratch/bin" "$work/my dir" "$work/it's" "$work/somedir"
touch "$work/my file" "$work/quo\"te" "$work/somefile"
ln -s "$2" "$scratch/bin/rtsmith"
printf '#!/bin/sh\n' >"$scratch/bin/rtsmith-make"
chmod +x "$scratch/bin/rtsmith-make"

# Ctrl-O prints the line being edited between "LINE<" and ">".
cat >"$scratch/bashrc" <<EOF
PS1='\$ '
unset HISTFILE
source $(printf %q "$1/completions/rtsmith.bash")
bind 'set bell-style none'
bind 'set completion-display-width 0'
bind 'set completion-query-items 1000'
bind 'set page-completions off'
bind -x '"\C-o": printf "LINE<%s>\n" "\$READLINE_LINE"'
cd $(printf %q "$work")
EOF

start_pane env -i HOME="$scratch" \
    PATH="$scratch/bin:/usr/bin:/bin" TERM=screen bash --rcfile "$scratch/bashrc" --noprofile -i

# Waits until the screen shows (or, with "!", no longer shows) a LINE report.
wait_for_report() {
    for _ in $(seq 100); do
        if pane capture-pane -p -J | grep -q '^LINE<'; then
            [ "${1:-}" != "!" ] && return 0
        else
            [ "${1:-}" = "!" ] && return 0
        fi
        sleep 0.1
    done
    fail "the interactive bash did not answer; screen: $(pane capture-pane -p -J)"
}

# Types "rtsmith TEXT", then the tmux KEYS, and sets `line` to the command
# line as it then stands and `listed` to the candidates shown on the screen.
type_and_read() {
    local text=$1
    shift
    pane send-keys -l "rtsmith $text"
    pane send-keys "$@" C-o
    wait_for_report
    local screen
    screen=$(pane capture-pane -p -J)
    line=$(sed -n 's/^LINE<\(.*\)>$/\1/p' <<<"$screen")
    listed=$(grep -v -e '^\$ ' -e '^LINE<' -e '^$' <<<"$screen" || true)
    # Empty the line and the screen for the next case.
    pane send-keys C-e C-u C-l
    wait_for_report !
}

# expect_line TEXT LINE: Tab after "rtsmith TEXT" leaves "rtsmith LINE".
expect_line() {
    type_and_read "$1" Tab
    [ "$line" = "rtsmith $2" ] || fail "Tab after [rtsmith $1] gives [$line], not [rtsmith $2]"
}

# expect_listed TEXT CANDIDATES...: the candidates readline lists after
# "rtsmith TEXT", one per line; none at all when none are given.
expect_listed() {
    local text=$1
    shift
    type_and_read "$text" M-?
    local expected
    expected=$(printf '%s\n' "$@")
    [ "$listed" = "$expected" ] || fail "after [rtsmith $text] the list is [$listed], not [$expected]"
    [ "$line" = "rtsmith $text" ] || fail "listing changed the line to [$line]"
}

wait_for_report !
# Option names: a value follows "=" at once, a flag takes a space.
expect_line --patt --pattern=
expect_line --buil '--buildmodel '
expect_listed --pa --parallel= --pattern=
expect_line --inte --internal_options=
expect_listed --in --index= --install_to= --internal_options=
# An abbreviation that several options share names the first of them, as
# getopt_long reads it, unless they differ in taking a value: then it is
# ambiguous and its value gets nothing.
expect_line '--in=my\ f' '--in=my\ file '
expect_line '--p rts4761_ml_eabi_e' '--p rts4761_ml_eabi_eh.lib '
expect_listed --qu=
# Library names come from the program, attached or as the next word, also
# after an abbreviated option.
expect_line --pattern=rts4761_ml_eabi_e '--pattern=rts4761_ml_eabi_eh.lib '
expect_line '--pattern rts4761_ml_eabi_e' '--pattern rts4761_ml_eabi_eh.lib '
expect_line --patt=rts4761_ml_eabi_e '--patt=rts4761_ml_eabi_eh.lib '
expect_listed --query=rts4761_fpu64 rts4761_fpu64_eabi.lib rts4761_fpu64_eabi_eh.lib
# File names: blanks and quotes escaped, a directory ends in "/" with no space.
expect_line '--index=my\ f' '--index=my\ file '
expect_line --log=quo '--log=quo\"te '
expect_line '--log my\ d' '--log my\ dir/'
expect_line --inst=it "--inst=it\\'s/"
expect_line --compiler_bin_dir=so --compiler_bin_dir=somedir/
expect_listed --log= "it's/" 'my dir/' 'my file' 'quo"te' somedir/ somefile
# Directory options offer directories only.
expect_line --tmpdir=my '--tmpdir=my\ dir/'
expect_listed '--install_to ' "it's/" 'my dir/' somedir/
# A library name has no directory part: no directory is offered.
expect_line --name=so '--name=somefile '
expect_listed '--name ' 'my file' 'quo"te' somefile
# The make program is a command name.
expect_line --gmake=rtsmith-ma '--gmake=rtsmith-make '
expect_line '--gmake rtsmith-ma' '--gmake rtsmith-make '
# A word after an option that takes a value is that value, never an option,
# and after "--" nothing is an option any more.
expect_line '--options --ind' '--options --ind'
expect_listed '--extra_options -'
expect_line '-- --ind' '-- --ind'
expect_listed '--all -- '

# Without "=" among the word breaks the value shares its word with the
# option, and the completion quotes it itself.
pane send-keys -l 'COMP_WORDBREAKS=${COMP_WORDBREAKS//=/}'
pane send-keys Enter C-l
expect_line --tmpdir=my '--tmpdir=my\ dir/'
expect_line --log=quo '--log=quo\"te '
expect_line --pattern=rts4761_ml_eabi_e '--pattern=rts4761_ml_eabi_eh.lib '
expect_line --gmake=rtsmith-ma '--gmake=rtsmith-make '
expect_line --name=so '--name=somefile '
expect_line --p=rts4761_ml_eabi_e '--p=rts4761_ml_eabi_eh.lib '
expect_line --in=quo '--in=quo\"te '
# What is typed stays as it is: a "~/" and quotes, open or closed.
expect_line '--log=~/wo' '--log=~/work/'
expect_line "--log='my f" "--log='my file' "
expect_line '--index="my f' '--index="my file" '
expect_line "--log='my f'i" "--log='my f'ile "

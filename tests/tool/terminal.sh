#!/usr/bin/env bash
# A run at a terminal, as a user meets it: an interactive bash with job
# control under tmux runs rtsmith with GNU make, and the keys the user
# presses while a compile runs reach the whole build. Ctrl-C ends the run
# by SIGINT (130) and Ctrl-\ by SIGQUIT (131), with nothing of the build
# left; Ctrl-Z stops every process of the build and fg lets it finish. All of
# it once more with `stty tostop`, under which a process that is not in the
# terminal's foreground job stops at its first line of output.
# Usage: terminal.sh SOURCE_DIR RTSMITH
scratch_kind=terminal
source "$(dirname "$0")/../support/shell.sh"
source "$(dirname "$0")/../support/tmux.sh"
need tmux bash make cc ar ps

lib=$scratch/lib
mkdir -p "$lib" "$scratch/bin" "$scratch/tmp"
cp -r "$1/tests/fixtures/libsrc" "$lib/src"
printf '!<arch>\n' >"$lib/libc.a"
ln -s "$2" "$scratch/bin/rtsmith"
# The recipes' shell, whose processes dump no core: rtsmith, its keeper and
# make may.
cat >"$scratch/bin/sh" <<EOF
#!$(command -v sh)
ulimit -c 0
exec $(command -v sh) "\$@"
EOF
chmod +x "$scratch/bin/sh"
# A cc that, compiling divide.c, notes its pid and waits for the gate, so
# that the keys come while make runs a compile. Each sleep of the wait is a
# subshell's: dash starts a plain command with vfork, and a Ctrl-Z between
# the vfork and the exec stops the child while dash waits for it in the
# kernel, where no signal stops it, so that the job would never stop whole.
# A subshell is forked, and execs its command at once.
cat >"$scratch/bin/cc" <<EOF
#!/bin/sh
case "\$*" in *divide.c*)
    echo \$\$ > '$scratch/cc_pid'
    i=0; while [ ! -e '$scratch/gate' ] && [ \$i -lt 1800 ]; do (sleep 0.05); i=\$((i+1)); done;;
esac
exec $(command -v cc) "\$@"
EOF
chmod +x "$scratch/bin/cc"

group=
# The runs' scratch root is the test's own: the work directory of a run that
# a key ends stays there, and goes with the test.
start_pane env -i HOME="$scratch" TMPDIR="$scratch/tmp" \
    PATH="$scratch/bin:/usr/bin:/bin" TERM=screen PS1='$ ' bash --norc --noprofile -i
# Cores as large as this host allows, so that one that rtsmith, its keeper
# or make dumps shows.
pane send-keys -l 'ulimit -c "$(ulimit -H -c)"'
pane send-keys Enter

# wait_until COMMAND...: waits until COMMAND succeeds, for two minutes at
# most by the clock, however slowly a loaded machine runs each try.
wait_until() {
    local deadline=$((SECONDS + 120))
    while [ $SECONDS -lt $deadline ]; do
        "$@" && return 0
        sleep 0.1
    done
    "$@" || fail "gave up waiting for: $*; group: $(in_group "$group" | tr '\n' ';'); screen: $(pane capture-pane -p -J)"
}

# Whether bash has reported the job stopped, as many times as it was by now.
job_reported_stopped() {
    [ "$(pane capture-pane -p -J -S - | grep -c Stopped)" -ge "$1" ]
}

# The live processes of process group GROUP, each as "PID STATE COMMAND".
in_group() {
    ps -e -o pid= -o pgid= -o stat= -o comm= | awk -v group="$1" '$2 == group && $3 !~ /^Z/ { print $1, $3, $4 }'
}

none_in_group() {
    [ -z "$(in_group "$1")" ]
}

all_stopped_in_group() {
    local listed
    listed=$(in_group "$1")
    [ -n "$listed" ] && awk '$2 !~ /^T/ { running = 1 } END { exit running }' <<<"$listed"
}

# start_build: types the build's command line and waits for the compile,
# setting `group` to the process group of the job.
start_build() {
    rm -f "$scratch/cc_pid" "$scratch/gate" "$scratch/status" "$lib/rts4761_ml.lib"
    pane send-keys -l "rtsmith --pattern=rts4761_ml.lib --index=$lib/libc.a"
    pane send-keys Enter
    wait_until test -s "$scratch/cc_pid"
    group=$(ps -o pgid= -p "$(cat "$scratch/cc_pid")" | tr -d ' ')
}

status_is() {
    [ -s "$scratch/status" ] && [ "$(cat "$scratch/status")" = "$1" ]
}

for tostop in "" "stty tostop"; do
    if [ -n "$tostop" ]; then
        pane send-keys -l "$tostop"
        pane send-keys Enter
    fi
    for key in C-c 'C-\'; do
        start_build
        pane send-keys "$key"
        # The interrupt empties what was typed ahead: the status is asked
        # for once the job is over.
        wait_until none_in_group "$group"
        pane send-keys -l "echo \$? > $scratch/status"
        pane send-keys Enter
        wait_until test -s "$scratch/status"
        expected=130
        [ "$key" = C-c ] || expected=131
        status_is "$expected" || fail "$key${tostop:+ ($tostop)}: status $(cat "$scratch/status"), not $expected"
        [ ! -e "$lib/rts4761_ml.lib" ] || fail "$key${tostop:+ ($tostop)}: a library was installed"
        cores=$(find "$scratch" -name 'core*' -type f)
        [ -z "$cores" ] || fail "$key${tostop:+ ($tostop)}: left $cores"
    done

    start_build
    pane send-keys C-z
    stops=$((${stops:-0} + 1))
    # bash says so once the run has stopped; every process of the build
    # stops by the same key, each as the machine gets round to it.
    wait_until job_reported_stopped "$stops"
    wait_until all_stopped_in_group "$group"
    : >"$scratch/gate"
    pane send-keys -l "fg; echo \$? > $scratch/status"
    pane send-keys Enter
    wait_until test -s "$scratch/status"
    status_is 0 || fail "Ctrl-Z and fg${tostop:+ ($tostop)}: status $(cat "$scratch/status")"
    [ -s "$lib/rts4761_ml.lib" ] || fail "Ctrl-Z and fg${tostop:+ ($tostop)}: no library"
    none_in_group "$group" || fail "Ctrl-Z and fg${tostop:+ ($tostop)}: left $(in_group "$group")"
done

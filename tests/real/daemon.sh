# A distcc daemon for this machine alone, for the distcc test and the
# benchmark: it listens on 127.0.0.1 only, on a free port, accepts only
# 127.0.0.1, compiles in a TMPDIR of its own and logs every job.
#
# start_distccd DIR JOBS [COMPILER...]: starts it with DIR/tmp and DIR/log
# and sets distccd_pid and distccd_port. Started by root, the daemon runs as
# nobody, who must be able to reach DIR. Each COMPILER (an absolute path)
# goes into the command list DIR/commands (DISTCC_CMDLIST), and then the
# daemon runs those and no other: a compiler outside /usr/bin is refused
# without one, since Debian's masquerade directory /usr/lib/distcc admits
# only bare names and those of /usr/bin.
start_distccd() {
    local dir=$1 jobs=$2 user=() commands=() attempt
    shift 2
    mkdir -p "$dir/tmp"
    : >"$dir/log"
    if [ $# -gt 0 ]; then
        printf '%s\n' "$@" >"$dir/commands"
        commands=(DISTCC_CMDLIST="$dir/commands")
    fi
    if [ "$(id -u)" = 0 ]; then
        user=(--user nobody)
        chmod 711 "$dir"
        chmod 1777 "$dir/tmp"
        chmod 666 "$dir/log"
    fi
    # A port another program holds makes the daemon exit; then another one
    # is tried.
    for attempt in $(seq 20); do
        distccd_port=$((20000 + RANDOM % 40000))
        env -i PATH=/usr/bin:/bin TMPDIR="$dir/tmp" "${commands[@]}" distccd --daemon --no-detach \
            "${user[@]}" --listen 127.0.0.1 --allow 127.0.0.1 --port "$distccd_port" --jobs "$jobs" \
            --log-file "$dir/log" --log-level info &
        distccd_pid=$!
        for _ in $(seq 100); do
            grep -q "listening on 127.0.0.1:$distccd_port\$" "$dir/log" && return 0
            kill -0 "$distccd_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_distccd
    done
    echo "no distccd could listen on 127.0.0.1 after $attempt ports" >&2
    return 1
}

# The daemon's processes go on after it has gone: its workers (its process
# group, to which its end sends the signal too) remove their files in
# TMPDIR, and a compiler that a worker started (in a process group of its
# own) still writes there. So the daemon's descendants are noted before it
# is stopped, and they and its group are waited for (at most 10 seconds; a
# zombie holds no file any more). Once stopped, the pid is forgotten: it may
# soon belong to another process.
stop_distccd() {
    [ -n "${distccd_pid:-}" ] || return 0
    local group=$distccd_pid descendants
    distccd_pid=
    descendants=$(distccd_processes "$group" | tr '\n' ' ')
    kill "$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
    for _ in $(seq 100); do
        [ -n "$(distccd_processes "$group" "$descendants")" ] || return 0
        sleep 0.1
    done
    echo "the processes of distccd $group did not end: $(distccd_processes "$group" "$descendants")" >&2
    return 1
}

# distccd_processes PID [PIDS]: the live processes (not zombies) that descend
# from PID, are in its process group, or are among PIDS.
distccd_processes() {
    ps -e -o pid= -o ppid= -o pgid= -o stat= | awk -v root="$1" -v noted=" ${2:-} " '
        $4 !~ /^Z/ { parent[$1] = $2; group[$1] = $3 }
        END {
            for (pid in parent) {
                up = pid
                while (up in parent && up != root) up = parent[up]
                if (pid != root && (up == root || group[pid] == root || index(noted, " " pid " ")))
                    print pid
            }
        }'
}

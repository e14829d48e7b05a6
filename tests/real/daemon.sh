# A distcc daemon for this machine alone, for the distcc test and the
# benchmark: it listens on 127.0.0.1 only, on a free port, accepts only
# 127.0.0.1, compiles in a TMPDIR of its own and logs every job.
#
# start_distccd DIR JOBS: starts it with DIR/tmp and DIR/log and sets
# distccd_pid and distccd_port. Started by root, the daemon runs as nobody,
# who must be able to reach DIR.
start_distccd() {
    local dir=$1 jobs=$2 user=() attempt
    mkdir -p "$dir/tmp"
    : >"$dir/log"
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
        env -i PATH=/usr/bin:/bin TMPDIR="$dir/tmp" distccd --daemon --no-detach "${user[@]}" \
            --listen 127.0.0.1 --allow 127.0.0.1 --port "$distccd_port" --jobs "$jobs" \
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

# Once stopped, the pid is forgotten: it may soon belong to another process.
stop_distccd() {
    [ -n "${distccd_pid:-}" ] || return 0
    kill "$distccd_pid" 2>/dev/null || true
    wait "$distccd_pid" 2>/dev/null || true
    distccd_pid=
}

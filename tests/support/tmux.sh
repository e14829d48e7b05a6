# Shared by the tests that type at a terminal as a user would: a tmux server
# of the test's own, with one pane that runs a command; `pane ARGS...` speaks
# to it, and it is stopped when the test ends. Sourced after shell.sh.
socket=$scratch/tmux.socket
pane() {
    tmux -S "$socket" "$@"
}

# start_pane COMMAND...: starts the server with COMMAND in its pane.
start_pane() {
    pane -f /dev/null new-session -d -x 200 -y 50 "$@"
    server=$(pane display-message -p '#{pid}')
    at_exit+=(stop_pane)
}

stop_pane() {
    kill "$server" 2>/dev/null || return 0
    for _ in $(seq 100); do
        kill -0 "$server" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$server" 2>/dev/null || true
}

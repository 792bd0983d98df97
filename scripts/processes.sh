# Sourced by the scripts that start programs in the background: telling whether one still runs,
# and ending it, without ever signalling another program's process.

# True while process `pid`, started in the background by this shell, runs. Unlike kill -0, never
# true for another program's process that has been given the same number since this one ended:
# on a busy machine numbers come round again within seconds, and a signal sent by number then
# ends someone else's program (another test's display, say).
running() {
    local job
    for job in $(jobs -rp); do
        [ "$job" = "$1" ] && return 0
    done
    return 1
}

# Ends process `pid` if it still runs: SIGTERM, then SIGKILL after `seconds` (default 5), and
# reaps it.
stop() {
    local pid=$1 tenths=$((${2:-5} * 10))
    running "$pid" || return 0
    kill "$pid" 2>/dev/null || true
    for _ in $(seq "$tenths"); do
        running "$pid" || break
        sleep 0.1
    done
    if running "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
}

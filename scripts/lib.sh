# shellcheck shell=bash
# Sourced by the scripts that start programs in the background: telling whether one still runs,
# ending it without ever signalling another program's process, and a virtual display.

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

# Starts Xvfb with one screen of `size` (such as 1400x600) on a display number that it picks,
# written to the file `display_file`; waits 10 s at most for it and exports DISPLAY. Sets
# xvfb_pid. Says so and returns 1 when the display did not start.
startxvfb() {
    local size=$1 display_file=$2
    : >"$display_file"
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        grep -q . "$display_file" && break
        running "$xvfb_pid" || break
        sleep 0.1
    done
    if ! grep -q . "$display_file"; then
        echo "The virtual display did not start." >&2
        return 1
    fi
    DISPLAY=":$(head -n 1 "$display_file")"
    export DISPLAY
}

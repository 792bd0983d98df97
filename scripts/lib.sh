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
# written to the file `display_file` (its own messages beside it, in `display_file`.log); waits
# 30 s at most for it to answer and exports DISPLAY. Sets xvfb_pid. Says so and returns 1 when
# the display did not start or does not answer.
startxvfb() {
    local size=$1 display_file=$2
    : >"$display_file"
    # -noreset: it keeps its listening sockets as they are when a client leaves; with resets, on
    # a machine where many virtual displays start and stop, programs were seen failing to reach it.
    Xvfb -displayfd 3 -noreset -screen 0 "${size}x24" -nolisten tcp 3>"$display_file" \
        >"$display_file.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 300); do
        grep -q . "$display_file" && break
        running "$xvfb_pid" || break
        sleep 0.1
    done
    if ! grep -q . "$display_file"; then
        echo "The virtual display did not start; $display_file.log says why." >&2
        return 1
    fi
    DISPLAY=":$(head -n 1 "$display_file")"
    export DISPLAY
    # The programs' toolkit gives up at once on a display that does not answer: wait until it does.
    for _ in $(seq 300); do
        xdpyinfo >/dev/null 2>&1 && return 0
        running "$xvfb_pid" || break
        sleep 0.1
    done
    echo "The virtual display $DISPLAY does not answer; $display_file.log says why." >&2
    return 1
}

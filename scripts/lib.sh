# shellcheck shell=bash
# Sourced by the scripts that start processes of their own: ending one, and a virtual display.

# Ends process `pid` if it still runs: SIGTERM, then SIGKILL after `seconds` (default 5), and
# reaps it.
stop() {
    local pid=$1 tenths=$((${2:-5} * 10))
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq "$tenths"); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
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
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if ! grep -q . "$display_file"; then
        echo "The virtual display did not start." >&2
        return 1
    fi
    DISPLAY=":$(head -n 1 "$display_file")"
    export DISPLAY
}

# Sourced by the scripts that build: a build's output kept in a log, and its progress on one line.

# Runs `command...` with its output appended to the file `log`. When it fails, shows the end of
# the log and names the command, and returns 1.
quietly() {
    local log=$1
    shift
    "$@" >>"$log" 2>&1 || {
        tail -n 40 "$log" >&2
        echo "Failed: $* (whole output in $log)" >&2
        return 1
    }
}

# Prints `label`, then reads a build's output and prints its percentage each time it reaches
# another tenth (make prints "[ 45%]", ninja "[12/40]"), all on one line.
showprogress() {
    local shown=-1 percent line
    printf '%s:' "$1"
    while IFS= read -r line; do
        if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
            percent=${BASH_REMATCH[1]}
        elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
            percent=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
        else
            continue
        fi
        if [ $((percent / 10)) -gt "$shown" ]; then
            shown=$((percent / 10))
            printf ' %s%%' "$percent"
        fi
    done
}

# Runs the build `command...` with its output appended to the file `log` and its progress shown
# after `label`, then the seconds it took. When it fails, shows the end of the log and names the
# command, and returns 1. Needs pipefail, as every script here sets.
withprogress() {
    local label=$1 log=$2 started=$SECONDS
    shift 2
    if "$@" 2>&1 | tee -a "$log" | showprogress "$label"; then
        echo ", done in $((SECONDS - started)) s."
        return 0
    fi
    echo
    tail -n 40 "$log" >&2
    echo "Failed: $* (whole output in $log)" >&2
    return 1
}

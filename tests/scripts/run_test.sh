#!/usr/bin/env bash
# scripts/run as a user meets it: usage errors named with status 2 and --help with 0, a relative
# --source found where the user stands, the hub's page named and shown in the screenshot, a source
# that does not open shown with the imaging library's reason, a port held by another program named
# with the settings file that holds it. Each run keeps its settings and logs in a folder of this
# test's own.
#   run_test.sh BUILD_DIR
set -euo pipefail
run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/run
build_dir=$(realpath "$1")
work=$(mktemp -d)
holder=""
trap '[ -z "$holder" ] || kill "$holder"; rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $1; scripts/run printed:"
    echo "$output"
    failures=$((failures + 1))
}
# Prints a TCP port on loopback that the OS had free a moment ago.
freeport() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Runs scripts/run with `args...` in the folder $work/user, the server (unless ORRELIN_PORT names
# its port) and the hub on ports of their own; sets output and status.
runscript() {
    status=0
    output=$(cd "$work/user" && BUILD_DIR="$build_dir" ORRELIN_RUN_DIR="$work/run-$RANDOM" \
        ORRELIN_PORT=${ORRELIN_PORT:-$(freeport)} ORRELIN_HUB_PORT=$(freeport) \
        ORRELIN_RELAY_PORT=$(freeport) "$run" "$@" 2>&1) || status=$?
}
mkdir "$work/user"

# Arguments: status and a line of the output, for each.
while IFS='|' read -r args want_status want_line; do
    # shellcheck disable=SC2086  # the arguments split at spaces
    runscript $args
    [ "$status" = "$want_status" ] || fail "'$args' ended with $status, not $want_status"
    grep -qF -- "$want_line" <<<"$output" || fail "'$args' did not print '$want_line'"
done <<'CASES'
--help|0|usage: scripts/run [--seconds N] [--source TEXT]
--bogus|2|scripts/run: unknown option '--bogus'
--seconds|2|scripts/run: --seconds takes a value
--source|2|scripts/run: --source takes a value
--seconds 0|2|--seconds takes a whole number of seconds, 1 or more (not '0')
--seconds 1.5|2|--seconds takes a whole number of seconds, 1 or more (not '1.5')
CASES

# An image sequence given relative to where the user stands.
mkdir "$work/user/frames"
for i in 0 1 2 3 4; do
    convert -size 160x120 "xc:gray$((i * 20))" "$work/user/frames/000$i.png"
done
runscript --seconds 2 --source 'frames/%04d.png'
[ "$status" = 0 ] || fail "a relative image sequence ended with $status"
grep -q "Accepted connection" <<<"$output" || fail "a relative image sequence streamed nothing"
grep -q "^The page: http://127\.0\.0\.1:[0-9]*/ " <<<"$output" || fail "the page's URL is not printed"
# Without a display, the screenshot shows the page beside the two windows.
if grep -q "No display found" <<<"$output"; then
    grep -q "Screenshot of the two windows and the page: " <<<"$output" || fail "no screenshot"
    grep -q "No screenshot of the page" <<<"$output" && fail "the page's screenshot failed"
fi

# A source that does not open: the imaging library's own reason is shown.
runscript --seconds 2 --source 'videotestsrc ! nosuchelement ! appsink'
[ "$status" = 1 ] || fail "a source that does not open ended with $status, not 1"
grep -q "OrrelinSrv could not open its source. The imaging library says:" <<<"$output" ||
    fail "a source that does not open is not said to be the fault"
grep -q "GStreamer warning: .*videotestsrc" <<<"$output" || fail "the library's reason is not shown"

# The port held by another program: the run says so, with the files to change.
exec {portfile}< <(exec python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("0.0.0.0", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(120)')
holder=$!
read -r port <&"$portfile"
ORRELIN_PORT=$port runscript --seconds 2 --source 'frames/%04d.png'
[ "$status" = 1 ] || fail "a held port ended with $status, not 1"
grep -q "could not listen on port $port: another program holds it" <<<"$output" ||
    fail "a held port is not named"
grep -q "OrrelinSrv.txt (line 10 of its values)" <<<"$output" || fail "the settings file is not named"
grep -q "did not open its window" <<<"$output" && fail "a held port is reported as a window fault"
exit $((failures > 0))

#!/usr/bin/env bash
# scripts/run as a user meets it: usage errors named with status 2 and --help with 0, a relative
# --source found where the user stands, the hub's page named and shown in the screenshot, a source
# that does not open shown with the imaging library's reason, a port held by another program named
# with what to change (the server's settings file, the hub's variables); without a display, the
# page's URLs said to stop with the run, Ctrl-C ending the run at once though the page's
# screenshot is far off, and (as root, in a mount namespace of its own) where localhost does not
# resolve, the screenshot of the windows alone, with the reason the page is missing. Each run
# keeps its settings and logs in a folder of this test's own.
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
# Prints a TCP port on loopback that was free a moment ago (tests/support/ports.py).
freeport() {
    PYTHONPATH="$(dirname "$run")/../tests/support" python3 -c 'from ports import freeport; print(freeport())'
}
# Runs scripts/run with `args...` in the folder $work/user, the server and the hub on ports of
# their own and its settings and logs in a folder of its own (unless ORRELIN_PORT,
# ORRELIN_HUB_PORT or ORRELIN_RUN_DIR names one), through the command `through...` when that is
# set (as `env -u DISPLAY`); sets output and status.
through=()
runscript() {
    status=0
    output=$(cd "$work/user" && BUILD_DIR="$build_dir" \
        ORRELIN_RUN_DIR=${ORRELIN_RUN_DIR:-$work/run-$RANDOM} \
        ORRELIN_PORT=${ORRELIN_PORT:-$(freeport)} ORRELIN_HUB_PORT=${ORRELIN_HUB_PORT:-$(freeport)} \
        ORRELIN_RELAY_PORT=$(freeport) "${through[@]+"${through[@]}"}" "$run" "$@" 2>&1) ||
        status=$?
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

# A source that does not open: the imaging library's own reason is shown, once the server has
# ended rather than after the minute its window is given.
started=$SECONDS
runscript --seconds 2 --source 'videotestsrc ! nosuchelement ! appsink'
[ $((SECONDS - started)) -lt 50 ] ||
    fail "a server that ended at once was waited for $((SECONDS - started)) s"
[ "$status" = 1 ] || fail "a source that does not open ended with $status, not 1"
grep -q "OrrelinSrv could not open its source. The imaging library says:" <<<"$output" ||
    fail "a source that does not open is not said to be the fault"
grep -q "GStreamer warning: .*videotestsrc" <<<"$output" || fail "the library's reason is not shown"

# A port held by another program, the server's and then the page's: the run says so, with what to
# change. The holder listens until this test ends.
exec {portfile}< <(exec python3 -c '
import signal, socket
s = socket.socket()
s.bind(("0.0.0.0", 0))
s.listen()
print(s.getsockname()[1], flush=True)
signal.pause()')
holder=$!
read -r port <&"$portfile"
# Arguments: the variable that names the held port, and lines of the output, for each.
while IFS='|' read -r variable want_lines; do
    printf -v "$variable" %s "$port"
    runscript --seconds 2 --source 'frames/%04d.png'
    unset "$variable"
    [ "$status" = 1 ] || fail "$variable held ended with $status, not 1"
    IFS=';' read -ra lines <<<"$want_lines"
    for line in "${lines[@]}"; do
        grep -qF -- "${line//@PORT@/$port}" <<<"$output" || fail "$variable held did not print '$line'"
    done
    grep -q "did not open its window" <<<"$output" && fail "$variable held is reported as a window fault"
done <<'CASES'
ORRELIN_PORT|could not listen on port @PORT@: another program holds it;OrrelinSrv.txt (line 10 of its values)
ORRELIN_HUB_PORT|When another program holds port @PORT@ or ;set free ones for the page and the relay, for example: ORRELIN_HUB_PORT=
CASES

# Without a display, the page's URLs stop with the run; Ctrl-C while headless Chromium waits for
# the moment of its screenshot, a minute and more away, ends the run at once, Chromium included.
# The run is a foreground job of its own, as in a terminal; what it leaves behind comes back to
# this test's reaper.
cat >"$work/ctrlc.py" <<'PY'
import ctypes, os, re, signal, subprocess, sys, time, urllib.request
stats, command = sys.argv[1], sys.argv[2:]
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER: orphans of the run become ours
run = subprocess.Popen(command, start_new_session=True)
# Processes: pid -> (parent, group, state, command line).
def processes():
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                line = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        found[int(pid)] = (int(fields[1]), int(fields[2]), fields[0], line)
    return found
# True once the hub counts a WebSocket viewer: headless Chromium has loaded the page, and waits
# for the moment of its screenshot.
def pageopen():
    try:
        with urllib.request.urlopen(stats, timeout=5) as answer:
            return re.search(rb'"ws": [1-9]', answer.read()) is not None
    except OSError:
        return False
deadline = time.monotonic() + 120
while not pageopen():
    if run.poll() is not None or time.monotonic() > deadline:
        sys.exit(f"ctrlc: the run ended or went on for 120 s before Chromium opened the page")
    time.sleep(0.2)
os.killpg(run.pid, signal.SIGINT)
pressed = time.monotonic()
# Orphans are reaped as they end, as init would, until the run itself has ended.
while os.waitpid(-1, os.WNOHANG)[0] != run.pid:
    if time.monotonic() > pressed + 40:
        os.killpg(run.pid, signal.SIGTERM)
        sys.exit(f"ctrlc: the run went on for 40 s after Ctrl-C")
    time.sleep(0.05)
print(f"ctrlc: the run ended {time.monotonic() - pressed:.1f} s after Ctrl-C")
left = [line for pid, (parent, _, state, line) in processes().items()
        if parent == os.getpid() and state != "Z"]
if left:
    sys.exit("ctrlc: the run left behind: " + "; ".join(left))
PY
hub_port=$(freeport)
through=(env -u DISPLAY python3 "$work/ctrlc.py" "http://127.0.0.1:$hub_port/stats.json")
ORRELIN_HUB_PORT=$hub_port runscript --seconds 120 --source 'frames/%04d.png'
through=()
grep "^ctrlc: the run ended .* after Ctrl-C" <<<"$output" && ! grep -q "^ctrlc: the run left" <<<"$output" ||
    fail "Ctrl-C did not end the run at once"
grep -qF "These stop with the run, after 120 seconds of pictures; scripts/run --seconds N keeps them up for N seconds." <<<"$output" ||
    fail "the page's URLs are not said to stop with the run"

# Where localhost does not resolve, Chromium cannot be driven: the screenshot shows the windows
# alone and the run says why in one line, and soon.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    : >"$work/hosts"
    through=(env -u DISPLAY unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/hosts")
    runscript --seconds 2 --source 'frames/%04d.png'
    through=()
    [ "$status" = 0 ] || fail "a run where localhost does not resolve ended with $status"
    grep -q "^No screenshot of the page: localhost does not resolve here" <<<"$output" ||
        fail "a page missing for want of localhost is not said why"
    grep -q "^Screenshot of the two windows: " <<<"$output" ||
        fail "a screenshot without the page is not said to hold the windows alone"
else
    echo "Not run: a run where localhost does not resolve (needs root and mount namespaces)."
fi
exit $((failures > 0))

#!/usr/bin/env bash
# A program started by a double click has a console of its own (as `start` gives it): after a
# failure it keeps that console open until Enter, so that its message can be read. OrrelinCli.exe
# fails to connect 3 s after it starts (nothing listens on port 1); still running 10 s after
# its start, it waits; Enter, sent until it ends, ends it with its status, 1. Started from a
# script, as by every other test, it ends at once. Needs the display that Wine's windows use.
#   doubleclick.sh WINE CLIENT_EXE
set -euo pipefail
wine=$1 client_exe=$2
dir=$(mktemp -d /tmp/orrelin-double-click.XXXXXX)
trap 'rm -rf "$dir"' EXIT
printf '%s\n' 4 2 0 127.0.0.1 1 >"$dir/OrrelinCli.txt"
(cd "$dir" && exec timeout 60 "$wine" start /wait /unix "$client_exe") &
pid=$!
sleep 10
if ! kill -0 "$pid" 2>/dev/null; then
    echo "OrrelinCli.exe closed its console without waiting for Enter."
    exit 1
fi
for _ in $(seq 40); do
    kill -0 "$pid" 2>/dev/null || break
    window=$(xdotool search --name 'OrrelinCli\.exe$' 2>/dev/null | head -n 1) || true
    [ -z "$window" ] || xdotool windowfocus "$window" key Return 2>/dev/null || true
    sleep 0.5
done
status=0
wait "$pid" || status=$?
if [ "$status" != 1 ]; then
    echo "OrrelinCli.exe in a console of its own ended with status $status after Enter, not 1."
    exit 1
fi
echo "OrrelinCli.exe kept its console open after its failure until Enter."

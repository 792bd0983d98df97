#!/usr/bin/env bash
# The Linux OrrelinSrv and OrrelinSrv.exe on the same frames and settings, each on a port of its
# own: their first 24 messages must be equal byte for byte (tests/support/comparestreams.py).
# Frames 642 pixels wide have padded rows; small changes give delta messages, the noise frame and
# the change back from it keyframes over the budget. No periodic keyframes, so that the stream
# does not depend on timing.
#   samestreams.sh LINUX_SERVER WINE WINDOWS_SERVER
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib.sh"
linux_server=$1 wine=$2 windows_server=$3
work=$(mktemp -d /tmp/orrelin-streams.XXXXXX)
server_pids=()
cleanup() {
    for pid in "${server_pids[@]+"${server_pids[@]}"}"; do
        stop "$pid" 3
    done
    rm -rf "$work"
}
trap cleanup EXIT

frames=$work/frames
mkdir -p "$frames"
picture=(-depth 8 -type TrueColor)
convert -seed 11 -size 642x480 plasma:fractal "${picture[@]}" "PNG24:$frames/0000.png"
convert "$frames/0000.png" -fill '#3080c0' -draw 'rectangle 100,120 260,200' "${picture[@]}" \
    "PNG24:$frames/0001.png"
convert "$frames/0001.png" -fill '#e0d020' -draw 'circle 400,300 440,340' "${picture[@]}" \
    "PNG24:$frames/0002.png"
convert -seed 5 -size 642x480 xc:gray +noise Random "${picture[@]}" "PNG24:$frames/0003.png"
ports=()
for name in linux windows; do
    mkdir -p "$work/$name"
    port=$(PYTHONPATH="$top/tests/support" python3 -c 'from ports import freeport; print(freeport())')
    ports+=("$port")
    printf '%s\n' 0 640 480 3 4 100000 95 0 0 "$port" >"$work/$name/OrrelinSrv.txt"
done
(cd "$work/linux" && exec env ORRELIN_SOURCE="$frames/%04d.png" timeout 120 \
    "$linux_server" >output.txt 2>&1) &
server_pids+=($!)
(cd "$work/windows" && exec env ORRELIN_SOURCE="$frames/%04d.png" timeout 120 \
    "$wine" "$windows_server" >output.txt 2>&1) &
server_pids+=($!)
timeout 120 python3 "$top/tests/support/comparestreams.py" "${ports[0]}" "${ports[1]}" 24

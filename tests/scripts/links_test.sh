#!/usr/bin/env bash
# scripts/links where network namespaces cannot work:
#  - in a root whose / is not a mount point (`mountpoint` a stand-in that says so): it must say
#    at once, in one line, that namespaces need / to be a mount point;
#  - where `ip netns exec` fails for another reason (`ip` a stand-in that fails for `netns exec`
#    alone): it must fail, name the command that failed and show the end of the log holding the
#    reason, before its cleanup deletes that log.
#   links_test.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "scripts/links needs root"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/root" "$work/bin"
printf '#!/bin/sh\n[ "$*" != "-q /" ]\n' >"$work/root/mountpoint"
chmod +x "$work/root/mountpoint"
status=0
output=$(PATH="$work/root:$PATH" BUILD_DIR="$build_dir" "$top/scripts/links" --quick 2>&1) ||
    status=$?
if [ "$status" -eq 0 ] || [ "$(wc -l <<<"$output")" -ne 1 ] ||
    ! grep -q "network namespaces, which need / to be a mount point" <<<"$output"; then
    echo "scripts/links in a root that is no mount point ended with $status, printing:"
    echo "$output"
    exit 1
fi

# The real ip is found on the rest of the path when called: scripts/links installs it first.
cat >"$work/bin/ip" <<SHIM
#!/bin/sh
if [ "\$1" = netns ] && [ "\$2" = exec ]; then
    echo '"mount --make-rslave /" failed: Invalid argument' >&2
    exit 1
fi
PATH=\${PATH#$work/bin:} exec ip "\$@"
SHIM
chmod +x "$work/bin/ip"

status=0
output=$(PATH="$work/bin:$PATH" BUILD_DIR="$build_dir" "$top/scripts/links" --quick 2>&1) ||
    status=$?
fail() {
    echo "$1; scripts/links printed:"
    echo "$output"
    exit 1
}
[ "$status" -ne 0 ] || fail "scripts/links passed with namespaces that cannot run"
grep -q 'scripts/links failed at line [0-9]*: .*netns exec' <<<"$output" ||
    fail "the failing command is not named"
grep -q '"mount --make-rslave /" failed: Invalid argument' <<<"$output" ||
    fail "the reason in the log is not shown"

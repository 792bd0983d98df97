#!/usr/bin/env bash
# scripts/install-deps on a machine where every package is installed, once for each of two
# architectures (as after Wine's i386 is added): it must see them installed, print nothing and
# leave apt alone. dpkg-query, apt-get and sudo are stand-ins that record their calls.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
# dpkg-query -W -f=FORMAT PACKAGE: FORMAT once per architecture, as the real one prints it.
cat >"$work/bin/dpkg-query" <<'SHIM'
#!/usr/bin/env bash
format=${2#-f=}
for _ in amd64 i386; do
    printf "${format//'${Status}'/install ok installed}"
done
SHIM
for tool in apt-get sudo; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
done
chmod +x "$work/bin/"*

output=$(PATH="$work/bin:$PATH" "$top/scripts/install-deps" some-extra-package 2>&1) || {
    echo "install-deps failed: $output"
    exit 1
}
if [ -n "$output" ]; then
    echo "install-deps printed, with everything installed: $output"
    exit 1
fi
if [ -e "$work/calls" ]; then
    echo "install-deps called, with everything installed: $(cat "$work/calls")"
    exit 1
fi

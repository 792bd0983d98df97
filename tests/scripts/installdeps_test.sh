#!/usr/bin/env bash
# scripts/install-deps with dpkg-query, apt-get and sudo as stand-ins that record their calls:
#  - every package installed, once for each of two architectures (as after Wine's i386 is
#    added): it must see them installed, print nothing and leave apt alone;
#  - nothing installed, twice: its one line names each package once (a script's extra package
#    that the list holds too included), and the second install's log keeps the first one's.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}

# Stand-ins in $work/NAME/bin; dpkg-query prints `state` for each of two architectures.
# apt-get and sudo record their calls in $work/NAME/calls; apt-get fails unless `apt` is "works",
# when it simulates the installation of the packages it is given, 1 MB each.
standins() {
    local bin=$work/$1/bin state=$2 apt=$3
    mkdir -p "$bin"
    cat >"$bin/dpkg-query" <<SHIM
#!/usr/bin/env bash
format=\${2#-f=}
for _ in amd64 i386; do
    printf "\${format//'\${Status}'/$state}"
done
SHIM
    cat >"$bin/apt-get" <<SHIM
#!/usr/bin/env bash
echo "apt-get \$*" >>"$work/$1/calls"
[ "$apt" = works ] || exit 1
packages=()
for argument in "\$@"; do
    case \$argument in -* | install | update) ;; *) packages+=("\$argument") ;; esac
done
for package in "\${packages[@]}"; do
    case " \$* " in
        *" -s "*) echo "Inst \$package (1.0 Debian:12/stable [amd64])" ;;
        *" --print-uris "*) echo "'http://example.invalid/\$package.deb' \$package.deb 1000000 SHA256:0" ;;
        *) echo "Setting up \$package (1.0) ..." ;;
    esac
done
SHIM
    printf '#!/bin/sh\necho "sudo $*" >>"%s/calls"\nexec "$@"\n' "$work/$1" >"$bin/sudo"
    chmod +x "$bin/"*
}

# Everything installed.
standins installed 'install ok installed' fails
if ! output=$(PATH="$work/installed/bin:$PATH" BUILD_DIR="$work/installed/build" \
    "$top/scripts/install-deps" some-extra-package 2>&1); then
    fail "install-deps failed: $output"
fi
[ -z "$output" ] || fail "install-deps printed, with everything installed: $output"
[ ! -e "$work/installed/calls" ] ||
    fail "install-deps called, with everything installed: $(cat "$work/installed/calls")"
[ ! -e "$work/installed/build" ] || fail "install-deps made a log with nothing to install"

# Nothing installed: two installs, the second with another extra package.
standins fresh 'unknown ok not-installed' works
for extra in python3 some-extra-package; do
    if ! output=$(PATH="$work/fresh/bin:$PATH" BUILD_DIR="$work/fresh/build" \
        "$top/scripts/install-deps" "$extra" 2>&1); then
        fail "install-deps with $extra failed: $output"
        continue
    fi
    named=$(sed -n 's/^Installing \(.*\) with what they need: .*/\1/p' <<<"$output")
    [ -n "$named" ] || fail "install-deps with $extra printed no line of what it installs: $output"
    repeated=$(tr ' ' '\n' <<<"$named" | sort | uniq -d | tr '\n' ' ')
    [ -z "$repeated" ] || fail "install-deps with $extra named ${repeated}more than once: $output"
    grep -qw "$extra" <<<"$named" || fail "install-deps did not name $extra: $output"
done
log=$work/fresh/build/install-deps.log
for extra in python3 some-extra-package; do
    grep -q "^=== scripts/install-deps, .*: installing .*\b$extra\b" "$log" ||
        fail "the log has no part for the install with $extra: $(cat "$log")"
    grep -q "^Setting up $extra " "$log" ||
        fail "the log lost the install of $extra: $(cat "$log")"
done
exit $((failures > 0))

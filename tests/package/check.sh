#!/usr/bin/env bash
# Makes the Debian package of a build folder with the cpack given, and checks it: the programs,
# the README and the example settings files in their places, and a Depends line of runtime
# libraries only.
#   check.sh CPACK BUILD_DIR
set -euo pipefail

cpack=$1 build_dir=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "$1" >&2; exit 1; }

if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    fail "cpack failed"
fi
debs=("$out"/orrelin_*_*.deb)
[ -f "${debs[0]}" ] || fail "no orrelin_*.deb made"
deb=${debs[0]}

contents=$(dpkg-deb --contents "$deb")
for path in usr/bin/OrrelinSrv usr/bin/OrrelinCli usr/share/doc/orrelin/README.md \
    usr/share/doc/orrelin/examples/OrrelinSrv.txt usr/share/doc/orrelin/examples/OrrelinCli.txt; do
    grep -q " \./$path\$" <<<"$contents" || fail "the package lacks /$path"
done
for program in OrrelinSrv OrrelinCli; do
    grep -q "^-rwxr-xr-x .* \./usr/bin/$program\$" <<<"$contents" || fail "/usr/bin/$program is not executable"
done

# Depends comes from the programs' own libraries: OpenCV's must be there, and nothing a user
# needs only to build (headers, compilers).
depends=$(dpkg-deb --field "$deb" Depends)
for library in libopencv-highgui libopencv-videoio libstdc++; do
    grep -q "\b$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
if grep -Eq -- '-dev\b|\b(gcc|g\+\+|clang|cmake|build-essential)\b' <<<"$depends"; then
    fail "Depends names a build-time package: $depends"
fi

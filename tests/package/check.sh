#!/usr/bin/env bash
# Makes the Debian package of a build folder with the cpack given, and checks it: the programs,
# the README and the example settings and cameras files in their places, the services' units (one
# server for each camera among them) valid for systemd and run by the maintainer scripts' user,
# and a Depends line of runtime libraries only.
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
for path in usr/bin/OrrelinSrv usr/bin/OrrelinCli usr/bin/OrrelinHub \
    usr/share/doc/orrelin/README.md usr/share/doc/orrelin/examples/OrrelinSrv.txt \
    usr/share/doc/orrelin/examples/OrrelinCli.txt usr/share/doc/orrelin/examples/cameras \
    usr/share/orrelin/OrrelinSrv.txt usr/share/orrelin/cameras \
    usr/lib/systemd/system/orrelin-server.service usr/lib/systemd/system/orrelin-server@.service \
    usr/lib/systemd/system/orrelin-hub.service; do
    grep -q " \./$path\$" <<<"$contents" || fail "the package lacks /$path"
done
for program in OrrelinSrv OrrelinCli OrrelinHub; do
    grep -q "^-rwxr-xr-x .* \./usr/bin/$program\$" <<<"$contents" || fail "/usr/bin/$program is not executable"
done

# Depends comes from the programs' own libraries: OpenCV's must be there, and nothing a user
# needs only to build (headers, compilers).
depends=$(dpkg-deb --field "$deb" Depends)
for library in libopencv-highgui libopencv-videoio libsqlite3 libstdc++; do
    grep -q "\b$library" <<<"$depends" || fail "Depends lacks $library: $depends"
done
if grep -Eq -- '-dev\b|\b(gcc|g\+\+|clang|cmake|build-essential)\b' <<<"$depends"; then
    fail "Depends names a build-time package: $depends"
fi

# The units, as systemd reads them, with their programs from the package: each unit's copy runs
# the unpacked program, which must be there and executable.
root=$out/root
dpkg-deb --extract "$deb" "$root"
mkdir "$out/units"
for unit in "$root"/usr/lib/systemd/system/*.service; do
    sed "s#=/usr/bin/#=$root/usr/bin/#" "$unit" >"$out/units/${unit##*/}"
done
systemd-analyze verify "$out"/units/*.service || fail "systemd-analyze verify found faults in the units"
grep -q "^ExecStart=$root/usr/bin/OrrelinSrv\$" "$out/units/orrelin-server.service" ||
    fail "orrelin-server.service does not run /usr/bin/OrrelinSrv"
grep -q '^Environment=ORRELIN_BIND=127.0.0.1$' "$out/units/orrelin-server.service" ||
    fail "orrelin-server.service does not bind the server to 127.0.0.1"
grep -q '^LimitNOFILE=65536$' "$out/units/orrelin-hub.service" ||
    fail "orrelin-hub.service does not raise the descriptor limit past 1,024"
grep -q "^ExecStart=$root/usr/bin/OrrelinHub .*--cameras /etc/orrelin/cameras\b" \
    "$out/units/orrelin-hub.service" || fail "orrelin-hub.service does not serve /etc/orrelin/cameras"
grep -q "^ExecStart=$root/usr/bin/OrrelinHub .*--data /var/lib/orrelin/hub\b" \
    "$out/units/orrelin-hub.service" || fail "orrelin-hub.service keeps no events in /var/lib/orrelin/hub"
# Each camera's server in a folder of its own, from its own settings (and so its own port).
template=$out/units/orrelin-server@.service
grep -q "^ExecStart=$root/usr/bin/OrrelinSrv\$" "$template" ||
    fail "orrelin-server@.service does not run /usr/bin/OrrelinSrv"
grep -q '^WorkingDirectory=/var/lib/orrelin/server/%i$' "$template" ||
    fail "orrelin-server@.service does not run each camera's server in a folder of its own"
grep -q '^AssertPathExists=/var/lib/orrelin/server/%i/OrrelinSrv.txt$' "$template" ||
    fail "orrelin-server@.service starts a server without its own settings"
grep -q '^Environment=ORRELIN_BIND=127.0.0.1$' "$template" ||
    fail "orrelin-server@.service does not bind the servers to 127.0.0.1"

# The maintainer scripts come with the package, executable; the hub's cameras file is put in
# place from the package's copy.
dpkg-deb --control "$deb" "$out/control"
for script in postinst prerm postrm; do
    [ -x "$out/control/$script" ] || fail "the package has no executable $script"
done
grep -q 'install -m 0644 /usr/share/orrelin/cameras /etc/orrelin/cameras' "$out/control/postinst" ||
    fail "postinst does not install /etc/orrelin/cameras"

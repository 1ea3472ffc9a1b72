#!/usr/bin/env bash
# The Debian package of a build tree: cpack builds it, it holds the expected files and
# maintainer scripts, libdrel.pc points at the packaged header and library, and systemd accepts
# its units. Needs every installed target built (ctest runs after the full build).
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/corvane-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >cpack.log 2>&1 ||
  { cat cpack.log; fail "cpack -G DEB"; }
debs=(*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

dpkg-deb --contents "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' > contents
multiarch=$(gcc -print-multiarch)
for f in /usr/bin/CorvaneNtripCaster /usr/bin/drel /usr/bin/dunmarr /usr/bin/corvane-account \
         "/usr/lib/$multiarch/libdrel.so" "/usr/lib/$multiarch/libdrel.so.0" \
         "/usr/lib/$multiarch/pkgconfig/libdrel.pc" /usr/include/corvane/mlog.h \
         /usr/lib/systemd/system/corvane-caster.service /usr/lib/systemd/system/corvanelogd.service \
         /usr/lib/systemd/system/corvanelogd.service.d/corvane.conf \
         /usr/lib/systemd/system/dunmarr.service /usr/lib/systemd/system/dunmarr.timer \
         /etc/corvane/mlog.conf /etc/corvane/garbage.conf /usr/share/corvane/caster.ini \
         /usr/share/corvane/CorvaneNtripCaster.ini /usr/share/doc/corvane/examples/topology/haproxy.cfg \
         /usr/share/doc/corvane/examples/topology/README.md /usr/share/doc/corvane/examples/topology/origin.ini \
         /usr/share/doc/corvane/examples/topology/edge.ini; do
  grep -qxF "$f" contents || fail "$f missing from the package"
done
! grep -q '^/usr/local/\|^/var/' contents || fail "package installs under /usr/local or /var"

mkdir control
dpkg-deb --control "$deb" control
for f in postinst prerm postrm; do
  [ -x "control/$f" ] || fail "maintainer script $f missing"
  sh -n "control/$f" || fail "$f is not valid sh"
done
grep -qxF /etc/corvane/mlog.conf control/conffiles || fail "mlog.conf is no conffile"
grep -q 'ldconfig' control/triggers || fail "no ldconfig trigger"
grep -q 'useradd --system' control/postinst || fail "postinst creates no system user"
grep -q 'install -d -o corvane -g corvane -m 0750 "$home"' control/postinst ||
  fail "postinst creates no home directory 0750"
grep -q '^home=/var/lib/corvane$' control/postinst || fail "postinst home is not /var/lib/corvane"
! grep -Eq 'systemctl +(enable|start|restart)' control/postinst || fail "postinst enables or starts a unit"
grep -qF 'install -o corvane -g corvane -m 0644 /usr/share/corvane/CorvaneNtripCaster.ini "$home/CorvaneNtripCaster.ini"' \
  control/postinst || fail "postinst gives a new home no CorvaneNtripCaster.ini"

mkdir root
dpkg-deb -x "$deb" root
# A new home serves its source table without credentials, as NTRIP clients expect.
grep -qx 'OPENTABLE=1' root/usr/share/corvane/CorvaneNtripCaster.ini ||
  fail "the packaged CorvaneNtripCaster.ini does not switch the open source table on"
# libdrel.pc leads a compiler to the packaged header and library.
pc_flags=$(PKG_CONFIG_SYSROOT_DIR="$work/root" PKG_CONFIG_LIBDIR="$work/root/usr/lib/$multiarch/pkgconfig" \
           pkg-config --cflags --libs libdrel)
printf '#include <mlog.h>\nint main(void) { MlogHandle h; return mlog_init(1, &h, 1); }\n' > use.c
# shellcheck disable=SC2086
gcc -c use.c -o use.o $pc_flags || fail "compiling against libdrel.pc ($pc_flags)"
echo "$pc_flags" | grep -q -- "-L$work/root/usr/lib/$multiarch .*-ldrel" || fail "libdrel.pc libs: $pc_flags"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed; the units were not verified"
  exit 0
fi
# The units name /usr/bin programs, which verify wants to find: check copies that point into
# the unpacked package. verify exits 0 on warnings, so any output fails the test.
cp -r root/usr/lib/systemd/system units
sed -i "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" units/*.service
if ! systemd-analyze verify units/corvane-caster.service units/corvanelogd.service \
       units/dunmarr.service units/dunmarr.timer >verify.log 2>&1 || [ -s verify.log ]; then
  cat verify.log
  fail "systemd-analyze verify"
fi
echo "package $deb: contents, maintainer scripts, libdrel.pc and units checked"

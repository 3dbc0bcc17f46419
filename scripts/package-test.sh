#!/usr/bin/env bash
# Builds the Debian package from a build directory, checks it with lintian (no error, no
# warning), unpacks it into a scratch root (dpkg -x: the files as dpkg would install them, without
# running the maintainer scripts) and runs the installed programs: each answers --version with
# the suite's version, and the sample node (scripts/sample-node.sh) runs from nothing on the
# package's programs, units, crontab and examples, beside Debian's binkd and crashmail, and
# must get every message to the hub. Exit status 0 only when all of that held.
#
# Usage: scripts/package-test.sh [BUILD_DIR]   (default: build; configured and built already)
# Needs dpkg-deb, dpkg-shlibdeps and file (dpkg-dev, file), lintian, and binkd and crashmail.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$build/package-test
rm -rf "$work"
mkdir -p "$work"

echo "== package (cpack -G DEB in $build)"
(cd "$build" && cpack -G DEB -B "$work" > "$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  echo "package-test: cpack failed" >&2
  exit 1
}
deb=$(ls "$work"/fidosuite_*.deb)
echo "$deb"
dpkg-deb -x "$deb" "$work/root"

status=0
fail() {
  echo "package-test: $*" >&2
  status=1
}

echo "== lintian"
# Every tag of every level is shown; errors and warnings fail the test.
if lintian --pedantic -E -I --fail-on error,warning "$deb" > "$work/lintian.out" 2>&1; then
  echo "lintian: no error, no warning"
else
  fail "lintian: $(cat "$work/lintian.out")"
fi
grep -v '^running with root privileges' "$work/lintian.out" || true

# What the package must hold.
for f in usr/bin/VESKP usr/bin/KAPLOP usr/bin/TEBRIXP usr/bin/PIKREP usr/bin/msgdump \
  usr/bin/msgpost usr/share/man/man1/VESKP.1.gz usr/share/man/man5/VESK.CFG.5.gz \
  usr/share/man/man5/squish.cfg.5.gz usr/share/doc/fidosuite/changelog.gz \
  usr/share/doc/fidosuite/copyright usr/share/doc/fidosuite/examples/vesk.cfg \
  usr/share/doc/fidosuite/examples/binkd.conf usr/share/doc/fidosuite/squish.md; do
  [ -e "$work/root/$f" ] || fail "missing in the package: /$f"
done
cmp -s "$src/LICENSE" "$work/root/usr/share/doc/fidosuite/copyright" ||
  fail "/usr/share/doc/fidosuite/copyright is not LICENSE"
# The system files are the ones the tests check (scripts/check-system-files.sh).
for f in "$src"/packaging/*.service "$src"/packaging/*.timer; do
  cmp -s "$f" "$work/root/usr/lib/systemd/system/$(basename "$f")" ||
    fail "/usr/lib/systemd/system/$(basename "$f") is not packaging/$(basename "$f")"
done
cmp -s "$src/packaging/crontab" "$work/root/usr/share/doc/fidosuite/examples/crontab" ||
  fail "the crontab in the package is not packaging/crontab"
cmp -s "$src/packaging/logrotate" "$work/root/etc/logrotate.d/fidosuite" ||
  fail "/etc/logrotate.d/fidosuite is not packaging/logrotate"
[ -d "$work/root/var/log/fido" ] || fail "the package does not make /var/log/fido"
dpkg-deb -I "$deb" conffiles | grep -qx /etc/logrotate.d/fidosuite ||
  fail "/etc/logrotate.d/fidosuite is not a conffile"
# No unit is enabled or started on install: the maintainer scripts do not touch systemd.
dpkg-deb -e "$deb" "$work/control"
if grep -l 'systemctl\|deb-systemd' "$work/control"/* 2> /dev/null; then
  fail "a maintainer script enables or starts a unit"
fi

# --version of the installed programs.
bin=$work/root/usr/bin
for p in VESKP KAPLOP TEBRIXP PIKREP msgdump msgpost; do
  out=$("$bin/$p" --version < /dev/null 2>&1) && rc=0 || rc=$?
  if [ "$rc" -ne 0 ] || [[ "$out" != *"$version"* ]]; then
    fail "$p --version: status $rc, output: $out"
  else
    echo "$out"
  fi
done

echo "== sample node from the package (programs, units, crontab, examples)"
mkdir -p "$work/nodes"
report=$(TMPDIR=$work/nodes bash "$src/scripts/sample-node.sh" "$work/root" 2>&1) && rc=0 || rc=$?
echo "$report" | tail -n 12
[ "$rc" -eq 0 ] || fail "sample node on the package: status $rc"

if [ "$status" -eq 0 ]; then echo "== package test passed"; else echo "== package test FAILED"; fi
exit "$status"

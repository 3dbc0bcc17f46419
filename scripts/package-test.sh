#!/usr/bin/env bash
# Builds the Debian package from a build directory, unpacks it into a scratch root and runs the
# installed programs: each answers --version with the suite's version, and the sample node
# (scripts/sample-node.sh) runs on them from nothing and must end with the same report as the
# sample_node test of the build itself. Exit status 0 only when all of that held.
#
# Usage: scripts/package-test.sh [BUILD_DIR]   (default: build; configured and built already)
# Needs dpkg-deb, dpkg-shlibdeps and file (dpkg-dev, file), and binkd and crashmail for the node.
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

# What the package must hold.
for f in usr/bin/VESKP usr/bin/KAPLOP usr/bin/TEBRIXP usr/bin/PIKREP usr/bin/msgdump \
  usr/bin/msgpost usr/share/man/man1/VESKP.1.gz usr/share/man/man5/VESK.CFG.5.gz \
  usr/share/doc/fidosuite/copyright usr/share/doc/fidosuite/examples/vesk.cfg \
  usr/share/doc/fidosuite/squish.md; do
  [ -e "$work/root/$f" ] || fail "missing in the package: /$f"
done
cmp -s "$src/LICENSE" "$work/root/usr/share/doc/fidosuite/copyright" ||
  fail "/usr/share/doc/fidosuite/copyright is not LICENSE"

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

echo "== sample node with the installed programs"
mkdir -p "$work/nodes"
report=$(TMPDIR=$work/nodes bash "$src/scripts/sample-node.sh" "$bin" 2>&1) && rc=0 || rc=$?
echo "$report" | tail -n 12
expected="Imported messages: 20, Routed netmails: 10,Bad messages: 0"
if [ "$rc" -ne 0 ] || [[ "$report" != *"$expected"* ]]; then
  fail "sample node on the package: status $rc, report lacks \"$expected\""
fi

if [ "$status" -eq 0 ]; then echo "== package test passed"; else echo "== package test FAILED"; fi
exit "$status"

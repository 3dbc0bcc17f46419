#!/usr/bin/env bash
# Builds the suite twice, plain and with AddressSanitizer + UBSan, and runs every test in both
# builds; from the plain build it also makes the Debian package and runs the sample node on the
# programs installed from it (scripts/package-test.sh). Installs missing Debian packages first.
# Exit status 0 only when everything passed.
#   JOBS=n   parallel jobs (default: number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

jobs=${JOBS:-$(nproc)}
status=0

echo "== plain build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests (plain build)"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600) || status=1
echo "== Debian package (plain build)"
bash scripts/package-test.sh build || status=1

echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DFIDO_SANITIZE=ON -DFIDO_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests (AddressSanitizer + UBSan)"
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$jobs" --timeout 900) || status=1

if [ "$status" -eq 0 ]; then echo "== all tests passed"; else echo "== some tests FAILED"; fi
exit "$status"

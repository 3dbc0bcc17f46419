#!/usr/bin/env bash
# Builds the suite and runs its main job on a whole sample node, made from nothing in a fresh
# directory that is kept afterwards (its path is printed): TEBRIXP makes the direct point list,
# VESKP scans a few hundred messages against the sample rules, KAPLOP packs the netmail, binkd
# delivers it to a second node on 127.0.0.1, and crashmail tosses it there. Installs missing
# Debian packages first. See scripts/sample-node.sh and examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target VESKP KAPLOP TEBRIXP PIKREP msgpost msgdump
bash scripts/sample-node.sh build/bin

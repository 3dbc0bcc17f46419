#!/usr/bin/env bash
# Builds the suite and runs its main job on a bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
printf 'FIDO.*\nFIDO.GERMAN\nfido.german\nLINUX.ECHO\n' | build/bin/PIKREP

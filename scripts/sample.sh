#!/usr/bin/env bash
# Builds the suite and runs its main job on a small sample made here, in sample-node/ at the
# top of the work tree (made afresh on every run). Installs missing Debian packages first.
# Each step of the job is one function below; add a step by writing a function and naming it
# in steps=(...). Each step's programs go into targets=(...) so that only they are built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="$root/build/bin"
node="$root/sample-node"

targets=(PIKREP)
steps=(try_patterns)

# PIKREP: the patterns a rule file might hold, tried against a few subjects and area tags.
try_patterns() {
  local pattern texts status
  while IFS='|' read -r pattern texts; do
    echo "---- PIKREP: pattern '$pattern', texts '${texts//,/\', \'}'"
    status=0
    tr ',' '\n' <<<"$texts" | { echo "$pattern"; cat; echo; } | "$bin/PIKREP" || status=$?
    echo
    echo "---- exit status $status"
  done <<'SAMPLES'
FIDO.*|FIDO.GERMAN,fido.german,LINUX.ECHO
*spam*|Buy spam now,Re: your question
*[0-9]*|Point list 2426,no digits here
[abc|an unclosed set is refused
SAMPLES
}

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target "${targets[@]}"
rm -rf "$node"
mkdir -p "$node"
cd "$node"
for step in "${steps[@]}"; do "$step"; done

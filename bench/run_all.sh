#!/usr/bin/env bash
# Runs every benchmark in one go and prints one table of their ratios: each benchmark measures
# our program and its floor (fnmatch, plain read(), cat, crashmail) side by side in the same run.
# Usage: bench/run_all.sh [BUILD_DIR]   (default: build; built with the benchmarks if missing)
# The full output of each benchmark is kept in BUILD_DIR/bench/*.txt.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
if [ ! -d "$build/bench" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
cmake --build "$build" -j"$(nproc)" > /dev/null
declare -A what=(
  [bench_pattern]="matcher vs glibc fnmatch (higher is better, goal >= 1)"
  [bench_squish]="Squish library vs plain read() (goal: read within 3x)"
  [bench_msgdir]="*.MSG library vs plain read() (goal: read within 3x)"
  [bench_veskp]="VESKP scan vs library plain read (goal <= 5x)"
  [bench_kaplop]="KAPLOP vs crashmail export (goal: at least as fast)"
  [bench_tebrixp]="TEBRIXP vs cat (goal: within 3x)"
)
rows=()
for b in bench_pattern bench_squish bench_msgdir bench_veskp bench_kaplop bench_tebrixp; do
  exe=$build/bench/$b
  out=$build/bench/$b.txt
  if [ ! -x "$exe" ]; then
    rows+=("$b|not built")
    continue
  fi
  echo "running $b ..." >&2
  (cd "$build/bench" && "$exe" > "$out" 2>&1) || echo "($b exited with $?)" >> "$out"
  rows+=("$b|${what[$b]}")
  while IFS= read -r line; do rows+=("|  ${line#"${line%%[![:space:]]*}"}"); done \
    < <(grep -iE 'ratio|goal' "$out" | grep -viE '^\s*operation' | head -8)
done
printf '\n%-14s %s\n' "benchmark" "ratios (full output in $build/bench/*.txt)"
printf '%-14s %s\n' "---------" "------"
for r in "${rows[@]}"; do printf '%-14s %s\n' "${r%%|*}" "${r#*|}"; done

#!/usr/bin/env bash
# Runs every benchmark in one go and prints one table of their figures: each benchmark measures
# our program and its floor (fnmatch, plain read(), cat, crashmail, a Squish base) side by side in
# the same run and prints the ratio. VESKP, KAPLOP and TEBRIXP also run as the code before the
# plain-code rework (commit 959eb5e) built them: that commit is built from its own source beside
# this build, and its programs take turns with ours on the same inputs in the same run. Beside
# each figure stand the goal and, for reference, the figure recorded from that commit once
# (bench/before.txt).
#
# Usage: bench/run_all.sh [BUILD_DIR]
#   BUILD_DIR: relative to the current directory or absolute; default <source>/build. Configured
#   with the benchmarks when it has none yet, then built (JOBS=n parallel jobs, default: all).
#   The commit before the rework is unpacked (git archive) to BUILD_DIR/before/src and built
#   in BUILD_DIR/before/build; without git or that commit its figures are missing.
# The full output of each benchmark is kept in BUILD_DIR/bench/*.txt.
# Exit status: 0 every benchmark ran and met its goals; 1 a benchmark is missing, failed or
# printed no figure; 2 every benchmark ran but a goal was missed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-$(nproc)}
if [ ! -d "$build/bench" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIDO_BENCH=ON > /dev/null
fi
cmake --build "$build" -j"$jobs" > /dev/null

before_commit=959eb5e
before_src=$build/before/src
before_build=$build/before/build
if [ ! -f "$before_src/CMakeLists.txt" ] &&
    git -C "$src" cat-file -e "$before_commit^{commit}" 2>/dev/null; then
  echo "unpacking commit $before_commit to $before_src ..." >&2
  rm -rf "$before_src"
  mkdir -p "$before_src"
  git -C "$src" archive "$before_commit" | tar -x -C "$before_src"
fi
if [ -f "$before_src/CMakeLists.txt" ]; then
  if [ ! -f "$before_build/CMakeCache.txt" ]; then
    cmake -S "$before_src" -B "$before_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DFIDO_BENCH=OFF > /dev/null
  fi
  cmake --build "$before_build" -j"$jobs" --target VESKP KAPLOP TEBRIXP > /dev/null
fi
# Arguments of each benchmark: our program, and the one before the rework when it was built.
declare -A args
for p in VESKP KAPLOP TEBRIXP; do
  b=bench_${p,,}
  args[$b]="$build/bin/$p"
  if [ -x "$before_build/bin/$p" ]; then args[$b]+=$'\n'"$before_build/bin/$p"; fi
done

benches=(bench_pattern bench_squish bench_squish_kill bench_jam bench_msgdir bench_veskp bench_kaplop
  bench_tebrixp)
# benchmark | figure label as printed | goal (>= or <= a ratio) | what is compared
figures=(
  "bench_pattern|lowest ratio|>= 1|matcher vs glibc fnmatch (speed, worst pattern)"
  "bench_squish|read all (warm)|<= 3|Squish read of 100,000 messages vs plain read()"
  "bench_squish|peak RSS create+read|<= 1.25|Squish peak memory, 100,000 vs 10,000 messages"
  "bench_squish_kill|calls per kill at 1000000 messages:|<= 40|Squish kill, read+write calls, 1,000,000 messages"
  "bench_squish_kill|peak RSS kills:|<= 1.25|Squish kills peak memory, 1,000,000 vs 100,000 messages"
  "bench_jam|read all (warm)|<= 1.5|JAM read of 100,000 messages vs the same from Squish"
  "bench_jam|peak RSS create+read|<= 1.25|JAM peak memory, 100,000 vs 10,000 messages"
  "bench_msgdir|read all (warm)|<= 3|*.MSG read vs plain read()"
  "bench_veskp|VESKP / VESKP before the rework|<= 1.3|VESKP, 20 rules, 100,000 messages vs the code before the rework"
  "bench_veskp|VESKP with 20 rules over 100,000 messages:|<= 5|VESKP, 20 rules, 100,000 messages vs library read"
  "bench_veskp|peak memory of VESKP:|<= 1.25|VESKP peak memory, 100,000 vs 10,000 messages"
  "bench_kaplop|KAPLOP *.MSG / crashmail, normal:|>= 1|KAPLOP vs crashmail export, 100,000 normal messages (speed)"
  "bench_kaplop|KAPLOP *.MSG / crashmail, normal outbound:|>= 1|the same, NormalMail Outbound (normal mail to each node's packet)"
  "bench_kaplop|KAPLOP *.MSG / crashmail, crash:|>= 1|the same, all crash"
  "bench_kaplop|KAPLOP *.MSG / crashmail, hold:|>= 1|the same, all hold"
  "bench_kaplop|KAPLOP *.MSG / crashmail, direct:|>= 1|the same, all direct"
  "bench_kaplop|KAPLOP *.MSG / crashmail, mixed:|>= 1|the same, the four mixed"
  "bench_kaplop|KAPLOP Squish / crashmail, mixed:|>= 1|KAPLOP from Squish vs crashmail from *.MSG, mixed"
  "bench_kaplop|peak memory of KAPLOP:|<= 1.25|KAPLOP peak memory, 100,000 vs 10,000 messages"
  "bench_tebrixp|TEBRIXP / TEBRIXP before the rework:|<= 1.3|TEBRIXP, 2,000,000 lines vs the code before the rework"
  "bench_tebrixp|ratio TEBRIXP/cat:|<= 3|TEBRIXP vs cat, 2,000,000 lines"
)

# The figure behind a label in a benchmark's output: the first ratio written "1.23x" after the
# label, else the number after "ratio ", else the first number after it. Empty when not found.
figure_of() {
  awk -v label="$2" '
    { i = index($0, label); if (i == 0) next
      rest = substr($0, i + length(label))
      if (match(rest, /[0-9]+(\.[0-9]+)?x/)) { print substr(rest, RSTART, RLENGTH - 1); exit }
      if (match(rest, /ratio [0-9]+(\.[0-9]+)?/)) {
        print substr(rest, RSTART + 6, RLENGTH - 6); exit }
      if (match(rest, /[0-9]+(\.[0-9]+)?/)) { print substr(rest, RSTART, RLENGTH); exit } }' "$1"
}

# The recorded figure of a benchmark and label in bench/before.txt, or "-".
before_of() {
  awk -F'|' -v b="$1" -v l="$2" '$1 == b && $2 == l { print $3; found = 1; exit }
    END { if (!found) print "-" }' "$src/bench/before.txt" 2>/dev/null || echo "-"
}

declare -A state
for b in "${benches[@]}"; do
  exe=$build/bench/$b
  out=$build/bench/$b.txt
  if [ ! -x "$exe" ]; then
    state[$b]="not built"
    continue
  fi
  echo "running $b ..." >&2
  mapfile -t argv <<< "${args[$b]:-}"
  [ -z "${argv[0]:-}" ] && argv=()
  if (cd "$build/bench" && "$exe" "${argv[@]}" > "$out" 2>&1); then
    state[$b]=ran
  else
    rc=$?
    state[$b]="exited with status $rc"
    echo "($b exited with $rc)" >> "$out"
  fi
done

status=0
printf '\n%-14s %-42s %8s %8s %-8s %s\n' benchmark figure now recorded goal ""
printf '%-14s %-42s %8s %8s %-8s %s\n' --------- ------ --- -------- ---- ""
for f in "${figures[@]}"; do
  IFS='|' read -r b label goal what <<< "$f"
  before=$(before_of "$b" "$label")
  now=""
  if [ "${state[$b]}" = ran ]; then now=$(figure_of "$build/bench/$b.txt" "$label"); fi
  if [ -z "$now" ]; then
    verdict="FAILED: ${state[$b]}"
    [ "${state[$b]}" = ran ] && verdict="FAILED: no figure printed"
    now="-"
    status=1
  elif awk -v v="$now" -v g="${goal#* }" -v op="${goal%% *}" \
      'BEGIN { exit !(op == ">=" ? v + 0 >= g + 0 : v + 0 <= g + 0) }'; then
    verdict="ok"
  else
    verdict="MISSED"
    [ "$status" -eq 0 ] && status=2
  fi
  printf '%-14s %-42s %8s %8s %-8s %s  (%s)\n' "$b" "${label%:}" "$now" "$before" "$goal" \
    "$verdict" "$what"
done
echo
echo "now: this build, against its floor or against commit $before_commit built and run in the same run;"
echo "recorded: the same figure of commit $before_commit, taken once (bench/before.txt); full output: $build/bench/*.txt"
exit "$status"

#!/usr/bin/env bash
# Runs one fuzz target for long, in parallel, and prints what it did:
#   tools/fuzz.sh TARGET [SECONDS]        (default 600 s; FUZZ_JOBS, default 4)
#   tools/fuzz.sh --list
# FUZZ_BUILD names another build directory (default build/fuzz).
# Builds the clang fuzz build in build/fuzz when needed. The corpus grows in
# build/fuzz/runs/TARGET (seeded from tests/fuzz/corpus/TARGET, which stays as
# it is); findings (crash-*, leak-*, timeout-*, oom-*) land in
# build/fuzz/findings/TARGET. Exit status 1 when there is a finding.
set -u
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD:-$top/build/fuzz}"
jobs="${FUZZ_JOBS:-4}"

if [ ! -f "$build/fuzz_targets.txt" ] || [ "${1-}" != "--list" ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DLUMETRA_FUZZ=ON \
              -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
    fi
    cmake --build "$build" -j "$jobs" >/dev/null || { echo "fuzz build failed" >&2; exit 1; }
fi
if [ "${1-}" = "--list" ] || [ $# -lt 1 ]; then
    cut -d' ' -f1 "$build/fuzz_targets.txt"
    [ $# -ge 1 ] && exit 0
    echo "usage: tools/fuzz.sh TARGET [SECONDS]" >&2
    exit 2
fi

target="$1" seconds="${2:-600}"
read -r _ corpus dict < <(grep "^$target " "$build/fuzz_targets.txt") \
    || { echo "unknown target: $target (tools/fuzz.sh --list)" >&2; exit 2; }
work="$build/runs/$target" findings="$build/findings/$target"
mkdir -p "$work" "$findings"
log="$build/runs/$target.log"
args=(-fork="$jobs" -max_total_time="$seconds" -artifact_prefix="$findings/" -print_final_stats=1)
[ -n "$dict" ] && args+=(-dict="$dict")

echo "=== $target: $jobs jobs, $seconds s; corpus $work; log $log"
start=$(date +%s)
"$build/tests/fuzz/$target" "${args[@]}" "$work" "$corpus" >"$log" 2>&1
status=$?
elapsed=$(( $(date +%s) - start ))
[ "$elapsed" -gt 0 ] || elapsed=1

# The last status line of fork mode: "#EXECS: cov: C ft: F corp: N exec/s E ...".
last="$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1)"
execs="$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")"
cov="$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")"
ft="$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")"
corp="$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")"
crashes="$(sed -nE 's|.*oom/timeout/crash: ([0-9/]+).*|\1|p' <<<"$last")"
echo "executions:  ${execs:-0}"
echo "time:        ${elapsed} s"
echo "exec/s:      $(( ${execs:-0} / elapsed ))"
echo "coverage:    cov ${cov:-?} (edges), ft ${ft:-?} (features), corpus ${corp:-?} inputs"
echo "oom/timeout/crash: ${crashes:-?}"
found=("$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-*)
any=0
for f in "${found[@]}"; do
    [ -e "$f" ] || continue
    any=1
    echo "finding: $f  (reproduce: $build/tests/fuzz/$target $f)"
done
[ $any -eq 0 ] && echo "findings:    none"
[ $any -eq 0 ] && [ $status -eq 0 ] || exit 1

#!/usr/bin/env bash
# How long the program takes to quit on SIGTERM with nothing to wait for
# (simulator mode, no unit attached, offscreen): from the signal to the end
# of the process, its working directory gone. Prints each round, then the
# median and min-max.
#
#   bench/quit_time.sh [--program PATH] [ROUNDS]   (default 15 rounds)
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program="$top/build/normal/software/frame/lumetra-upgrade"
if [ "${1-}" = "--program" ]; then
    program="$(realpath "$2")"
    shift 2
fi
rounds="${1:-15}"
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }
# Any build's stand-in sets up the state the program's own one reads.
sim="$top/build/normal/simulator/dfu-util_simulator.sh"

now_ms() { local t="${EPOCHREALTIME/[.,]/}"; echo $((10#$t / 1000)); }

base="${TMPDIR:-/tmp}"
times=()
for ((r = 1; r <= rounds; r++)); do
    work="$(mktemp -d "$base/quit_time.XXXXXX")"
    mkdir "$work/state" "$work/tmp"
    export DFU_UTIL_SIM_STATE="$work/state" TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen
    "$sim" --dfu-util-command setup_prepared_config no_unit >/dev/null
    "$program" -s 2>"$work/log" &
    pid=$!
    until grep -q "Starting sm_A" "$work/log" 2>/dev/null; do sleep 0.01; done
    sleep 1 # idle: listing every half second
    start="$(now_ms)"
    kill -TERM "$pid"
    wait "$pid" || true
    end="$(now_ms)"
    left="$(find "$work/tmp" -mindepth 1 -maxdepth 1 -name 'upgrade_*' | wc -l)"
    echo "round $r: $((end - start)) ms, working directories left: $left"
    times+=("$((end - start))")
    rm -rf "$work"
done
sorted="$(printf '%s\n' "${times[@]}" | sort -n)"
echo "quit after SIGTERM: median $(echo "$sorted" | sed -n "$(((rounds + 1) / 2))p") ms," \
     "min $(echo "$sorted" | head -n 1) ms, max $(echo "$sorted" | tail -n 1) ms ($rounds rounds)"

#!/usr/bin/env bash
# What one simulated dfu-util call costs: the tool's calls in fast mode (a
# listing, the OTP area, the information block, the read-back of the carried
# image, a write), each run ROUNDS times through SIMULATOR with a state
# directory of its own. Prints the median and min-max wall time per call in
# milliseconds, and the sum of the medians (one upgrade's calls).
#
#   bench/sim_calls.sh [SIMULATOR] [ROUNDS]   (default: build/normal's wrapper, 30 rounds)
#
# SIMULATOR may be any entry with the simulator's command line, e.g. an older
# build's wrapper. Its prepared configurations and carried image are its own.
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sim="${1:-$top/build/normal/simulator/dfu-util_simulator.sh}"
rounds="${2:-30}"
image="$top/software/resources/firmware.bin"
[ -x "$sim" ] || [ -f "$sim" ] || { echo "no simulator at $sim" >&2; exit 1; }
runner=()
[ -x "$sim" ] || runner=(bash)

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export DFU_UTIL_SIM_STATE="$work/state" DFU_UTIL_SIM_FIRMWARE="$image"
mkdir -m 700 "$DFU_UTIL_SIM_STATE"
: >"$DFU_UTIL_SIM_STATE/fast"
echo 0 >"$DFU_UTIL_SIM_STATE/return_ms"
size="$(stat -c %s "$image")"

now_us() { local t="${EPOCHREALTIME/[.,]/}"; echo $((10#$t)); }
call() { "${runner[@]}" "$sim" --dfu-util-command "$@" >/dev/null 2>&1 || :; }

declare -A times
names=(list otp info readback write)
for ((r = 0; r < rounds; r++)); do
    call setup_prepared_config older_revision
    for name in "${names[@]}"; do
        rm -f "$work/read.bin"
        t0="$(now_us)"
        case "$name" in
            list) call list -d 0483 -l ;;
            otp) call upload_OTP -d 0483 -a 2 -s 0x1FFF7800:512 -U "$work/read.bin" ;;
            info) call upload_FW -d 0483 -a 0 -s 0x08000000:2048 -U "$work/read.bin" ;;
            readback) call upload_FW -d 0483 -a 0 -s "0x08000000:$size" -U "$work/read.bin" ;;
            write) call download_FW -d 0483 -a 0 -s 0x08000000:leave -D "$image" ;;
        esac
        times[$name]+="$(( $(now_us) - t0 )) "
    done
done

total=0
for name in "${names[@]}"; do
    read -r median low high < <(tr ' ' '\n' <<<"${times[$name]}" | grep . | sort -n |
        awk '{ v[NR] = $1 } END { printf "%d %d %d\n", v[int((NR + 1) / 2)], v[1], v[NR] }')
    total=$((total + median))
    printf '%-9s %8.1f ms  (%.1f-%.1f)\n' "$name" "$(bc <<<"scale=1; $median / 1000")" \
        "$(bc <<<"scale=1; $low / 1000")" "$(bc <<<"scale=1; $high / 1000")"
done
printf '%-9s %8.1f ms\n' "sum" "$(bc <<<"scale=1; $total / 1000")"

#!/usr/bin/env bash
# Pictures of the window along one whole upgrade against the simulated unit:
# no unit (B1), a unit with an older revision (B2), during the write (B3) and
# after a good verification (B6). Written to the directory given (default .).
#
#   tools/upgrade_screenshots.sh [DIR]
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-.}")"
mkdir -p "$out"
build="${LUMETRA_BUILD_DIR:-$top/build/normal}"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target program_driver -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

state="$(mktemp -d)"
trap 'rm -rf "$state"' EXIT
export DFU_UTIL_SIM_STATE="$state"
script="$top/simulator/dfu-util_simulator.sh"
bash "$script" --dfu-util-command setup_prepared_config no_unit >/dev/null
touch "$state/fast"

# Plug the unit in once the empty window has been taken.
export LUMETRA_DRIVE="B1>grab:$out/B1_no_unit.png,config:older_revision;B2>grab:$out/B2_older_revision.png,click;B3>grab:400:$out/B3_writing.png;B6>grab:$out/B6_verified.png,key:Q"
QT_QPA_PLATFORM=offscreen "$build/tests/frame/program/program_driver" -s >/dev/null 2>&1
ls "$out"/B*.png

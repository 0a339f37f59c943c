#!/usr/bin/env bash
# Pictures of the window along whole upgrades against the simulated unit:
# no unit (B1), a unit with an older revision (B2), during the write (B3),
# the question when Q is pressed during the write (answered "no"), after a
# good verification (B6) and after a failed one (B7, with the log window);
# halfway through the erase, the write and the check's read-back (with
# phases the simulator stretches to a few seconds);
# then the same window at
# scale 1.5 (a 144 dpi screen) and at a device pixel ratio of 2
# (QT_SCALE_FACTOR=2); and the window with the platform's font instead of
# the carried one. Written to the directory given (default .).
#
#   tools/upgrade_screenshots.sh [DIR]
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-.}")"
mkdir -p "$out"
build="${LUMETRA_BUILD_DIR:-$top/build/normal}"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target program_driver lumetra_gui_preview -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

state="$(mktemp -d)"
trap 'rm -rf "$state"' EXIT
export DFU_UTIL_SIM_STATE="$state"
script="$top/simulator/dfu-util_simulator.sh"

# drive CONFIG SCRIPT [-l] [VAR=VALUE...]: one run of the program from CONFIG
# (-l: with the log window).
drive() {
    local config="$1" steps="$2" log=""
    shift 2
    if [ "${1:-}" = -l ]; then log=-l; shift; fi
    bash "$script" --dfu-util-command setup_prepared_config "$config" >/dev/null
    touch "$state/fast"
    # The offscreen screen reports 100 dpi: 96 is scale 1.
    env QT_FONT_DPI=96 "$@" LUMETRA_DRIVE="$steps" QT_QPA_PLATFORM=offscreen \
        "$build/tests/frame/program/program_driver" -s $log >/dev/null 2>&1
}

# Plug the unit in once the empty window has been taken.
drive no_unit "B1>grab:$out/B1_no_unit.png,config:older_revision;B2>grab:$out/B2_older_revision.png,click;B3>grab:400:$out/B3_writing.png,answer:no:$out/B3_quit_question.png,key:Q;B6>grab:$out/B6_verified.png,key:Q"
drive write_corrupts "B2>click;B7>grab:$out/B7_differs.png,grablog:$out/B7_log.png,key:Q" -l
# Each picture once its phase's bar is halfway.
echo 4000 >"$state/erase_ms"; echo 4000 >"$state/download_ms"; echo 4000 >"$state/readback_ms"
drive older_revision "B2>click;B3>awaitbar:Erasing:45,grab:$out/B3_mid_erase.png,awaitbar:Writing:45,grab:$out/B3_mid_write.png;B4>awaitbar:Reading:45,grab:$out/B4_mid_check.png;B6>key:Q"
rm -f "$state/erase_ms" "$state/download_ms" "$state/readback_ms"
for scale in 1.5 2; do
    if [ "$scale" = 2 ]; then set -- QT_SCALE_FACTOR=2; else set -- QT_FONT_DPI=144; fi
    drive older_revision "B2>grab:$out/scale${scale}_B2_older_revision.png,click;B3>answer:no:$out/scale${scale}_B3_quit_question.png,key:Q;B6>grab:$out/scale${scale}_B6_verified.png,key:Q" "$@"
    drive write_corrupts "B2>click;B7>grab:$out/scale${scale}_B7_differs.png,key:Q" "$@"
done
QT_FONT_DPI=96 QT_QPA_PLATFORM=offscreen "$build/software/gui/lumetra_gui_preview" --simulator \
    --fallback-font --grab "$out/fallback_font.png" >/dev/null 2>&1
ls "$out"/*.png

#!/usr/bin/env bash
# Pictures of the window along whole upgrades against the simulated unit:
# no unit (B1), a unit with an older revision (B2), during the write (B3),
# the question when Q is pressed during the write (answered "no"), after a
# good verification (B6) and after a failed one (B7, with the log window);
# a retry under way after a failed write; the wait for the unit's return
# (B5, and with the quit question; a second unit plugged in meanwhile); a
# unit that already holds the carried firmware (B6); the failure kept after the unit was
# unplugged; the screens that say what was found and what to do (another
# product, an unknown one, no product record, two units, another device in
# its boot loader, a read-back that cannot be stored, a failed self-test);
# the bar mid-erase, mid-write and mid-check; then the same window at
# scale 1.5 (a 144 dpi screen) and at a device pixel ratio of 2
# (QT_SCALE_FACTOR=2); and the window with the platform's font instead of
# the carried one. Started as the menu entry starts it: the start screen and
# the log window after a failed write (and the log window of a run without
# -l). On screens of 1024x600 and 1280x800 (Xvfb, the whole screen): the
# window at scale 1 and 2. Written to the directory given (default .).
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
trap 'rm -rf "$state" "$logs"' EXIT
export DFU_UTIL_SIM_STATE="$state"
# The log files of these runs go with them, and so do the units' locks.
logs="$(mktemp -d)"
export XDG_STATE_HOME="$logs" XDG_RUNTIME_DIR="$logs"
script="$build/simulator/dfu-util_simulator.sh"

# drive CONFIG SCRIPT [-l] [VAR=VALUE...]: one run of the program from CONFIG
# (-l: with the log window).
drive() {
    local config="$1" steps="$2" log=""
    shift 2
    if [ "${1:-}" = -l ]; then log=-l; shift; fi
    "$script" --dfu-util-command setup_prepared_config "$config" >/dev/null
    touch "$state/fast"
    # The offscreen screen reports 100 dpi: 96 is scale 1.
    env QT_FONT_DPI=96 "$@" LUMETRA_DRIVE="$steps" QT_QPA_PLATFORM=offscreen \
        "$build/tests/frame/program/program_driver" -s $log >/dev/null 2>&1
}

# Plug the unit in once the empty window has been taken.
drive no_unit "B1>grab:$out/B1_no_unit.png,config:older_revision;B2>grab:$out/B2_older_revision.png,click;B3>grab:400:$out/B3_writing.png,answer:no:$out/B3_quit_question.png,key:Q;B6>grab:$out/B6_verified.png,key:Q"
drive write_corrupts "B2>click;B7>grab:$out/B7_differs.png,grablog:$out/B7_log.png,key:Q" -l
# A retry: the second write says it is writing, not that the first failed.
drive write_fails "B2>click;B7>grab:$out/B7_write_failed.png,wait:1500,click;B3>grab:$out/B3_retry.png,key:Q;B7>key:Q"
# While the written unit restarts a second unit is plugged in: it is not
# offered, and the window says to disconnect it.
drive older_revision "B2>click;B5>config:older_revision_other_serial,await:Another unit,grab:$out/B5_second_unit.png,answer:yes,key:Q"
# A unit that already holds the carried firmware: checked, nothing written.
drive desired_revision "B6>grab:$out/B6_already_current.png,key:Q"
# The unit away between the write and the check.
drive older_revision "B2>click;B5>grab:200:$out/B5_waiting.png,answer:no:$out/B5_quit_question.png,key:Q;B6>key:Q"
# Unplugged (vanished) during the write: the failure stays on screen.
drive vanishes_during_write "B2>click;B1>grab:1500:$out/B1_failure_kept.png,wait:1700,key:Q"
drive other_product "B8>grab:$out/B8_other_product.png,key:Q"
drive unknown_product "B8>grab:$out/B8_unknown_product.png,key:Q"
drive blank_otp "B9>grab:$out/B9_blank_otp.png,key:Q"
drive two_units "B1>wait:1500,grab:$out/B1_two_units.png,key:Q"
drive other_stm32_l4 "B1>wait:1500,grab:$out/B1_another_device.png,key:Q"
drive readback_file_fails "B2>click;B7>grab:$out/B7_readback_not_stored.png,key:Q"
drive bad_version "B2>grab:$out/B2_self_test_failed.png,key:Q"
# The bar following the unit: slow timing from the simulator's state files.
echo 3000 >"$state/erase_ms"; echo 4000 >"$state/download_ms"; echo 3000 >"$state/readback_ms"
# Each picture once its phase's bar is about halfway, however long the steps before took.
drive older_revision "B2>click;B3>awaitbar:Erasing:45,grab:$out/B3_mid_erase.png,awaitbar:Writing:45,grab:$out/B3_mid_write.png;B4>awaitbar:Reading:45,grab:$out/B4_mid_check.png;B6>key:Q"
rm -f "$state/erase_ms" "$state/download_ms" "$state/readback_ms"
for scale in 1.5 2; do
    if [ "$scale" = 2 ]; then set -- QT_SCALE_FACTOR=2; else set -- QT_FONT_DPI=144; fi
    drive older_revision "B2>grab:$out/scale${scale}_B2_older_revision.png,click;B3>answer:no:$out/scale${scale}_B3_quit_question.png,key:Q;B6>grab:$out/scale${scale}_B6_verified.png,key:Q" "$@"
    drive write_corrupts "B2>click;B7>grab:$out/scale${scale}_B7_differs.png,key:Q" "$@"
done
# As the menu entry starts it (its Exec line), with the simulated unit.
read -r -a menu <<<"$(sed -n 's/^Exec=[^ ]*//p' "$top/data/com.lumetra.upgrade.desktop")"
menu_drive() {
    local config="$1" steps="$2"
    "$script" --dfu-util-command setup_prepared_config "$config" >/dev/null
    touch "$state/fast"
    env QT_FONT_DPI=96 LUMETRA_DRIVE="$steps" QT_QPA_PLATFORM=offscreen \
        "$build/tests/frame/program/program_driver" "${menu[@]}" -s >/dev/null 2>&1
}
menu_drive no_unit "B1>wait:800,grab:$out/menu_start_screen.png,key:Q"
menu_drive write_fails "B2>click;B7>grab:$out/menu_B7_write_failed.png,grablog:$out/menu_B7_log.png,key:Q"
drive write_fails "B2>click;B7>grablog:$out/B7_log_without_l.png,key:Q"
# The whole screen, where the window must fit.
on_screen() {   # SIZE CONFIG STEPS [VAR=VALUE...]
    local size="$1" config="$2" steps="$3"
    shift 3
    "$script" --dfu-util-command setup_prepared_config "$config" >/dev/null
    touch "$state/fast"
    env QT_FONT_DPI=96 "$@" LUMETRA_DRIVE="$steps" \
        bash "$top/tests/gui/on_screen.sh" "$size" "$build/tests/frame/program/program_driver" -s -l >/dev/null 2>&1
}
for size in 1024x600 1280x800; do
    for scale in 1 2; do
        on_screen "$size" older_revision \
            "B2>wait:300,grabscreen:$out/screen${size}_scale${scale}_B2.png,grab:$out/window${size}_scale${scale}_B2.png,click;B6>wait:300,grabscreen:$out/screen${size}_scale${scale}_B6.png,key:Q" \
            QT_SCALE_FACTOR=$scale
        on_screen "$size" write_fails \
            "B2>click;B7>wait:300,grabscreen:$out/screen${size}_scale${scale}_B7_write_failed.png,key:Q" \
            QT_SCALE_FACTOR=$scale
    done
done
QT_FONT_DPI=96 QT_QPA_PLATFORM=offscreen "$build/software/gui/lumetra_gui_preview" --simulator \
    --fallback-font --grab "$out/fallback_font.png" >/dev/null 2>&1
ls "$out"/*.png

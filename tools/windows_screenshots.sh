#!/usr/bin/env bash
# Pictures of the Windows build's window under Wine, drawn by Qt's windows
# platform plugin (GDI, the Vista style, Wine's fonts), at 96 and 144 dpi:
# the start screen (no unit), a unit with an older revision (B2), the write,
# Done, a failed write, and the Windows no-access text; the first and Done
# also as the whole Wine desktop, with the window's frame. Needs the build,
# the Wine prefix and the cache that scripts/windows.sh left, and Xvfb.
#
#   tools/windows_screenshots.sh [DIR] [BUILD_DIR]     (DIR default ., BUILD_DIR build/windows)
#
# Each picture is written as DIR/DPI/NAME.png.
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$(realpath -m "${1:-.}")"
build="$(realpath -m "${2:-$top/build/windows}")"
bin="$build/cmake/bin"
[ -x "$bin/program_driver.exe" ] || { echo "no $bin/program_driver.exe: run scripts/windows.sh first" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "needs Xvfb (Debian package xvfb)" >&2; exit 1; }
qt_prefix="$(sed -n 's/^LUMETRA_WIN_QT_PREFIX:PATH=//p' "$build/cmake/CMakeCache.txt")"
triple=x86_64-w64-mingw32
winpath() { echo "Z:${1//\//\\}"; }
export WINEPREFIX="$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEPATH="$(winpath "$qt_prefix/bin");$(winpath "$(dirname "$($triple-g++-posix -print-file-name=libstdc++-6.dll)")");$(winpath "$(dirname "$($triple-g++-posix -print-file-name=libwinpthread-1.dll)")")"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
state="$(mktemp -d)"
# The program takes no -platform argument, and Wine passes no QT_* variable:
# the prefix's user environment names the plugin (offscreen again at the end,
# for the tests).
set_platform() {
    wine reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /t REG_SZ /d "$1" /f >/dev/null 2>&1
}
trap 'set_platform offscreen; kill $xvfb 2>/dev/null; wineserver -k 2>/dev/null; rm -rf "$state"' EXIT
set_platform windows
export DISPLAY="$display"
sleep 1
export DFU_UTIL_SIM_STATE="$(winpath "$state")"
sim="$bin/simulator/dfu-util_simulator.exe"

# drive DIR CONFIG STEPS: one run of the window in simulator mode, inside a
# Wine desktop of its own (which draws the frame), with the windows plugin.
drive() {
    local dir="$1" config="$2" steps="$3"
    wine "$sim" --dfu-util-command setup_prepared_config "$config" >/dev/null 2>&1
    : >"$state/fast"
    (cd "$dir" && LUMETRA_DRIVE="$steps" timeout 180 wine explorer /desktop=pictures,1400x1000 \
        "$(winpath "$bin/program_driver.exe")" -s >/dev/null 2>&1) || true
}

for dpi in 96 144; do
    dir="$out/$dpi"
    mkdir -p "$dir"
    # The system dpi, as Windows' display settings set it (125 % is 120,
    # 150 % is 144); read by each program at its start.
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    wine reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' /v LogPixels \
        /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    drive "$dir" no_unit "B1>grab:1000:B1_start.png,wait:1500,grabscreen:B1_desktop.png,config:older_revision;B2>grab:500:B2_older_revision.png,wait:700,click;B3>grab:600:B3_writing.png;B6>grab:300:B6_done.png,wait:500,grabscreen:B6_desktop.png,key:Q"
    drive "$dir" write_fails "B2>click;B7>grab:300:B7_write_failed.png,wait:500,key:Q"
    drive "$dir" no_permission "B1>wait:2500,grab:B1_no_access.png,key:Q"
    echo "$dir: $(cd "$dir" && ls *.png | tr '\n' ' ')"
done
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
wine reg add 'HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts' /v LogPixels \
    /t REG_DWORD /d 96 /f >/dev/null 2>&1

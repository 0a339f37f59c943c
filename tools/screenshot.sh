#!/usr/bin/env bash
# Starts the main window under Xvfb and writes a PNG of it, so that anyone can
# see what the user sees.
#
#   tools/screenshot.sh [options] [-- arguments for the program]
#
#   -o FILE          the picture (default: screenshot.png in the current directory)
#   -b DIR           build directory (default: build/screenshot in the repository)
#   --real           build and show the whole program (lumetra-upgrade) instead
#                    of the window on its own (lumetra_gui_preview)
#   --program PATH   show this program instead (already built)
#
# Arguments after -- go to the program: for the preview --simulator,
# --revision TEXT, --enable, --progress TEXT; for the real program e.g. -s.
# Needs xvfb-run, xwininfo (x11-utils) and import (imagemagick).
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--inside" ]; then inside=1; shift; else inside=0; fi
out="$PWD/screenshot.png"
build="$top/build/screenshot"
target=lumetra_gui_preview
program=""
while [ $inside -eq 0 ] && [ $# -gt 0 ]; do
    case "$1" in
        -o) out="$(realpath -m "$2")"; shift 2 ;;
        -b) build="$(realpath -m "$2")"; shift 2 ;;
        --real) target=lumetra-upgrade; shift ;;
        --program) program="$(realpath "$2")"; shift 2 ;;
        --) shift; break ;;
        -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 64 ;;
    esac
done

# Runs inside the virtual display: start the program, wait for its window,
# take the picture of that window alone, end the program.
capture() {
    local out="$1" program="$2"; shift 2
    QT_QPA_PLATFORM=xcb "$program" "$@" >/dev/null 2>&1 &
    local pid=$! id="" tries=0
    while [ -z "$id" ] && [ $tries -lt 300 ]; do
        kill -0 "$pid" 2>/dev/null || { echo "the program ended before showing its window" >&2; return 1; }
        id="$(xwininfo -root -tree 2>/dev/null \
              | awk '/"Lumetra Firmware Upgrade Tool"/ && / 665x517\+/ { print $1; exit }')"
        [ -n "$id" ] || id="$(xwininfo -root -tree 2>/dev/null \
              | awk '/"Lumetra Firmware Upgrade Tool"/ { print $1; exit }')"
        [ -n "$id" ] || { sleep 0.1; tries=$((tries + 1)); }
    done
    [ -n "$id" ] || { kill "$pid"; echo "no window appeared" >&2; return 1; }
    sleep 1 # let it paint
    import -window "$id" "$out"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

if [ $inside -eq 1 ]; then
    capture "$@"
    exit
fi

for tool in xvfb-run xwininfo import; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install xvfb x11-utils imagemagick)" >&2; exit 1; }
done

if [ -z "$program" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target "$target" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
    program="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
    [ -n "$program" ] || { echo "built $target, but cannot find it in $build" >&2; exit 1; }
fi

xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$top/tools/screenshot.sh" --inside "$out" "$program" "$@"
echo "Wrote $out"

#!/usr/bin/env bash
# Runs a program on a virtual X screen of its own size (Xvfb, 96 dpi, no
# window manager), on the xcb platform:
#
#   on_screen.sh WIDTHxHEIGHT PROGRAM [ARGUMENTS...]
#
# Exits with the program's status, or 77 (skipped) with the reason where
# Xvfb is missing or cannot start.
set -u
size="$1"
shift
command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb (apt-get install xvfb)"; exit 77; }
work="$(mktemp -d)"
# -displayfd: Xvfb picks a free display itself, so that runs side by side
# never race for one.
Xvfb -displayfd 5 -screen 0 "${size}x24" -dpi 96 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
done
display="$(head -n 1 "$work/display" 2>/dev/null)"
[ -n "$display" ] || { echo "SKIP: Xvfb did not start: $(cat "$work/xvfb.log")"; exit 77; }
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"

#!/usr/bin/env bash
# The program as an accessibility client (AT-SPI, as a screen reader uses it)
# reads it: under Xvfb, with a session bus and the AT-SPI bus and registry of
# its own, accessibility_client.py drives a simulated upgrade by the keyboard
# and checks what the client sees on the way.
#
#   accessibility.sh PROGRAM SIMULATOR_SCRIPT
#
# Exits 77 (skipped) with the reason where the display or the buses cannot
# start.
set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
program="$1" simulator="$2"
skip() { echo "SKIP: $*"; exit 77; }

if [ "${1:-}" != "--inside" ]; then
    for tool in xvfb-run xprop dbus-launch /usr/libexec/at-spi-bus-launcher /usr/libexec/at-spi2-registryd; do
        command -v "$tool" >/dev/null || skip "missing $tool (apt-get install xvfb x11-utils dbus-x11 at-spi2-core)"
    done
    /usr/bin/python3 -c "import pyatspi" 2>/dev/null || skip "missing pyatspi (apt-get install python3-pyatspi)"
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -noreset" "$0" --inside "$program" "$simulator"
fi
shift
program="$1" simulator="$2"

work="$(mktemp -d)"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Buses and sockets of this run only.
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home"
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$HOME"
eval "$(dbus-launch --sh-syntax)" || skip "the session bus cannot start"
/usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 >"$work/launcher.log" 2>&1 &
pids+=($!)
address=""
for _ in $(seq 100); do
    address="$(dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress 2>/dev/null \
               | sed -n 's/^ *string "\(.*\)"$/\1/p')"
    [ -n "$address" ] && break
    sleep 0.1
done
[ -n "$address" ] || skip "the AT-SPI bus cannot start: $(cat "$work/launcher.log")"
/usr/libexec/at-spi2-registryd >"$work/registry.log" 2>&1 &
pids+=($!)
# Qt 5.15 asks the session bus for this address asynchronously and calls the
# registry before it has it; the root window's property gives it at once
# (Xvfb -noreset keeps the property when the last X client goes).
xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS "$address" || skip "cannot set AT_SPI_BUS on the display"

export DFU_UTIL_SIM_STATE="$work/state" TMPDIR="$work/tmp"
mkdir -p "$DFU_UTIL_SIM_STATE" "$TMPDIR"
"$simulator" --dfu-util-command setup_prepared_config older_revision >/dev/null || exit 1

/usr/bin/python3 "$here/accessibility_client.py" "$program" "$work/program.log"
status=$?
leftover="$(ls -A "$TMPDIR")"
[ -z "$leftover" ] || { echo "FAIL: left behind in TMPDIR: $leftover"; status=1; }
exit $status

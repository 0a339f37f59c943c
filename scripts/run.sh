#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts it. Without arguments it
# runs in simulator mode with the log window (Ctrl+L), the simulated unit
# carrying an older firmware revision, ready for a whole upgrade. Arguments are
# passed on to the tool: `scripts/run.sh -S` uses a real unit instead.
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
. scripts/deps.sh
lumetra_ensure_packages

jobs="$(nproc 2>/dev/null || echo 2)"
cmake -S . -B build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal --target lumetra-upgrade -j "$jobs" >/dev/null

real_device=no
for arg in "$@"; do
    case "$arg" in -S|--no-use-simulator) real_device=yes ;; esac
done
if [ "$real_device" = no ]; then
    # A fresh simulated unit with an older revision for every start.
    build/normal/simulator/dfu-util_simulator.sh --dfu-util-command setup_prepared_config older_revision
fi

program=build/normal/software/frame/lumetra-upgrade
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting the tool under Xvfb (a virtual display)."
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$program" -s -l "$@"
fi
exec "$program" -s -l "$@"

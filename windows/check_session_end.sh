#!/usr/bin/env bash
# The window under Wine (windows platform plugin, on Xvfb) refuses the end
# of the session during a write: Wine's `wineboot --end-session` asks every
# window (WM_QUERYENDSESSION) while the simulated unit is written, and the
# window answers no and says why; the write then goes on to "Done". Wine
# neither ends a program that agreed (without --force) nor shows a list of
# blocking programs, so only the answer is seen here, not its effect nor the
# reason registered with ShutdownBlockReasonCreate.
#
#   bash windows/check_session_end.sh BUILD_DIR     (WINEPREFIX and WINEPATH set)
set -uo pipefail
build="$1"
bin="$build/cmake/bin"
work="$build/check-session-end"
rm -rf "$work" && mkdir -p "$work/state"
winpath() { echo "Z:${1//\//\\}"; }
display=:$((200 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
set_platform() { wine reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /t REG_SZ /d "$1" /f >/dev/null 2>&1; }
trap 'set_platform offscreen; kill $xvfb 2>/dev/null' EXIT
sleep 1
export DISPLAY="$display" DFU_UTIL_SIM_STATE="$(winpath "$work/state")"
set_platform windows
# A write long enough to ask during it.
wine "$bin/simulator/dfu-util_simulator.exe" --dfu-util-command setup_prepared_config slow_write >/dev/null 2>&1
LUMETRA_DRIVE="B2>click;B6>key:Q" timeout 300 wine "$bin/program_driver.exe" -s >"$work/out.txt" 2>"$work/err.txt" &
driver=$!
for _ in $(seq 1 120); do
    grep -q '"download_FW"' "$work/err.txt" 2>/dev/null && break
    sleep 0.5
done
sleep 2
timeout 60 wine wineboot --end-session >/dev/null 2>&1
wait $driver
ended=$?
failures=0
if grep -q "Refusing the end of the session: a firmware write is under way" "$work/err.txt"; then
    echo "ok: the window refused the end of the session during the write"
else
    echo "FAIL: the window did not refuse the end of the session during the write"; failures=1
fi
if [ $ended -eq 0 ] && grep -q "Done. Disconnect USB cable." "$work/out.txt"; then
    echo "ok: the write went on to Done"
else
    echo "FAIL: the write did not end in Done (exit $ended)"; tail -n 5 "$work/err.txt"; failures=1
fi
exit $failures

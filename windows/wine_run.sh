#!/bin/sh
# Runs one Windows program of the build under Wine, for ctest.
#
# A Wine service that the program happens to start (the desktop, the device
# manager) inherits its standard output and error and outlives it: on
# ctest's pipe, ctest would wait for that service until the test's time-out,
# although the test has ended. The program writes into a file instead, which
# is passed on when it has ended (or when ctest ends this script).
out="$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")" || exit 125
pass_on() { cat "$out"; rm -f "$out"; }
wine "$@" >"$out" 2>&1 </dev/null &
program=$!
trap 'kill "$program" 2>/dev/null; pass_on; exit 124' TERM INT HUP
wait "$program"
rc=$?
pass_on
exit $rc

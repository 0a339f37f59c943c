#!/usr/bin/env bash
# A shell watching for a unit the way the program does with no unit attached:
# the carried dfu-util's listing every 500 ms, its output looked at.
#
#   listing_loop.sh DIR [LISTING ARGUMENTS]   (DIR holds dfu-util and libusb)
set -u
dir="$1"; shift
[ $# -gt 0 ] || set -- -d ,0483:df11 -l
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/never"
exec 3<>"$tmp/never"
export LD_LIBRARY_PATH="$dir"
# Output through a file and the read builtin, a wait that is no process: the
# loop costs one child per listing, nothing more.
while :; do
    "$dir/dfu-util" "$@" >"$tmp/listing" 2>/dev/null
    out=""
    read -rd '' out <"$tmp/listing" || :
    [[ $out == *"Found DFU"* ]] && echo "a unit is attached"
    read -rt 0.5 -u 3 || :
done

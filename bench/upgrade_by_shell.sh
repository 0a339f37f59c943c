#!/usr/bin/env bash
# What the program does from the click on "5. Click to start upgrade" to
# "Done", as a plain shell script: the same dfu-util command lines (the
# simulator's, as the program runs them with -s) and the same waits, no window.
# The benchmark compares the time each spends beyond its children and waits.
#
#   upgrade_by_shell.sh SIMULATOR IMAGE DIR
#
# DIR is empty and private to this run. Prints "start WALL CPU" and
# "done WALL CPU" (microseconds). SCAN_WAIT in the environment is the wait
# between two scans for the unit's return, in seconds (0.5, the window's;
# the command line's is 0.25).
set -u
sim="$1" image="$2" dir="$3"
scan_wait="${SCAN_WAIT:-0.5}"
size=$(stat -c %s "$image")
mkfifo "$dir/never"
exec 3<>"$dir/never"
# The program's waits are timed sleeps in its worker; this one costs no process.
pause() { read -rt "$1" -u 3 || :; }
# Wall clock and this shell's own CPU time (not its children's), both in us.
mark() {
    local ns rest
    read -r ns rest </proc/$$/schedstat
    echo "$1 ${EPOCHREALTIME//[.,]/} $((ns / 1000))"
}
# Output through a file and the read builtin: no process beyond the child.
unit_listed() {
    local out=""
    "$sim" --dfu-util-command list -d ,0483:df11 -l >"$dir/listing" 2>/dev/null
    read -rd '' out <"$dir/listing" || :
    # Every read and write then names the unit's path and serial, as the program does.
    [[ $out =~ Found\ DFU:\ \[0483:df11\].*path=\"([^\"]+)\".*serial=\"([0-9A-Za-z]+)\" ]] || return 1
    path="${BASH_REMATCH[1]}" serial="${BASH_REMATCH[2]}"
}
# The unit's record: its OTP area and its firmware's information block.
unit_read() {
    "$sim" --dfu-util-command upload_OTP -d ,0483:df11 -p "$path" -S "$serial" -a 2 -s 0x1FFF7800:512 \
        -U "$dir/otp.bin" >/dev/null 2>&1 || fail "OTP read"
    "$sim" --dfu-util-command upload_FW -d ,0483:df11 -p "$path" -S "$serial" -a 0 -s 0x08000000:2048 \
        -U "$dir/info.bin" >/dev/null 2>&1 || fail "information block read"
    rm -f "$dir/otp.bin" "$dir/info.bin"
}
fail() { echo "failed: $1" >&2; exit 1; }

mark "start"
# The program makes sure the unit it judged is still the one attached, and
# reads it again right before the write.
unit_listed || fail "no unit before the write"
unit_read
"$sim" --dfu-util-command download_FW -d ,0483:df11 -p "$path" -S "$serial" -a 0 -s 0x08000000:leave \
    -D "$image" >/dev/null 2>&1 || fail "write"
# The unit leaves its boot loader and comes back: a scan every scan wait.
while pause "$scan_wait"; ! unit_listed; do :; done
unit_read
# The check is asked for at once; the unit is listed once more before it.
unit_listed || fail "no unit before the read-back"
"$sim" --dfu-util-command upload_FW -d ,0483:df11 -p "$path" -S "$serial" -a 0 -s "0x08000000:$size" \
    -U "$dir/flash.bin" \
    >/dev/null 2>&1 || fail "read-back"
cmp -s "$image" "$dir/flash.bin" || fail "read-back differs"
mark "done"

#!/bin/sh
# Records what the real dfu-util prints for the tool's command lines against
# the emulated boot loader, one case per command line: standard output and
# standard error byte for byte (read through pipes, as the tool reads them),
# the exit code, the arguments and the arrival time of every chunk. Prints
# each file as base64 between "FIXTURE NAME.KIND" and "FIXTURE-END" lines;
# tools/make_dfu_fixtures.sh cuts them out of the console. Runs inside the guest.
set -u
vu="${VU_DIR:-/vu}"
fw="$vu/firmware.bin"
out=/tmp/fx
rm -rf "$out"
mkdir -p -m 777 "$out"
# dfu-util started by a full path, as the tool starts its extracted copy.
dfu=/tmp/upgrade_x/dfu-util
mkdir -p /tmp/upgrade_x
cp "$(command -v dfu-util)" "$dfu" || exit 1
failures=0

unit_pid=""
start_unit() {   # scenario
    : >/tmp/unit.log
    vunit_bootloader "$vu/scenarios/$1.conf" --firmware "$fw" >/tmp/unit.log 2>&1 &
    unit_pid=$!
    wait_events ready 1 || { echo "FAIL the unit of $1 did not attach"; exit 1; }
}
stop_unit() {
    kill "$unit_pid" 2>/dev/null
    wait "$unit_pid" 2>/dev/null
}
wait_events() {   # word, count: waits up to 20 s for that many lines
    i=0
    while [ "$(grep -c "^$1\$" /tmp/unit.log)" -lt "$2" ]; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "no '$1' x$2 from the unit:"; cat /tmp/unit.log; return 1; }
        sleep 0.1
    done
}

emit() {   # name.kind, file
    echo "FIXTURE $1"
    base64 "$2"
    echo "FIXTURE-END"
}
# One case: its name, the exit code it is made for, then dfu-util's arguments.
# A different exit code means the unit or the guest is not what the case
# assumes: the run fails and nothing is written on the host.
# With run_as set to a user name, dfu-util runs as that user.
run_as=""
run_case() {
    name="$1" expected="$2"; shift 2
    printf '%s\n' "$dfu" "$@" >"$out/$name.args"
    if [ -n "$run_as" ]; then
        su -s /bin/sh "$run_as" -c "vunit_capture $out/$name.stdout $out/$name.stderr $out/$name.chunks $dfu $*"
    else
        vunit_capture "$out/$name.stdout" "$out/$name.stderr" "$out/$name.chunks" "$dfu" "$@"
    fi
    rc=$?
    echo "$rc" >"$out/$name.exit"
    for kind in args stdout stderr exit chunks; do emit "$name.$kind" "$out/$name.$kind"; done
    if [ "$rc" -eq "$expected" ]; then
        echo "ok   $name: exit $rc"
    else
        echo "FAIL $name: exit $rc, made for $expected"
        failures=$((failures + 1))
    fi
}

sn=315A28A0B956
n="$(wc -c <"$fw" | tr -d ' ')"
{ cat "$fw"; cat "$fw"; } >/tmp/large.bin

# ---------------------------------------------------------------- a unit, instant flash
start_unit older_revision
run_case list_unit 0 -d ,0483:df11 -l
run_case otp_read 0 -d ,0483:df11 -S $sn -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin
run_case upload_existing_file 73 -d ,0483:df11 -S $sn -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin
run_case info_read 0 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:2048 -U /tmp/info.bin
run_case upload_outside 64 -d ,0483:df11 -S $sn -a 0 -s 0x0A000000:2048 -U /tmp/outside.bin
run_case download_outside 64 -d ,0483:df11 -S $sn -a 0 -s 0x0A000000:leave -D "$fw"
run_case download_too_large 64 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D /tmp/large.bin
run_case missing_alt 74 -d ,0483:df11 -S $sn -a 5 -s 0x08000000:2048 -U /tmp/alt5.bin
run_case download_missing_file 66 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D /tmp/missing.bin
run_case download_dfuse_file 64 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$vu/firmware.dfu"
run_case unknown_option 64 -d ,0483:df11 -S $sn -x -a 0 -s 0x08000000:2048 -U /tmp/x.bin
# A user without access to the USB device node.
grep -q '^nobody:' /etc/passwd || echo "nobody:x:65534:65534:nobody:/tmp:/bin/sh" >>/etc/passwd
run_as=nobody
run_case list_no_access 0 -d ,0483:df11 -l
run_case otp_read_no_access 74 -d ,0483:df11 -S $sn -a 2 -s 0x1FFF7800:512 -U /tmp/fx/none.bin
run_as=""
run_case download_instant 0 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
wait_events left 1 && wait_events ready 2 || failures=$((failures + 1))
stop_unit
rm -f /tmp/*.bin

# ---------------------------------------------------------------- no unit
run_case list_no_unit 0 -d ,0483:df11 -l
run_case upload_no_unit 74 -d ,0483:df11 -S $sn -a 2 -s 0x1FFF7800:512 -U /tmp/none.bin
: >/tmp/exists.bin
run_case upload_existing_file_no_unit 74 -d ,0483:df11 -S $sn -a 2 -s 0x1FFF7800:512 -U /tmp/exists.bin
run_case download_no_unit 74 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
run_case download_missing_file_no_unit 66 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D /tmp/missing.bin
rm -f /tmp/*.bin
{ cat "$fw"; cat "$fw"; } >/tmp/large.bin

# ---------------------------------------------------------------- the chip's typical times
start_unit typical_timing
run_case download_typical 0 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
wait_events left 1 && wait_events ready 2 || failures=$((failures + 1))
run_case readback_typical 0 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:$n -U /tmp/back.bin
cmp -s "$fw" /tmp/back.bin || { echo "FAIL the read-back differs from the image"; failures=$((failures + 1)); }
stop_unit
rm -f /tmp/back.bin

# Another dfu-util holds the unit (its interface claimed) while a write runs.
start_unit typical_timing
"$dfu" -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw" >/tmp/writer.txt 2>&1 &
writer=$!
sleep 2
run_case download_claimed 74 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
# The write itself is not a fixture; the emulation may lose one of its
# requests to the other program's, so its end is only shown.
wait $writer || { echo "note: the write beside download_claimed failed:"; tr '\r' '\n' </tmp/writer.txt | tail -n 4; cat /tmp/unit.log; }
stop_unit

# ---------------------------------------------------------------- failing units
start_unit write_fails
run_case download_write_fails 74 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
stop_unit
start_unit erase_fails
run_case download_erase_fails 74 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
stop_unit
start_unit vanishes_during_write
run_case download_vanishes 74 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
stop_unit
start_unit restarts_before_status
run_case download_leave_unanswered 74 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:leave -D "$fw"
wait_events left 1 && wait_events ready 2 || failures=$((failures + 1))
stop_unit
start_unit vanishes_during_readback
run_case readback_vanishes 74 -d ,0483:df11 -S $sn -a 0 -s 0x08000000:$n -U /tmp/back.bin
stop_unit
start_unit otp_read_fails
run_case otp_read_fails 74 -d ,0483:df11 -S $sn -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin
stop_unit
rm -f /tmp/*.bin

# ---------------------------------------------------------------- serials
start_unit serial_unknown
run_case list_serial_unknown 0 -d ,0483:df11 -l
stop_unit
start_unit text_serial
run_case list_text_serial 0 -d ,0483:df11 -l
run_case otp_read_text_serial 0 -d ,0483:df11 -S STM32FxSTM32 -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin
stop_unit
rm -f /tmp/*.bin

# ---------------------------------------------------------------- another maker's board beside the unit
if sh "$vu/other_dfu.sh" start; then
    start_unit older_revision
    run_case list_other_board 0 -l
    run_case list_other_board_filtered 0 -d ,0483:df11 -l
    run_case upload_two_devices 74 -d 0483 -a 0 -s 0x08000000:2048 -U /tmp/two.bin
    stop_unit
    sh "$vu/other_dfu.sh" stop
else
    echo "FAIL another maker's DFU board does not attach"
    failures=$((failures + 1))
fi

echo "$failures failed cases"
[ $failures -eq 0 ]

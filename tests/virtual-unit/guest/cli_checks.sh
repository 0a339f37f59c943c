#!/bin/sh
# Plain dfu-util command lines against the emulated boot loader, in the form
# the tool uses them (the DFU-mode identity and the unit's serial): listing,
# reads of the OTP area and the flash, a download with leave, the unit's return
# and a byte-exact read-back; how dfu-util treats a serial that does not match
# and one it cannot read. Runs inside the guest.
set -u
vu="${VU_DIR:-/vu}"
fw="$vu/firmware.bin"
failures=0
check() {   # description, then a command that must succeed
    d="$1"; shift
    if "$@"; then echo "ok   $d"; else echo "FAIL $d"; failures=$((failures + 1)); fi
}
unit_pid=""
start_unit() {   # scenario
    : >/tmp/unit.log
    vunit_bootloader "$vu/scenarios/$1.conf" --firmware "$fw" >/tmp/unit.log 2>&1 &
    unit_pid=$!
    wait_events ready 1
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
size() { wc -c <"$1" | tr -d ' '; }
byte_at() { dd if="$1" bs=1 skip="$2" count="${3:-1}" 2>/dev/null | od -An -tx1 | tr -d ' \n'; }

sn=315A28A0B956
unit="-d ,0483:df11 -S $sn"
start_unit older_revision
dfu-util -d ,0483:df11 -l >/tmp/list.txt 2>&1; rc=$?
cat /tmp/list.txt
check "listing exits 0" [ $rc -eq 0 ]
check "four alternate settings listed" [ "$(grep -c '^Found DFU: \[0483:df11\] ver=2200, devnum=[0-9]*, cfg=1, intf=0, path="[0-9-]*", alt=[0-3], name="@.*", serial="315A28A0B956"$' /tmp/list.txt)" -eq 4 ]
check "alternate names as the chip's" grep -q 'alt=2, name="@OTP Memory /0x1FFF7800/01\*512 e,01\*016 e"' /tmp/list.txt

dfu-util $unit -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin >/tmp/otp.txt 2>&1; rc=$?
check "OTP read exits 0" [ $rc -eq 0 ]
check "OTP read gives 512 bytes" [ "$(size /tmp/otp.bin)" = 512 ]
check "OTP record names product 4" [ "$(byte_at /tmp/otp.bin 0 8)" = 1147230104ffffff ]
dfu-util $unit -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin >/dev/null 2>&1; rc=$?
check "an existing file is refused with 73 (got $rc)" [ $rc -eq 73 ]

# dfu-util refuses a unit whose serial differs, also only in case, and the
# listing shows only what the options select.
for other in 3267349C3131 315a28a0b956; do
    dfu-util -d ,0483:df11 -S $other -a 2 -s 0x1FFF7800:512 -U /tmp/other.bin >/dev/null 2>/tmp/err.txt; rc=$?
    check "serial $other is refused with 74 (got $rc)" [ $rc -eq 74 ]
    check "serial $other: no device available" grep -qx 'dfu-util: No DFU capable USB device available' /tmp/err.txt
    check "serial $other: nothing read" [ ! -e /tmp/other.bin ]
    check "serial $other: not listed" sh -c "! dfu-util -d ,0483:df11 -S $other -l 2>/dev/null | grep -q '^Found'"
done
check "the unit's serial lists its four settings" sh -c "dfu-util $unit -l 2>/dev/null | grep -c '^Found DFU: \[0483:df11\]' | grep -qx 4"
dfu-util -d ,0483:dead -a 2 -s 0x1FFF7800:512 -U /tmp/other.bin >/dev/null 2>&1; rc=$?
check "another DFU-mode product is refused with 74 (got $rc)" [ $rc -eq 74 ]
dfu-util -d ,0483:df11 -S 3267349C3131 -a 0 -s 0x08000000:leave -D "$fw" >/dev/null 2>&1; rc=$?
check "a write to another serial is refused with 74 (got $rc)" [ $rc -eq 74 ]
check "and the unit stays in its boot loader" [ "$(grep -c '^left$' /tmp/unit.log)" -eq 0 ]

dfu-util $unit -a 0 -s 0x08000000:2048 -U /tmp/info.bin >/dev/null 2>&1; rc=$?
check "flash read exits 0" [ $rc -eq 0 ]
check "flash read gives 2048 bytes" [ "$(size /tmp/info.bin)" = 2048 ]
check "block at 428 with revision C2" [ "$(byte_at /tmp/info.bin 428 4)$(byte_at /tmp/info.bin 468 3)" = 12472301433200 ]

t0=$(cut -d' ' -f1 /proc/uptime)
dfu-util $unit -a 0 -s 0x08000000:leave -D "$fw" >/tmp/dn.txt 2>&1; rc=$?
t1=$(cut -d' ' -f1 /proc/uptime)
tail -n 6 /tmp/dn.txt | tr '\r' '\n' | tail -n 6
echo "download of $(size "$fw") bytes: $(awk "BEGIN{print $t1 - $t0}") s"
check "download exits 0 (got $rc)" [ $rc -eq 0 ]
check "download reports success" grep -q '^File downloaded successfully' /tmp/dn.txt
check "download ends in dfuMANIFEST" grep -q '^Transitioning to dfuMANIFEST state' /tmp/dn.txt
check "the unit leaves the bus" wait_events left 1
check "listing without the unit shows none" sh -c '! dfu-util -d ,0483:df11 -l 2>/dev/null | grep -q "^Found DFU"'
check "the unit comes back" wait_events ready 2
n="$(size "$fw")"
t0=$(cut -d' ' -f1 /proc/uptime)
dfu-util $unit -a 0 -s 0x08000000:$n -U /tmp/back.bin >/dev/null 2>&1; rc=$?
t1=$(cut -d' ' -f1 /proc/uptime)
echo "read-back of $n bytes: $(awk "BEGIN{print $t1 - $t0}") s"
check "read-back exits 0" [ $rc -eq 0 ]
check "read-back equals the image" cmp "$fw" /tmp/back.bin
stop_unit
rm -f /tmp/*.bin

start_unit write_corrupts
dfu-util $unit -a 0 -s 0x08000000:leave -D "$fw" >/dev/null 2>&1; rc=$?
check "corrupting write still exits 0 (got $rc)" [ $rc -eq 0 ]
check "the unit comes back after the corrupting write" wait_events ready 2
dfu-util $unit -a 0 -s 0x08000000:$n -U /tmp/back.bin >/dev/null 2>&1
check "read-back differs at byte 394000 only" [ "$(cmp -l "$fw" /tmp/back.bin | wc -l)" -eq 1 ]
stop_unit
rm -f /tmp/*.bin

# A serial that cannot be read lists as the placeholder UNKNOWN, and dfu-util
# compares -S with that placeholder: "-S UNKNOWN" selects any unit whose serial
# is unreadable, and no -S at all selects any unit. Neither names one unit,
# which is why the tool does not read or write such a unit.
start_unit serial_unknown
check "an unreadable serial lists as UNKNOWN" sh -c 'dfu-util -d ,0483:df11 -l 2>/dev/null | grep -c "serial=\"UNKNOWN\"$" | grep -qx 4'
dfu-util -d ,0483:df11 -S UNKNOWN -a 2 -s 0x1FFF7800:512 -U /tmp/unknown.bin >/dev/null 2>&1; rc=$?
check "-S UNKNOWN selects the unit with the unreadable serial (got $rc)" [ $rc -eq 0 ] && [ "$(size /tmp/unknown.bin)" = 512 ]
rm -f /tmp/unknown.bin
dfu-util -d ,0483:df11 -S $sn -a 2 -s 0x1FFF7800:512 -U /tmp/unknown.bin >/dev/null 2>&1; rc=$?
check "a real serial does not select it (got $rc)" [ $rc -eq 74 ]
stop_unit

# Another maker's board in DFU mode on the second controller. "-d 0483" names a
# run-time vendor and leaves DFU mode open to it: the firmware-block read and
# the write find two devices, and with the unit gone the write goes to the
# other board. "-d ,0483:df11" with the unit's serial finds the unit alone.
if sh "$vu/other_dfu.sh" start; then
    start_unit older_revision
    check "the other board is listed without a filter" sh -c 'dfu-util -l 2>/dev/null | grep -q "^Found DFU: \[1209:2444\]"'
    check "the identity filter lists the unit alone" sh -c "[ \"\$(dfu-util -d ,0483:df11 -l 2>/dev/null | grep '^Found' | grep -vc '^Found DFU: \[0483:df11\]')\" = 0 ]"
    dfu-util -d 0483 -a 0 -s 0x08000000:2048 -U /tmp/two.bin >/dev/null 2>/tmp/err.txt; rc=$?
    check "-d 0483: the block read finds two devices (got $rc)" [ $rc -eq 74 ]
    check "-d 0483: 'More than one DFU capable USB device found!'" grep -q '^dfu-util: More than one DFU capable USB device found!' /tmp/err.txt
    rm -f /tmp/two.bin
    dfu-util $unit -a 0 -s 0x08000000:2048 -U /tmp/one.bin >/dev/null 2>&1; rc=$?
    check "identity and serial: the block read reaches the unit (got $rc)" [ $rc -eq 0 ] && [ "$(size /tmp/one.bin)" = 2048 ]
    rm -f /tmp/one.bin
    stop_unit
    dfu-util $unit -a 0 -s 0x08000000:leave -D "$fw" >/dev/null 2>/tmp/err.txt; rc=$?
    check "unit gone: identity and serial find no device (got $rc)" [ $rc -eq 74 ] && grep -qx 'dfu-util: No DFU capable USB device available' /tmp/err.txt
    dfu-util -d 0483 -a 0 -s 0x08000000:leave -D "$fw" >/dev/null 2>/tmp/err.txt
    check "unit gone: -d 0483 sends the write to the other board" sh -c '! grep -q "No DFU capable" /tmp/err.txt && grep -q "get_status" /tmp/err.txt'
    sh "$vu/other_dfu.sh" stop
else
    check "another maker's DFU board attaches" false
fi

echo "$failures failed checks"
[ $failures -eq 0 ]

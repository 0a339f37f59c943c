#!/bin/sh
# Plain dfu-util command lines against the emulated boot loader: listing, reads
# of the OTP area and the flash, a download with leave, the unit's return and a
# byte-exact read-back. Runs inside the guest.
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

start_unit older_revision
dfu-util -d 0483 -l >/tmp/list.txt 2>&1; rc=$?
cat /tmp/list.txt
check "listing exits 0" [ $rc -eq 0 ]
check "four alternate settings listed" [ "$(grep -c '^Found DFU: \[0483:df11\] ver=2200, devnum=[0-9]*, cfg=1, intf=0, path="[0-9-]*", alt=[0-3], name="@.*", serial="315A28A0B956"$' /tmp/list.txt)" -eq 4 ]
check "alternate names as the chip's" grep -q 'alt=2, name="@OTP Memory /0x1FFF7800/01\*512 e,01\*016 e"' /tmp/list.txt

dfu-util -d 0483 -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin >/tmp/otp.txt 2>&1; rc=$?
check "OTP read exits 0" [ $rc -eq 0 ]
check "OTP read gives 512 bytes" [ "$(size /tmp/otp.bin)" = 512 ]
check "OTP record names product 4" [ "$(byte_at /tmp/otp.bin 0 8)" = 1147230104ffffff ]
dfu-util -d 0483 -a 2 -s 0x1FFF7800:512 -U /tmp/otp.bin >/dev/null 2>&1; rc=$?
check "an existing file is refused with 73 (got $rc)" [ $rc -eq 73 ]

dfu-util -d 0483 -a 0 -s 0x08000000:2048 -U /tmp/info.bin >/dev/null 2>&1; rc=$?
check "flash read exits 0" [ $rc -eq 0 ]
check "flash read gives 2048 bytes" [ "$(size /tmp/info.bin)" = 2048 ]
check "block at 428 with revision C2" [ "$(byte_at /tmp/info.bin 428 4)$(byte_at /tmp/info.bin 468 3)" = 12472301433200 ]

t0=$(cut -d' ' -f1 /proc/uptime)
dfu-util -d 0483 -a 0 -s 0x08000000:leave -D "$fw" >/tmp/dn.txt 2>&1; rc=$?
t1=$(cut -d' ' -f1 /proc/uptime)
tail -n 6 /tmp/dn.txt | tr '\r' '\n' | tail -n 6
echo "download of $(size "$fw") bytes: $(awk "BEGIN{print $t1 - $t0}") s"
check "download exits 0 (got $rc)" [ $rc -eq 0 ]
check "download reports success" grep -q '^File downloaded successfully' /tmp/dn.txt
check "download ends in dfuMANIFEST" grep -q '^Transitioning to dfuMANIFEST state' /tmp/dn.txt
check "the unit leaves the bus" wait_events left 1
check "listing without the unit shows none" sh -c '! dfu-util -d 0483 -l 2>/dev/null | grep -q "^Found DFU"'
check "the unit comes back" wait_events ready 2
n="$(size "$fw")"
t0=$(cut -d' ' -f1 /proc/uptime)
dfu-util -d 0483 -a 0 -s 0x08000000:$n -U /tmp/back.bin >/dev/null 2>&1; rc=$?
t1=$(cut -d' ' -f1 /proc/uptime)
echo "read-back of $n bytes: $(awk "BEGIN{print $t1 - $t0}") s"
check "read-back exits 0" [ $rc -eq 0 ]
check "read-back equals the image" cmp "$fw" /tmp/back.bin
stop_unit
rm -f /tmp/*.bin

start_unit write_corrupts
dfu-util -d 0483 -a 0 -s 0x08000000:leave -D "$fw" >/dev/null 2>&1; rc=$?
check "corrupting write still exits 0 (got $rc)" [ $rc -eq 0 ]
check "the unit comes back after the corrupting write" wait_events ready 2
dfu-util -d 0483 -a 0 -s 0x08000000:$n -U /tmp/back.bin >/dev/null 2>&1
check "read-back differs at byte 394000 only" [ "$(cmp -l "$fw" /tmp/back.bin | wc -l)" -eq 1 ]
stop_unit
rm -f /tmp/*.bin

start_unit serial_unknown
check "an unreadable serial lists as UNKNOWN" sh -c 'dfu-util -d 0483 -l 2>/dev/null | grep -c "serial=\"UNKNOWN\"$" | grep -qx 4'
stop_unit

echo "$failures failed checks"
[ $failures -eq 0 ]

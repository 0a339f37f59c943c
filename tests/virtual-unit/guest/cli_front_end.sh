#!/bin/sh
# lumetra-upgrade-cli with the real dfu-util against the emulated unit, beside
# another maker's DFU board: list, an upgrade by --port with --json, and a
# second run that finds the unit current. Runs inside the guest.
set -u
vu="${VU_DIR:-/vu}"
cli="$vu/bin/lumetra-upgrade-cli"
fw="$vu/firmware.bin"
failures=0
check() {   # description, then a command that must succeed
    d="$1"; shift
    if "$@"; then echo "ok   $d"; else echo "FAIL $d"; failures=$((failures + 1)); fi
}
unit_pid=""
start_unit() {   # scenario
    : >/tmp/unit.log
    "$vu/bin/vunit_bootloader" "$vu/scenarios/$1.conf" --firmware "$fw" >/tmp/unit.log 2>&1 &
    unit_pid=$!
    wait_events ready 1
}
wait_events() {   # word, count: waits up to 20 s for that many lines
    i=0
    while [ "$(grep -c "^$1\$" /tmp/unit.log)" -lt "$2" ]; do
        i=$((i + 1)); [ $i -gt 200 ] && { echo "no '$1' x$2 from the unit:"; cat /tmp/unit.log; return 1; }
        sleep 0.1
    done
}

TMPDIR="$(mktemp -d)"
export TMPDIR
board=0
sh "$vu/other_dfu.sh" start && board=1
start_unit older_revision

"$cli" list --json >/tmp/cli_list.json 2>/tmp/cli_list.txt; rc=$?
cat /tmp/cli_list.txt
check "list exits 0 (got $rc)" [ $rc -eq 0 ]
check "list: the unit, upgrade possible" \
    grep -q '"product":"Vanta-7","revision":"C2","serial":"315A28A0B956","usb_id":"0483:df11","verdict":"upgrade_possible"' /tmp/cli_list.json
if [ $board -eq 1 ]; then
    check "list: the other maker's board as such" \
        grep -q '"serial":"0001","usb_id":"1209:2444","verdict":"other_device"' /tmp/cli_list.json
fi
path="$(sed -n 's/.*"path":"\([^"]*\)".*"serial":"315A28A0B956".*/\1/p' /tmp/cli_list.json | head -n 1)"
check "list: the unit's path ($path)" [ -n "$path" ]

"$cli" upgrade --port "$path" --json --verbose >/tmp/cli_up.json 2>/tmp/cli_up.txt; rc=$?
grep -v '^Start \|^Exit with' /tmp/cli_up.txt | tail -n 8
check "upgrade --port exits 0 (got $rc)" [ $rc -eq 0 ]
check "upgrade: verified" grep -q '"result":"verified","revision_after":"C3","revision_before":"C2","serial":"315A28A0B956"' /tmp/cli_up.json
check "upgrade: the unit left and came back" wait_events ready 2
check "upgrade: every listing names the path" \
    sh -c "! grep '^Start .*\"-l\"' /tmp/cli_up.txt | grep -v '\"-p\", \"$path\"' | grep -q ."
check "upgrade: the write names the path" grep -q "^Start .*\"-p\", \"$path\".*\"-D\"" /tmp/cli_up.txt

"$cli" upgrade --json >/tmp/cli_again.json 2>/tmp/cli_again.txt; rc=$?
tail -n 1 /tmp/cli_again.txt
check "again: already current, exit 2 (got $rc)" [ $rc -eq 2 ]
check "again: nothing written" [ "$(grep -c '^ready$' /tmp/unit.log)" -eq 2 ]
check "the working directories are gone" [ -z "$(ls -A "$TMPDIR")" ]

kill "$unit_pid" 2>/dev/null
wait "$unit_pid" 2>/dev/null
[ $board -eq 1 ] && sh "$vu/other_dfu.sh" stop
echo "cli_front_end: $failures failed"
[ $failures -eq 0 ]

#!/usr/bin/env bash
# What the simulator script shows only on the shell: exact listing lines,
# messages on standard error, refused configurations and the state directory.
#   script_test.sh PATH/dfu-util_simulator.sh
set -u
sim="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
    printf 'FAIL: %s\n' "$1" >&2
    failures=$((failures + 1))
}

# expect_code WHAT EXPECTED ACTUAL
expect_code() {
    [ "$3" = "$2" ] || fail "$1: exit code $3, expected $2"
}

run() {
    "$sim" --dfu-util-command "$@" >"$tmp/out" 2>"$tmp/err"
}

export DFU_UTIL_SIM_STATE="$tmp/state"
unset DFU_UTIL_SIM_FIRMWARE
export DFU_UTIL_SIM_FAST=1

# The listing of the default unit, character for character, alt 3 first.
run list -d ,0483:df11 -l
expect_code "list" 0 $?
cat >"$tmp/expected" <<'LIST'
Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=3, name="@Device Feature/0xFFFF0000/01*004 e", serial="315A28A0B956"
Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=2, name="@OTP Memory /0x1FFF7800/01*512 e,01*016 e", serial="315A28A0B956"
Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=1, name="@Option Bytes  /0x1FFFC000/01*016 e", serial="315A28A0B956"
Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=0, name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", serial="315A28A0B956"
LIST
tail -n +8 "$tmp/out" | cmp -s - "$tmp/expected" || fail "listing lines differ"
[ "$(head -c 262 "$tmp/out" | head -n 1)" = "dfu-util 0.11" ] || fail "listing without banner"

# An existing upload file is refused and left alone.
printf 'keep' >"$tmp/present.bin"
run upload_OTP -d ,0483:df11 -S 315A28A0B956 -a 2 -s 0x1FFF7800:512 -U "$tmp/present.bin"
expect_code "existing file" 73 $?
grep -q ': File exists$' "$tmp/err" || fail "existing file: no 'File exists' on stderr"
[ "$(cat "$tmp/present.bin")" = keep ] || fail "existing file was changed"

# A raw image gets dfu-util's two suffix warnings.
head -c 4096 /dev/zero >"$tmp/image.bin"
run download_FW -d ,0483:df11 -S 315A28A0B956 -a 0 -s 0x08000000:leave -D "$tmp/image.bin"
expect_code "download" 0 $?
printf 'dfu-util: Warning: Invalid DFU suffix signature\ndfu-util: A valid DFU suffix will be required in a future dfu-util release\n' |
    cmp -s - "$tmp/err" || fail "download: suffix warnings differ"

# No unit: uploads fail like dfu-util's.
run setup_prepared_config no_unit
expect_code "no_unit" 0 $?
run upload_FW -d ,0483:df11 -S 315A28A0B956 -a 0 -s 0x08000000:2048 -U "$tmp/none.bin"
expect_code "upload without unit" 74 $?
[ "$(cat "$tmp/err")" = "dfu-util: No DFU capable USB device available" ] ||
    fail "upload without unit: stderr differs"

# Refused configurations exit 2 with a message and leave the state alone.
cp "$DFU_UTIL_SIM_STATE/state" "$tmp/state.before"
for name in no_such_unit ../configs/no_unit 'no_unit;true' ''; do
    run setup_prepared_config "$name"
    expect_code "config '$name'" 2 $?
    [ -s "$tmp/err" ] || fail "config '$name': no message on stderr"
done
DFU_UTIL_SIM_FIRMWARE="$tmp/missing.bin" run setup_prepared_config desired_revision
expect_code "desired_revision without image" 2 $?
cmp -s "$tmp/state.before" "$DFU_UTIL_SIM_STATE/state" || fail "a refused configuration changed the state"

# desired_revision finds the carried image beside the script by default.
carried="$(dirname "$sim")/../software/resources/firmware.bin"
if [ -f "$carried" ]; then
    run setup_prepared_config desired_revision
    expect_code "desired_revision" 0 $?
    n="$(stat -c %s "$carried")"
    run upload_FW -d ,0483:df11 -S 315A28A0B956 -a 0 -s "0x08000000:$n" -U "$tmp/back.bin"
    expect_code "read-back" 0 $?
    cmp -s "$carried" "$tmp/back.bin" || fail "desired_revision: flash differs from the carried image"
fi

# Without DFU_UTIL_SIM_STATE: the runtime directory, else the temporary one.
unset DFU_UTIL_SIM_STATE
mkdir -m 700 "$tmp/runtime" "$tmp/tmpdir"
XDG_RUNTIME_DIR="$tmp/runtime" run list -d ,0483:df11 -l
expect_code "runtime state" 0 $?
[ -f "$tmp/runtime/dfu-util-simulator/state" ] || fail "no state under XDG_RUNTIME_DIR"
XDG_RUNTIME_DIR="" TMPDIR="$tmp/tmpdir" run list -d ,0483:df11 -l
expect_code "tmp state" 0 $?
[ -f "$tmp/tmpdir/dfu-util-simulator-$(id -u)/state" ] || fail "no state under TMPDIR"

# A state directory that is a link (someone else's) is refused.
ln -s "$tmp/runtime/dfu-util-simulator" "$tmp/link"
DFU_UTIL_SIM_STATE="$tmp/link" run list -d ,0483:df11 -l
expect_code "linked state directory" 2 $?

if [ "$failures" -ne 0 ]; then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
fi
echo "all checks passed"

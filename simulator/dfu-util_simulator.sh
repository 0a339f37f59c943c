#!/usr/bin/env bash
# Plays dfu-util 0.11 and up to two Vanta-7 units (or other STM32 boards) in
# their DFU boot loaders, so that the upgrade tool (and its tests) can run
# without hardware. See README.md beside this script for the command line,
# the state directory, the timing and the configurations.
#
#   dfu-util_simulator.sh --dfu-util-command NAME [--fast-progress] [dfu-util options]
#
# NAME is one of list, version, upload_OTP, upload_FW, download_FW,
# setup_prepared_config (followed by a configuration name) and show_state.
# For the dfu-util commands the options decide what happens, as they do for
# dfu-util; the name is kept for the tool's command table.

set -u
umask 077

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
configs_dir="$script_dir/configs"
me="dfu-util_simulator.sh"
# getopt names the program by the path it was started by.
prog="$0"

DEFAULT_SERIAL="315A28A0B956"
SECOND_SERIAL="3267349C3131"
# Another maker's board in DFU mode, on the second bus.
OTHER_VENDOR="1209"
OTHER_PRODUCT="2444"
OTHER_SERIAL="0001"
# Where the unit keeps its firmware information block, and its revision field.
BLOCK_AT=428
REVISION_AT=$((428 + 40))

# Exit codes of dfu-util (sysexits.h).
EX_USAGE=64
EX_NOINPUT=66
EX_SOFTWARE=70
EX_CANTCREAT=73
EX_IOERR=74

usage_error() {
    printf '%s: %s\n' "$me" "$1" >&2
    exit 2
}

# ---------------------------------------------------------------- time

# Sets NOW_US to the wall clock in microseconds (no subshell: called per block).
now_us() {
    local t="${EPOCHREALTIME/[.,]/}"
    NOW_US=$((10#$t))
}

sleep_fd=""
# Sleeps for the given microseconds without starting a process; a signal
# with a trap ends the wait at once.
sleep_us() {
    local us="$1" spec
    [ "$us" -gt 0 ] || return 0
    printf -v spec '%d.%06d' $((us / 1000000)) $((us % 1000000))
    if [ -z "$sleep_fd" ]; then
        exec {sleep_fd}<> <(:) || sleep_fd=none
    fi
    if [ "$sleep_fd" = none ]; then
        sleep "$spec"
    else
        read -r -t "$spec" -u "$sleep_fd" _
    fi
    return 0
}

# Sleeps until the wall clock reaches the given microseconds.
sleep_until() {
    now_us
    sleep_us $(($1 - NOW_US))
}

# Sleeps for the given milliseconds, or for at most 30 ms in fast mode.
sim_sleep() {
    local ms="$1"
    if [ "$fast" = 1 ] && [ "$ms" -gt 30 ]; then
        ms=30
    fi
    sleep_us $((ms * 1000))
}

# ---------------------------------------------------------------- state directory

state_dir_default() {
    local uid
    uid="$(id -u)"
    if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -w "$XDG_RUNTIME_DIR" ]; then
        printf '%s/dfu-util-simulator' "$XDG_RUNTIME_DIR"
    else
        printf '%s/dfu-util-simulator-%s' "${TMPDIR:-/tmp}" "$uid"
    fi
}

open_state_dir() {
    state_dir="${DFU_UTIL_SIM_STATE:-}"
    if [ -z "$state_dir" ]; then
        state_dir="$(state_dir_default)"
    fi
    if [ ! -d "$state_dir" ]; then
        mkdir -p -- "$(dirname -- "$state_dir")" 2>/dev/null
        mkdir -m 700 -- "$state_dir" 2>/dev/null || [ -d "$state_dir" ] || usage_error "cannot create state directory $state_dir"
    fi
    # A shared temporary directory: refuse a directory (or link) planted by someone else.
    if [ -L "$state_dir" ] || [ ! -O "$state_dir" ]; then
        usage_error "state directory $state_dir is not owned by this user"
    fi
}

# The directory of unit slot 1 or 2: the first unit's files lie in the state
# directory itself (tests patch them there), the second unit's in unit2/.
unit_dir() {
    if [ "$1" = 1 ]; then REPLY="$state_dir"; else REPLY="$state_dir/unit$1"; fi
}

# Writes standard input to a file in one step (written beside it, then
# renamed), so that a concurrent run sees either the old or the new content.
atomic_write() {
    local target="$1" tmp
    tmp="$(mktemp "$(dirname -- "$target")/.tmp.XXXXXX")" || usage_error "cannot write beside $target"
    if cat >"$tmp" && mv -f "$tmp" "$target"; then
        return 0
    fi
    rm -f "$tmp"
    usage_error "cannot write $target"
}

# Global state ("state"): written only by setup_prepared_config.
st_config=""
st_slots=1
st_other=0

read_state() {
    local key value
    st_config="" st_slots=1 st_other=0
    [ -f "$state_dir/state" ] || return 0
    while IFS='=' read -r key value; do
        case "$key" in
            config) st_config="$value" ;;
            slots) st_slots="$value" ;;
            other_dfu) st_other="$value" ;;
        esac
    done <"$state_dir/state"
    [[ "$st_slots" =~ ^[12]$ ]] || st_slots=1
    [[ "$st_other" =~ ^[01]$ ]] || st_other=0
}

write_state() {
    printf 'config=%s\nslots=%s\nother_dfu=%s\n' "$st_config" "$st_slots" "$st_other" |
        atomic_write "$state_dir/state"
}

# Per unit ("unit" in its directory): whether it is attached, when it comes
# back after a write, its device number, chip, listing lines, fault and what
# a write leaves behind. Arrays indexed by slot.
u_present=() u_return_at=() u_devnum=() u_chip=() u_lines=() u_fault=() u_after=()

unit_defaults() {
    local s="$1"
    u_present[s]=0 u_return_at[s]="" u_chip[s]=f405 u_lines[s]=4 u_fault[s]=none u_after[s]=intact
    if [ "$s" = 1 ]; then u_devnum[s]=5; else u_devnum[s]=6; fi
}

read_unit() {
    local s="$1" file key value
    unit_defaults "$s"
    unit_dir "$s"
    file="$REPLY/unit"
    # A state directory of an older simulator kept these keys in "state".
    [ "$s" = 1 ] && [ ! -f "$file" ] && file="$state_dir/state"
    [ -f "$file" ] || return 0
    while IFS='=' read -r key value; do
        case "$key" in
            present) u_present[s]="$value" ;;
            return_at) u_return_at[s]="$value" ;;
            devnum) u_devnum[s]="$value" ;;
            chip) u_chip[s]="$value" ;;
            lines) u_lines[s]="$value" ;;
            fault) u_fault[s]="$value" ;;
            after_write) u_after[s]="$value" ;;
        esac
    done <"$file"
    [[ "${u_present[s]}" =~ ^[01]$ ]] || u_present[s]=0
    [[ "${u_return_at[s]}" =~ ^[0-9]+$ ]] || u_return_at[s]=""
    [[ "${u_devnum[s]}" =~ ^[0-9]{1,3}$ ]] || u_devnum[s]=5
    [[ "${u_lines[s]}" =~ ^[34]$ ]] || u_lines[s]=4
    case "${u_chip[s]}" in f405 | l4 | f42x | f401) ;; *) u_chip[s]=f405 ;; esac
}

write_unit() {
    local s="$1"
    unit_dir "$s"
    printf 'present=%s\nreturn_at=%s\ndevnum=%s\nchip=%s\nlines=%s\nfault=%s\nafter_write=%s\n' \
        "${u_present[s]}" "${u_return_at[s]}" "${u_devnum[s]}" "${u_chip[s]}" "${u_lines[s]}" \
        "${u_fault[s]}" "${u_after[s]}" | atomic_write "$REPLY/unit"
}

# Runs a read-modify-write of a unit's state under that unit's lock, so that
# processes working on different units (or settling another unit's return)
# never lose each other's changes.
lock_fd=""
lock_unit() {
    unit_dir "$1"
    exec {lock_fd}>>"$REPLY/.lock" || usage_error "cannot lock $REPLY"
    flock "$lock_fd"
}
unlock_unit() {
    [ -n "$lock_fd" ] && exec {lock_fd}>&-
    lock_fd=""
}

# The unit being worked on is unplugged: it stays away until the next
# setup_prepared_config.
unplug_unit() {
    lock_unit "$UNIT"
    read_unit "$UNIT"
    u_present[UNIT]=0
    u_return_at[UNIT]=""
    write_unit "$UNIT"
    unlock_unit
}

# The unit's serial number (file "serial", one line).
unit_serial() {
    local s=""
    unit_dir "$1"
    if [ -f "$REPLY/serial" ]; then
        IFS= read -r s <"$REPLY/serial" || true
        s="${s%$'\r'}"
    fi
    if [ -z "$s" ]; then
        if [ "$1" = 1 ]; then s="$DEFAULT_SERIAL"; else s="$SECOND_SERIAL"; fi
    fi
    REPLY="$s"
}

# A number from a file a test writes into the unit's directory (or, for
# every unit, into the state directory), or empty.
unit_setting() {
    local s="$1" name="$2" want=""
    unit_dir "$s"
    if [ -f "$REPLY/$name" ]; then
        IFS= read -r want <"$REPLY/$name" || true
    elif [ -f "$state_dir/$name" ]; then
        IFS= read -r want <"$state_dir/$name" || true
    fi
    if [[ "$want" =~ ^[0-9]{1,7}$ ]]; then REPLY=$((10#$want)); else REPLY=""; fi
}

# A unit that left the bus after a write comes back in its boot loader once
# its return time has passed (the user holds the button while powering up),
# with the next device number, as a re-enumerated device gets.
settle_unit() {
    local s="$1"
    [ "${u_present[s]}" = 0 ] && [ -n "${u_return_at[s]}" ] || return 0
    now_us
    [ "$NOW_US" -ge "${u_return_at[s]}" ] || return 0
    lock_unit "$s"
    read_unit "$s"
    now_us
    if [ "${u_present[s]}" = 0 ] && [ -n "${u_return_at[s]}" ] && [ "$NOW_US" -ge "${u_return_at[s]}" ]; then
        u_present[s]=1
        u_return_at[s]=""
        u_devnum[s]=$((u_devnum[s] + 2))
        [ "${u_devnum[s]}" -gt 127 ] && u_devnum[s]=$((u_devnum[s] - 120))
        write_unit "$s"
    fi
    unlock_unit
}

load_state() {
    open_state_dir
    if [ ! -f "$state_dir/state" ]; then
        load_config older_revision >/dev/null
    fi
    read_state
    local s
    for ((s = 1; s <= st_slots; s++)); do
        read_unit "$s"
        settle_unit "$s"
    done
}

# ---------------------------------------------------------------- chips and memory maps

# The alternate-setting name of a chip's boot loader: the memory map as
# dfu-util reads it.
alt_name() {
    case "$1:$2" in
        f405:0) REPLY="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg" ;;
        f405:1) REPLY="@Option Bytes  /0x1FFFC000/01*016 e" ;;
        f405:2) REPLY="@OTP Memory /0x1FFF7800/01*512 e,01*016 e" ;;
        f405:3) REPLY="@Device Feature/0xFFFF0000/01*004 e" ;;
        # STM32L4: 2 KB pages, its OTP area (1 KB) at 0x1FFF7000.
        l4:0) REPLY="@Internal Flash   /0x08000000/512*0002Kg" ;;
        l4:1) REPLY="@Option Bytes   /0x1FFF7800/01*040 e" ;;
        l4:2) REPLY="@OTP Memory   /0x1FFF7000/01*0001Ke" ;;
        l4:3) REPLY="@Device Feature   /0xFFFF0000/01*004 e" ;;
        # STM32F42x: two banks of the F405's sectors, 2 MB.
        f42x:0) REPLY="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg" ;;
        f42x:1) REPLY="@Option Bytes  /0x1FFFC000/01*016 e/0x1FFEC000/01*016 e" ;;
        f42x:2) REPLY="@OTP Memory /0x1FFF7800/01*512 e,01*016 e" ;;
        f42x:3) REPLY="@Device Feature/0xFFFF0000/01*004 e" ;;
        # STM32F401xE: 512 KB.
        f401:0) REPLY="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg" ;;
        f401:1) REPLY="@Option Bytes  /0x1FFFC000/01*016 e" ;;
        f401:2) REPLY="@OTP Memory /0x1FFF7800/01*512 e,01*016 e" ;;
        f401:3) REPLY="@Device Feature/0xFFFF0000/01*004 e" ;;
        *) REPLY="" ;;
    esac
}

# Parses a memory map as dfu-util does: a name, then address blocks
# "/0xADDR/COUNT*SIZE[BKM]TYPE,...". Fills L_addr, L_count, L_size (page
# size) and L_type (bits: 1 readable, 2 erasable, 4 writeable), L_name, and
# L_warn with dfu-util's warnings about the map.
L_addr=() L_count=() L_size=() L_type=() L_warn=() L_name=""
parse_layout() {
    local name="$1" rest addr segs seg count size mult type parts
    L_addr=() L_count=() L_size=() L_type=() L_warn=()
    L_name="${name%%/*}"
    L_name="${L_name#@}"
    rest="${name#*/}"
    while [[ "$rest" =~ ^(0[xX][0-9a-fA-F]+)/([^/]*)/?(.*)$ ]]; do
        addr=$((BASH_REMATCH[1]))
        segs="${BASH_REMATCH[2]}"
        rest="${BASH_REMATCH[3]}"
        IFS=, read -ra parts <<<"$segs"
        for seg in "${parts[@]}"; do
            [[ "$seg" =~ ^([0-9]+)\*([0-9]+)(.)(.?) ]] || break
            count=$((10#${BASH_REMATCH[1]}))
            size=$((10#${BASH_REMATCH[2]}))
            mult="${BASH_REMATCH[3]}"
            type="${BASH_REMATCH[4]}"
            case "$mult" in
                B) ;;
                K) size=$((size * 1024)) ;;
                M) size=$((size * 1048576)) ;;
                *) L_warn+=("Non-valid multiplier '$mult', assuming bytes") ;;
            esac
            case "$type" in
                [a-g]) printf -v type '%d' "'$type"; type=$((type - 96)) ;;
                *) L_warn+=("No valid type for interval"); continue ;;
            esac
            L_addr+=("$addr") L_count+=("$count") L_size+=("$size") L_type+=("$type")
            addr=$((addr + count * size))
        done
    done
}

# Sets SEG to the index of the segment holding an address, or -1.
find_segment() {
    local a="$1" i
    SEG=-1
    for ((i = 0; i < ${#L_addr[@]}; i++)); do
        if [ "$a" -ge "${L_addr[i]}" ] && [ "$a" -lt $((L_addr[i] + L_count[i] * L_size[i])) ]; then
            SEG=$i
            return 0
        fi
    done
    return 1
}

# End (exclusive) of the run of contiguous segments that starts with the first.
layout_extent() {
    local i end=${L_addr[0]:-0}
    for ((i = 0; i < ${#L_addr[@]}; i++)); do
        [ "${L_addr[i]}" = "$end" ] || break
        end=$((L_addr[i] + L_count[i] * L_size[i]))
    done
    REPLY=$end
}

# The flash size (alternate setting 0) and OTP size (first segment of 2) of a chip.
chip_sizes() {
    alt_name "$1" 0
    parse_layout "$REPLY"
    layout_extent
    chip_flash_size=$((REPLY - L_addr[0]))
    alt_name "$1" 2
    parse_layout "$REPLY"
    chip_otp_size=$((L_count[0] * L_size[0]))
}

# The file that holds an alternate setting's memory (empty for the option
# bytes and the device feature: they read as 0xFF).
memory_file() {
    unit_dir "$1"
    case "$2" in
        0) REPLY="$REPLY/flash.bin" ;;
        2) REPLY="$REPLY/otp.bin" ;;
        *) REPLY="" ;;
    esac
}

# ---------------------------------------------------------------- bytes

# Writes N bytes of value 0xFF.
ff_bytes() {
    [ "$1" -gt 0 ] || return 0
    head -c "$1" /dev/zero | tr '\0' '\377'
}

zero_bytes() {
    [ "$1" -gt 0 ] || return 0
    head -c "$1" /dev/zero
}

byte() {
    printf '%b' "\\x$(printf '%02x' "$1")"
}

# A 32-byte text field: the text, NUL-terminated, NUL-padded.
text_field() {
    local text="${1:0:31}"
    printf '%s' "$text"
    zero_bytes $((32 - ${#text}))
}

# An OTP area of SIZE bytes with one record at slot 0 for product CODE.
otp_area() {
    printf '\x11\x47\x23\x01'
    byte "$1"
    printf '\xff\xff\xff'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00'
    ff_bytes $(($2 - 16))
}

# A small firmware image: a vector table, the information block at byte 428
# (where the carried firmware has it), and some code-like filler.
firmware_image() {
    local code="$1" revision="$2" name i
    case "$code" in
        3) name="Vanta-6" ;;
        4) name="Vanta-7" ;;
        *) name="Lumetra $code" ;;
    esac
    printf '\x00\x00\x02\x20'
    for ((i = 1; i < 107; i++)); do
        printf '\xc1\x01\x00\x08'
    done
    printf '\x12\x47\x23\x01'
    byte "$code"
    printf '\xff\xff\xff'
    text_field "$name"
    text_field "$revision"
    text_field "Creation date"
    text_field "2022-11-03"
    text_field "Version tag"
    text_field "v3.1.4-$revision"
    text_field "Compiler version"
    text_field "arm-none-eabi-gcc 10.3.1"
    printf '\x13\x47\x23\x01'
    for ((i = 0; i < 256; i++)); do
        printf '\x70\xb5\x04\x46\x0d\x46\x16\x46\x00\xf0\x12\xf8\x20\x46\x70\xbd'
    done
}

file_size() {
    local s
    s="$(stat -c %s -- "$1" 2>/dev/null)" || return 1
    printf '%s' "$s"
}

# A memory of SIZE bytes that starts with the given file.
memory_from_file() {
    local n
    n="$(file_size "$1")" || return 1
    cat -- "$1"
    ff_bytes $(($2 - n))
}

# COUNT bytes of a memory file from OFFSET; 0xFF where the file ends (or
# for a memory without a file).
memory_bytes() {
    local file="$1" offset="$2" count="$3" have=0
    [ "$count" -gt 0 ] || return 0
    if [ -n "$file" ] && [ -f "$file" ]; then
        have=$(($(file_size "$file") - offset))
        [ "$have" -lt 0 ] && have=0
        [ "$have" -gt "$count" ] && have=$count
        [ "$have" -gt 0 ] && dd if="$file" bs=65536 iflag=skip_bytes,count_bytes skip="$offset" count="$have" status=none
    fi
    ff_bytes $((count - have))
}

# An installed simulator keeps its copy of the image beside the script; in
# the source tree it is the program's resource.
carried_firmware() {
    local img="$script_dir/firmware.bin"
    [ -f "$img" ] || img="$script_dir/../software/resources/firmware.bin"
    printf '%s' "${DFU_UTIL_SIM_FIRMWARE:-$img}"
}

# ---------------------------------------------------------------- configurations

FAULTS=" none otp_read_fails fw_info_read_fails write_fails vanishes_during_write
 vanishes_during_readback readback_file_fails list_fails slow_write no_permission crash_listing
 crash_otp_read crash_fw_info_read crash_write crash_readback garbage_listing flood_listing
 cut_listing bad_version claim_fails file_id_mismatch leave_unconfirmed erase_fails write_stalls
 address_stalls vanishes_after_reading "

# Checks one unit's keys of a configuration (slot, serial, otp, flash,
# fault, chip, devnum, lines, after_write) before anything is written.
check_unit_config() {
    local name="$1" k="$2" serial="$3" otp="$4" flash="$5" fault="$6" chip="$7" devnum="$8" lines="$9" after="${10}"
    local code rev
    [[ "$serial" =~ ^[A-Za-z0-9]+$ ]] || usage_error "$name: bad serial$k"
    case "$chip" in f405 | l4 | f42x | f401) ;; *) usage_error "$name: chip$k must be f405, l4, f42x or f401" ;; esac
    [[ "$devnum" =~ ^[0-9]{1,3}$ ]] && [ "$((10#$devnum))" -ge 1 ] && [ "$((10#$devnum))" -le 127 ] ||
        usage_error "$name: devnum$k must be 1-127"
    [[ "$lines" =~ ^[34]$ ]] || usage_error "$name: lines$k must be 3 or 4"
    [[ "${FAULTS//$'\n'/ }" == *" $fault "* ]] && [[ "$fault" =~ ^[a-z_]+$ ]] || usage_error "$name: unknown fault$k '$fault'"
    case "$after" in
        intact | corrupt | unreadable_block) ;;
        revision:*) [[ "${after#revision:}" =~ ^[A-Za-z0-9._-]{1,31}$ ]] || usage_error "$name: bad after_write$k" ;;
        *) usage_error "$name: after_write$k must be intact, corrupt, unreadable_block or revision:TEXT" ;;
    esac
    case "$otp" in
        blank) ;;
        *)
            [[ "$otp" =~ ^[0-9]{1,3}$ ]] && [ "$((10#$otp))" -le 255 ] ||
                usage_error "$name: otp$k must be blank or a product code 0-255"
            ;;
    esac
    chip_sizes "$chip"
    case "$flash" in
        erased) ;;
        image)
            img="$(carried_firmware)"
            [ -f "$img" ] || usage_error "$name: firmware image not found: $img (set DFU_UTIL_SIM_FIRMWARE)"
            [ "$(file_size "$img")" -le "$chip_flash_size" ] || usage_error "$name: firmware image larger than the flash"
            ;;
        block:*)
            IFS=: read -r _ code rev <<<"$flash"
            [[ "$code" =~ ^[0-9]{1,3}$ ]] && [ "$((10#$code))" -le 255 ] &&
                [[ "$rev" =~ ^[A-Za-z0-9._-]{1,31}$ ]] ||
                usage_error "$name: flash$k must be erased, image or block:CODE:REVISION"
            ;;
        *) usage_error "$name: flash$k must be erased, image or block:CODE:REVISION" ;;
    esac
}

# Writes one unit's files: serial, OTP area, flash and state.
write_unit_config() {
    local s="$1" serial="$2" otp="$3" flash="$4" fault="$5" chip="$6" devnum="$7" lines="$8" after="$9" present="${10}"
    local dir code rev tmp
    unit_dir "$s"
    dir="$REPLY"
    mkdir -p -m 700 -- "$dir" || usage_error "cannot create $dir"
    chip_sizes "$chip"
    if [ "$otp" = blank ]; then
        ff_bytes "$chip_otp_size" | atomic_write "$dir/otp.bin"
    else
        otp_area "$((10#$otp))" "$chip_otp_size" | atomic_write "$dir/otp.bin"
    fi
    case "$flash" in
        erased) ff_bytes "$chip_flash_size" | atomic_write "$dir/flash.bin" ;;
        image) memory_from_file "$(carried_firmware)" "$chip_flash_size" | atomic_write "$dir/flash.bin" ;;
        block:*)
            IFS=: read -r _ code rev <<<"$flash"
            tmp="$(mktemp "$dir/.img.XXXXXX")" || usage_error "cannot write in $dir"
            firmware_image "$((10#$code))" "$rev" >"$tmp"
            memory_from_file "$tmp" "$chip_flash_size" | atomic_write "$dir/flash.bin"
            rm -f "$tmp"
            ;;
    esac
    printf '%s\n' "$serial" | atomic_write "$dir/serial"
    lock_unit "$s"
    u_present[s]="$present" u_return_at[s]="" u_devnum[s]=$((10#$devnum)) u_chip[s]="$chip"
    u_lines[s]="$lines" u_fault[s]="$fault" u_after[s]="$after"
    write_unit "$s"
    unlock_unit
}

# Loads configs/NAME.conf into the state directory. The name becomes part of
# a path, so it is checked before it is used.
load_config() {
    local name="$1" file key value img
    if ! [[ "$name" =~ ^[A-Za-z0-9_]+$ ]]; then
        usage_error "invalid configuration name: '$name'"
    fi
    file="$configs_dir/$name.conf"
    if [ ! -f "$file" ]; then
        usage_error "unknown configuration: $name (see $configs_dir)"
    fi

    local c_units=1 c_other=0 c_keep=0
    local c_serial="$DEFAULT_SERIAL" c_otp=4 c_flash="block:4:C2" c_fault=none c_chip=f405 c_devnum=5 c_lines=4 c_after=intact
    local c_serial2="$SECOND_SERIAL" c_otp2="" c_flash2="" c_fault2=none c_chip2="" c_devnum2=6 c_lines2=4 c_after2=intact
    while IFS='=' read -r key value || [ -n "$key" ]; do
        key="${key%$'\r'}"
        value="${value%$'\r'}"
        case "$key" in
            '' | '#'*) ;;
            description) ;;
            units) c_units="$value" ;;
            other_dfu) c_other="$value" ;;
            keep_first) c_keep="$value" ;;
            serial) c_serial="$value" ;;
            otp) c_otp="$value" ;;
            flash) c_flash="$value" ;;
            fault) c_fault="$value" ;;
            chip) c_chip="$value" ;;
            devnum) c_devnum="$value" ;;
            lines) c_lines="$value" ;;
            after_write) c_after="$value" ;;
            serial2) c_serial2="$value" ;;
            otp2) c_otp2="$value" ;;
            flash2) c_flash2="$value" ;;
            fault2) c_fault2="$value" ;;
            chip2) c_chip2="$value" ;;
            devnum2) c_devnum2="$value" ;;
            lines2) c_lines2="$value" ;;
            after_write2) c_after2="$value" ;;
            *) usage_error "$name: unknown key '$key'" ;;
        esac
    done <"$file"
    # The second unit is like the first unless the configuration says otherwise.
    [ -n "$c_otp2" ] || c_otp2="$c_otp"
    [ -n "$c_flash2" ] || c_flash2="$c_flash"
    [ -n "$c_chip2" ] || c_chip2="$c_chip"

    # Everything is checked before the first state file changes.
    [[ "$c_units" =~ ^[012]$ ]] || usage_error "$name: units must be 0, 1 or 2"
    [[ "$c_other" =~ ^[01]$ ]] || usage_error "$name: other_dfu must be 0 or 1"
    [[ "$c_keep" =~ ^[01]$ ]] || usage_error "$name: keep_first must be 0 or 1"
    [ "$c_keep" = 0 ] || [ "$c_units" = 2 ] || usage_error "$name: keep_first needs units=2"
    [ "$c_keep" = 1 ] ||
        check_unit_config "$name" "" "$c_serial" "$c_otp" "$c_flash" "$c_fault" "$c_chip" "$c_devnum" "$c_lines" "$c_after"
    [ "$c_units" != 2 ] ||
        check_unit_config "$name" 2 "$c_serial2" "$c_otp2" "$c_flash2" "$c_fault2" "$c_chip2" "$c_devnum2" "$c_lines2" "$c_after2"

    if [ "$c_keep" = 1 ] && [ ! -f "$state_dir/state" ]; then
        # Nothing to keep yet: the first unit is the default one.
        load_config older_revision >/dev/null
    fi
    if [ "$c_keep" = 0 ]; then
        write_unit_config 1 "$c_serial" "$c_otp" "$c_flash" "$c_fault" "$c_chip" "$c_devnum" "$c_lines" "$c_after" \
            "$([ "$c_units" = 0 ] && echo 0 || echo 1)"
    fi
    if [ "$c_units" = 2 ]; then
        write_unit_config 2 "$c_serial2" "$c_otp2" "$c_flash2" "$c_fault2" "$c_chip2" "$c_devnum2" "$c_lines2" "$c_after2" 1
        st_slots=2
    else
        st_slots=1
    fi
    st_config="$name"
    st_other="$c_other"
    write_state
    printf 'Simulated unit: %s\n' "$name"
}

# ---------------------------------------------------------------- dfu-util output

banner() {
    printf 'dfu-util 0.11\n\n'
    printf 'Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n'
    printf 'Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n'
    printf 'This program is Free Software and has ABSOLUTELY NO WARRANTY\n'
    printf 'Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n'
}

# dfu-util's help text, on standard error.
usage_text() {
    cat >&2 <<'USAGE'
Usage: dfu-util [options] ...
  -h --help			Print this help message
  -V --version			Print the version number
  -v --verbose			Print verbose debug statements
  -l --list			List currently attached DFU capable devices
  -e --detach			Detach currently attached DFU capable devices
  -E --detach-delay seconds	Time to wait before reopening a device after detach
  -d --device <vendor>:<product>[,<vendor_dfu>:<product_dfu>]
				Specify Vendor/Product ID(s) of DFU device
  -n --devnum <dnum>		Match given device number (devnum from --list)
  -p --path <bus-port. ... .port>	Specify path to DFU device
  -c --cfg <config_nr>		Specify the Configuration of DFU device
  -i --intf <intf_nr>		Specify the DFU Interface number
  -S --serial <serial_string>[,<serial_string_dfu>]
				Specify Serial String of DFU device
  -a --alt <alt>		Specify the Altsetting of the DFU Interface
				by name or by number
  -t --transfer-size <size>	Specify the number of bytes per USB Transfer
  -U --upload <file>		Read firmware from device into <file>
  -Z --upload-size <bytes>	Specify the expected upload size in bytes
  -D --download <file>		Write firmware from <file> into device
  -R --reset			Issue USB Reset signalling once we're finished
  -w --wait			Wait for device to appear
  -s --dfuse-address address<:...>	ST DfuSe mode string, specifying target
				address for raw file download or upload (not
				applicable for DfuSe file (.dfu) downloads).
				Add more DfuSe options separated with ':'
		leave		Leave DFU mode (jump to application)
		mass-erase	Erase the whole device (requires "force")
		unprotect	Erase read protected device (requires "force")
		will-reset	Expect device to reset (e.g. option bytes write)
		force		You really know what you are doing!
		<length>	Length of firmware to upload from device
USAGE
}

err() {
    printf 'dfu-util: %s\n' "$1" >&2
}

# dfu-util killed by a signal in the middle of its work.
crash() {
    kill -KILL $$
}

# dfu-util's progress bar, as 0.11 prints it: a line when the bar moves a
# step or the second changes, and "<phase> done." when it is full. Returns 0
# when it printed a line.
BAR_FULL="========================="
BAR_EMPTY="                         "
bar_last_progress=-1
bar_last_time=-1
bar() {
    local desc="$1" curr="$2" max="$3" progress
    [ "$max" -lt "$curr" ] && max=$((curr + 1))
    [ "$max" = 0 ] && [ "$curr" = 0 ] && max=1
    progress=$((25 * curr / max))
    [ "$progress" -gt 25 ] && progress=25
    if [ "$progress" = "$bar_last_progress" ] && [ "$EPOCHSECONDS" = "$bar_last_time" ]; then
        return 1
    fi
    bar_last_progress=$progress
    bar_last_time=$EPOCHSECONDS
    [ "$no_bars" = 1 ] && return 0
    printf '\r%s\t[%s] %3d%% %12d bytes' "$desc" "${BAR_FULL:0:progress}${BAR_EMPTY:0:25-progress}" \
        $((100 * curr / max)) "$curr"
    [ "$progress" = 25 ] && printf '\n%s done.\n' "$desc"
    return 0
}

# The lines dfu-util prints once it has claimed the interface.
status_lines() {
    printf 'Setting Alternate Interface #%s ...\n' "$1"
    printf 'Determining device status...\n'
    printf 'DFU state(2) = dfuIDLE, status(0) = No error condition is present\n'
    printf 'DFU mode device DFU version 011a\n'
    printf 'Device returned transfer size %s\n' "$2"
}

listing_line() {   # devnum path alt name serial
    printf 'Found DFU: [0483:df11] ver=2200, devnum=%s, cfg=1, intf=0, path="%s", alt=%s, name="%s", serial="%s"\n' "$@"
}

# Another maker's board in its DFU boot loader (`other_dfu=1`).
other_listing_lines() {
    printf 'Found DFU: [%s:%s] ver=0200, devnum=%s, cfg=1, intf=0, path="%s", alt=0, name="Flash", serial="%s"\n' \
        "$OTHER_VENDOR" "$OTHER_PRODUCT" "$1" "$2" "$3"
}

# ---------------------------------------------------------------- dfu-util options

opt_mode=none
opt_device=""
opt_serial=""
opt_path=""
opt_devnum=""
opt_cfg=""
opt_intf=""
opt_alt=""
opt_address=""
opt_upload=""
opt_download=""
opt_transfer=""

# One option with its argument (empty for a flag).
take_option() {
    local o="$1" v="${2-}"
    case "$o" in
        h | help) usage_text; exit 0 ;;
        V | version) opt_mode=version ;;
        v | verbose) ;;
        l | list) opt_mode=list ;;
        e | detach) opt_mode=detach ;;
        E | detach-delay) ;;
        d | device) opt_device="$v" ;;
        n | devnum) opt_devnum="$v" ;;
        p | path) opt_path="$v" ;;
        c | cfg) opt_cfg="$v" ;;
        i | intf) opt_intf="$v" ;;
        S | serial) opt_serial="$v" ;;
        a | alt) opt_alt="$v" ;;
        t | transfer-size) opt_transfer="$v" ;;
        U | upload) opt_mode=upload; opt_upload="$v" ;;
        Z | upload-size) ;;
        D | download) opt_mode=download; opt_download="$v" ;;
        R | reset) opt_mode=unsupported ;;
        w | wait) opt_mode=unsupported ;;
        s | dfuse-address) opt_address="$v" ;;
    esac
}

getopt_failed() {
    printf '%s: %s\n' "$prog" "$1" >&2
    usage_text
    exit "$EX_USAGE"
}

# The options as getopt_long reads dfu-util's: short options (also grouped,
# with attached arguments), long options (also with "=" and as unique
# prefixes), "--" and arguments that are not options, reported afterwards.
parse_dfu_options() {
    local short_flags="hVvleRw" short_args="EdnpciSatUZDs"
    local long_flags=" help version verbose list detach reset wait "
    local long_args=" detach-delay device devnum path cfg intf serial alt transfer-size upload upload-size download dfuse-address "
    local stray=() arg name value c rest found n
    while [ $# -gt 0 ]; do
        arg="$1"
        shift
        case "$arg" in
            --)
                stray+=("$@")
                break
                ;;
            --*)
                name="${arg#--}"
                value=""
                local has_value=0
                if [[ "$name" == *=* ]]; then
                    value="${name#*=}"
                    name="${name%%=*}"
                    has_value=1
                fi
                found=""
                if [[ "$long_flags$long_args" == *" $name "* ]]; then
                    found="$name"
                else
                    n=0
                    for c in $long_flags $long_args; do
                        if [[ "$c" == "$name"* ]]; then found="$c"; n=$((n + 1)); fi
                    done
                    [ "$n" = 1 ] || found=""
                fi
                [ -n "$found" ] && [ -n "$name" ] || getopt_failed "unrecognized option '$arg'"
                if [[ "$long_args" == *" $found "* ]]; then
                    if [ "$has_value" = 0 ]; then
                        [ $# -gt 0 ] || getopt_failed "option '--$found' requires an argument"
                        value="$1"
                        shift
                    fi
                    take_option "$found" "$value"
                else
                    [ "$has_value" = 0 ] || getopt_failed "option '--$found' doesn't allow an argument"
                    take_option "$found"
                fi
                ;;
            -?*)
                rest="${arg#-}"
                while [ -n "$rest" ]; do
                    c="${rest:0:1}"
                    rest="${rest:1}"
                    if [[ "$short_flags" == *"$c"* ]]; then
                        take_option "$c"
                    elif [[ "$short_args" == *"$c"* ]]; then
                        if [ -n "$rest" ]; then
                            value="$rest"
                            rest=""
                        else
                            [ $# -gt 0 ] || getopt_failed "option requires an argument -- '$c'"
                            value="$1"
                            shift
                        fi
                        take_option "$c" "$value"
                    else
                        getopt_failed "invalid option -- '$c'"
                    fi
                done
                ;;
            *) stray+=("$arg") ;;
        esac
    done
    if [ ${#stray[@]} -gt 0 ]; then
        printf 'Error: Unexpected argument: %s\n\n' "${stray[0]}" >&2
        usage_text
        exit "$EX_USAGE"
    fi
}

# ---------------------------------------------------------------- the bus

# The simulated bus, one line per attached device: slot (or "-" for the
# other maker's board), vendor, product, serial, path, devnum, alternate
# settings. The other board stays when a unit leaves the bus.
bus_devices() {
    local s
    for ((s = 1; s <= st_slots; s++)); do
        [ "${u_present[s]}" = 1 ] || continue
        unit_serial "$s"
        printf '%s 0483 df11 %s 1-%s %s %s\n' "$s" "$REPLY" "$s" "${u_devnum[s]}" \
            "$([ "${u_lines[s]}" = 4 ] && echo 0123 || echo 012)"
    done
    [ "$st_other" = 1 ] && printf -- '- %s %s %s 2-1 9 0\n' "$OTHER_VENDOR" "$OTHER_PRODUCT" "$OTHER_SERIAL"
    return 0
}

# One ID of a -d filter as dfu-util reads it: empty or "*" matches anything,
# "-" nothing, otherwise a hexadecimal number.
id_matches() {
    local want="$1" have="$2"
    [ -z "$want" ] || [ "$want" = "*" ] && return 0
    [[ "$want" =~ ^(0[xX])?[0-9a-fA-F]{1,4}$ ]] || return 1
    [ "$((16#${want#0[xX]}))" = "$((16#$have))" ]
}

# What dfu-util checks first, from the bus alone: the path and the device
# number. A device that fails them is never looked at.
matches_path() {
    local path="$1" devnum="$2"
    [ -z "$opt_path" ] || [ "$opt_path" = "$path" ] || return 1
    [ -z "$opt_devnum" ] || { [[ "$opt_devnum" =~ ^[0-9]+$ ]] && [ "$((10#$opt_devnum))" = "$devnum" ]; } || return 1
    return 0
}

# What dfu-util checks before it opens a device: the DFU-mode vendor and
# product ("-d V:P" names a run-time device and leaves DFU mode open to any;
# only the part after a comma filters DFU mode), configuration and interface.
matches_unopened() {
    local vendor="$1" product="$2" dfu_part v p
    if [[ "$opt_device" == *,* ]]; then
        dfu_part="${opt_device#*,}"
        v="${dfu_part%%:*}"
        p=""
        [[ "$dfu_part" == *:* ]] && p="${dfu_part#*:}"
        id_matches "$v" "$vendor" && id_matches "$p" "$product" || return 1
    fi
    [ -z "$opt_cfg" ] || [ "$opt_cfg" = 1 ] || return 1
    [ -z "$opt_intf" ] || [ "$opt_intf" = 0 ] || return 1
    return 0
}

# What needs the device open: its serial (compared exactly; one serial given
# to -S counts for both modes, an empty one matches any) and the alternate
# setting, by number or by name.
matches_opened() {
    local slot="$1" ser="$2" alts="$3" want_serial="${opt_serial#*,}" a
    [ -z "$want_serial" ] || [ "$want_serial" = "$ser" ] || return 1
    [ -n "$opt_alt" ] || return 0
    if [[ "$opt_alt" =~ ^[0-9]+$ ]]; then
        [[ "$alts" == *"$((10#$opt_alt))"* ]] && [ "$((10#$opt_alt))" -le 9 ]
        return
    fi
    [ "$slot" != - ] || { [ "$opt_alt" = Flash ]; return; }
    for ((a = 0; a < ${#alts}; a++)); do
        alt_name "${u_chip[slot]}" "${alts:a:1}"
        [ "$REPLY" = "$opt_alt" ] && return 0
    done
    return 1
}

# Sets FOUND to the devices (bus lines) that the options select and prints
# the errors dfu-util prints while it opens them.
select_devices() {
    local slot vendor product ser path devnum alts i
    FOUND=()
    while read -r slot vendor product ser path devnum alts; do
        [ -n "$slot" ] || continue
        matches_path "$path" "$devnum" || continue
        if [ "$slot" = - ]; then
            # The other board has no DFU functional descriptor; dfu-util says
            # so for every device it looks at, before the IDs are compared.
            printf 'Deducing device DFU version from functional descriptor length\n'
            err "Device has DFU interface, but has no DFU functional descriptor"
        fi
        matches_unopened "$vendor" "$product" || continue
        if [ "$slot" != - ] && [ "${u_fault[slot]}" = no_permission ]; then
            err "Cannot open DFU device 0483:df11 found on devnum $devnum (LIBUSB_ERROR_ACCESS)"
            continue
        fi
        if [ "$ser" = UNKNOWN ]; then
            # A serial string the device does not give: once per setting.
            for ((i = 0; i < ${#alts}; i++)); do
                err "Failed to retrieve string descriptor 3"
            done
        fi
        matches_opened "$slot" "$ser" "$alts" || continue
        FOUND+=("$slot $vendor $product $ser $path $devnum $alts")
    done < <(bus_devices)
}

# Fails like dfu-util unless the options select exactly one device; sets
# UNIT to its slot. Only the units' memories are simulated.
require_one_unit() {
    select_devices
    if [ ${#FOUND[@]} = 0 ]; then
        err "No DFU capable USB device available"
        exit "$EX_IOERR"
    fi
    if [ ${#FOUND[@]} -gt 1 ]; then
        err "More than one DFU capable USB device found! Try \`--list' and specify the serial number or disconnect all but one device"
        printf '\n' >&2
        exit "$EX_IOERR"
    fi
    read -r UNIT _ <<<"${FOUND[0]}"
    if [ "$UNIT" = - ]; then
        err "simulator: only the memories of the 0483:df11 units are simulated"
        exit "$EX_IOERR"
    fi
}

# Claims the unit's interface for this run. Another dfu-util that holds it
# makes the claim fail, as on a real bus.
claim_fd=""
claim_unit() {
    unit_dir "$UNIT"
    exec {claim_fd}>>"$REPLY/.claim" || { err "Cannot claim interface - LIBUSB_ERROR_IO"; exit "$EX_IOERR"; }
    if ! flock -n "$claim_fd" || { [ "${u_fault[UNIT]}" = claim_fails ] && [ "$opt_mode" = download ]; }; then
        err "Cannot claim interface - LIBUSB_ERROR_BUSY"
        exit "$EX_IOERR"
    fi
}

# Opens the unit as dfu-util does up to the transfer: the open lines, the
# claim, the alternate setting, the status; sets ALT, XFER and the memory map.
open_unit() {
    printf 'Opening DFU capable USB device...\n'
    printf 'Device ID 0483:df11\n'
    printf 'Device DFU version 011a\n'
    printf 'Claiming USB DFU Interface...\n'
    claim_unit
    ALT="${opt_alt:-0}"
    if ! [[ "$ALT" =~ ^[0-9]+$ ]]; then
        local a
        for a in 0 1 2 3; do
            alt_name "${u_chip[UNIT]}" "$a"
            [ "$REPLY" = "$opt_alt" ] && ALT=$a
        done
    fi
    ALT=$((10#$ALT))
    XFER=2048
    if [ -n "$opt_transfer" ] && [[ "$opt_transfer" =~ ^[0-9]{1,5}$ ]] && [ "$((10#$opt_transfer))" -gt 0 ]; then
        XFER=$((10#$opt_transfer))
    fi
    status_lines "$ALT" 2048
}

# The DfuSe address option: ADDRESS[:LENGTH|:MODIFIER]... Sets D_address
# (or empty), D_length, D_leave.
parse_dfuse_options() {
    local text="$1" first rest word
    D_address="" D_length=0 D_leave=0
    first="${text%%:*}"
    rest=""
    [[ "$text" == *:* ]] && rest="${text#*:}"
    if [ -n "$first" ]; then
        D_address="$(number "$first")" || { err "Invalid dfuse address: $first"; exit "$EX_USAGE"; }
    fi
    while [ -n "$rest" ]; do
        word="${rest%%:*}"
        if [[ "$rest" == *:* ]]; then rest="${rest#*:}"; else rest=""; fi
        case "$word" in
            leave) D_leave=1 ;;
            force | will-reset) ;;
            mass-erase | unprotect)
                err "simulator: $word is not simulated"
                exit "$EX_USAGE"
                ;;
            *)
                D_length="$(number "$word")" || { err "Invalid dfuse modifier: $word"; exit "$EX_USAGE"; }
                ;;
        esac
    done
}

# Parses a number as strtoul(…, 0) does for these options: hexadecimal with
# 0x, otherwise decimal.
number() {
    if [[ "$1" =~ ^0[xX][0-9a-fA-F]{1,8}$ ]]; then
        printf '%s' "$(($1))"
    elif [[ "$1" =~ ^[0-9]{1,10}$ ]]; then
        printf '%s' "$((10#$1))"
    else
        return 1
    fi
}

# Parses the setting's memory map and prints what dfu-util prints about it.
load_layout() {
    alt_name "${u_chip[UNIT]}" "$ALT"
    parse_layout "$REPLY"
    printf 'DfuSe interface name: "%s"\n' "$L_name"
    local w
    for w in "${L_warn[@]}"; do
        err "$w"
    done
}

# ---------------------------------------------------------------- commands

# Writes this process's id into the state file $1, then waits while the
# state file $2 exists, at most 120 s.
hold_here() {
    local until=$((SECONDS + 120))
    printf '%s\n' "$$" >"$state_dir/$1"
    while [ -f "$state_dir/$2" ] && [ "$SECONDS" -lt "$until" ]; do
        sleep 0.05
    done
}

cmd_version() {
    # Tests of the tool's start-up: a file "hold_version" in the state
    # directory holds the self-test (announced by "version_held", which
    # holds its process id) until the file goes, or for at most 120 s: like a
    # hung dfu-util, it does not notice the tool's end.
    if [ -f "$state_dir/hold_version" ]; then
        hold_here version_held hold_version
    fi
    if [ "${u_fault[1]}" = bad_version ]; then
        # The banner of another dfu-util version.
        printf 'dfu-util 0.9\n\n'
        printf 'Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n'
        printf 'Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n'
        printf 'This program is Free Software and has ABSOLUTELY NO WARRANTY\n'
        printf 'Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n'
        exit 0
    fi
    banner
    exit 0
}

# The listing lines of one unit, highest alternate setting first (only the
# selected one with -a).
unit_listing() {
    local slot="$1" ser="$2" path="$3" devnum="$4" alts="$5" i a
    for ((i = ${#alts} - 1; i >= 0; i--)); do
        a="${alts:i:1}"
        if [ -n "$opt_alt" ]; then
            if [[ "$opt_alt" =~ ^[0-9]+$ ]]; then
                [ "$((10#$opt_alt))" = "$a" ] || continue
            else
                alt_name "${u_chip[slot]}" "$a"
                [ "$REPLY" = "$opt_alt" ] || continue
            fi
        fi
        alt_name "${u_chip[slot]}" "$a"
        listing_line "$devnum" "$path" "$a" "$REPLY" "$ser"
    done
}

cmd_list() {
    # Tests of quitting: a file "hang_list" hangs the listing (announced by
    # "list_held", which holds its process id) until the file goes, or for
    # at most 120 s.
    if [ -f "$state_dir/hang_list" ]; then
        hold_here list_held hang_list
    fi
    sim_sleep 150
    if [ "${u_fault[1]}" = list_fails ]; then
        err "unable to initialize libusb: LIBUSB_ERROR_OTHER"
        exit "$EX_IOERR"
    fi
    local device slot vendor product ser path devnum alts i
    select_devices
    for device in "${FOUND[@]}"; do
        read -r slot vendor product ser path devnum alts <<<"$device"
        if [ "$slot" = - ]; then
            other_listing_lines "$devnum" "$path" "$ser"
            continue
        fi
        case "${u_fault[slot]}" in
            crash_listing)
                printf 'Found DFU: [0483:df11] ver=2200, devnum=%s, cfg=1, intf=0, path="%s", alt=3, name="@Dev' "$devnum" "$path"
                crash
                ;;
            cut_listing)
                # The last line ends in the middle, before its serial.
                unit_listing "$slot" "$ser" "$path" "$devnum" "$alts" | head -c -48
                continue
                ;;
            garbage_listing)
                # Binary garbage (every byte value but NUL and line feed) before the lines.
                for ((i = 1; i < 256; i++)); do
                    [ "$i" = 10 ] || byte "$i"
                done
                printf '\n'
                ;;
            flood_listing)
                # About 40 MB of lines of another device before the unit's lines.
                yes 'Found Runtime: [0a5c:21e8] ver=0112, devnum=3, cfg=1, intf=3, path="1-4", alt=0, name="UNKNOWN", serial="UNKNOWN"' |
                    head -n 350000
                ;;
        esac
        unit_listing "$slot" "$ser" "$path" "$devnum" "$alts"
    done
    exit 0
}

# Creates the -U file as dfu-util does (O_CREAT | O_EXCL): never over an
# existing file.
create_upload_file() {
    local reason
    if [ -e "$opt_upload" ] || [ -L "$opt_upload" ]; then
        reason="File exists"
    elif ! (set -o noclobber; : >"$opt_upload") 2>/dev/null; then
        if [ -d "$(dirname -- "$opt_upload")" ]; then reason="Permission denied"; else reason="No such file or directory"; fi
    else
        return 0
    fi
    err "Cannot open file $opt_upload for writing: $reason"
    exit "$EX_CANTCREAT"
}

# Appends the memory read so far (up to byte DONE of the upload) to the file.
up_written=0
flush_upload() {
    local upto="$1"
    [ "$upto" -gt "$up_written" ] || return 0
    memory_bytes "$up_memory" $((up_offset + up_written)) $((upto - up_written)) >>"$opt_upload"
    up_written=$upto
}

cmd_upload() {
    [ -n "$opt_upload" ] || { err "upload needs -U FILE"; exit "$EX_USAGE"; }
    require_one_unit
    open_unit
    create_upload_file
    parse_dfuse_options "$opt_address"
    load_layout
    [ -n "$D_address" ] || { err "simulator: an upload needs an address (-s ADDRESS:LENGTH)"; exit "$EX_USAGE"; }
    if ! find_segment "$D_address" || [ $((L_type[SEG] & 1)) = 0 ]; then
        printf -v addr_hex '0x%08x' "$D_address"
        err "Page at $addr_hex is not readable"
        exit "$EX_USAGE"
    fi
    local limit="$D_length" extent
    layout_extent
    extent=$REPLY
    if [ "$limit" = 0 ]; then
        limit=$((L_addr[SEG] + L_count[SEG] * L_size[SEG] - D_address))
        printf 'Limiting upload to end of memory segment, %d bytes\n' "$limit"
    fi
    # The unit sends no more than its memory holds.
    local total=$limit
    [ $((D_address + total)) -gt "$extent" ] && total=$((extent - D_address))
    [ "$total" -lt 0 ] && total=0
    memory_file "$UNIT" "$ALT"
    up_memory="$REPLY"
    up_offset=$((D_address - L_addr[0]))

    # Where a fault stops the upload (bytes received before it), and how.
    local stop=-1 how="" fault="${u_fault[UNIT]}"
    local is_otp=0 is_block=0 is_readback=0
    [ "$ALT" = 2 ] && is_otp=1
    [ "$ALT" = 0 ] && [ "$limit" -le 2048 ] && is_block=1
    [ "$ALT" = 0 ] && [ "$limit" -gt 2048 ] && is_readback=1
    case "$fault" in
        otp_read_fails) [ "$is_otp" = 1 ] && stop=0 how=pipe ;;
        crash_otp_read) [ "$is_otp" = 1 ] && stop=0 how=crash ;;
        fw_info_read_fails) [ "$is_block" = 1 ] && stop=0 how=pipe ;;
        crash_fw_info_read) [ "$is_block" = 1 ] && stop=0 how=crash ;;
        crash_readback) [ "$is_readback" = 1 ] && stop=$((total / 2)) how=crash ;;
        readback_file_fails) [ "$is_readback" = 1 ] && stop=$((total / 4)) how=disk_full ;;
        vanishes_during_readback) [ "$is_readback" = 1 ] && stop=$((total * 2 / 5)) how=gone ;;
    esac

    # Paced over the simulated time: 150 ms and 3.2 ms per KB, a test's
    # readback_ms for a read-back, 30 ms at most in fast mode.
    local ms=$((150 + total / 320))
    [ "$fast" = 1 ] && [ "$ms" -gt 30 ] && ms=30
    if [ "$is_readback" = 1 ]; then
        unit_setting "$UNIT" readback_ms
        [ -n "$REPLY" ] && ms=$REPLY
    fi
    local done=0 x start_us
    now_us
    start_us=$NOW_US
    bar Upload 0 1
    while :; do
        x=$XFER
        [ $((total - done)) -lt "$x" ] && x=$((total - done))
        if [ "$stop" -ge 0 ] && [ "$done" -ge "$stop" ]; then
            break
        fi
        [ "$total" -gt 0 ] && sleep_until $((start_us + ms * 1000 * (done + x) / total))
        done=$((done + x))
        if [ "$x" -lt "$XFER" ] || [ "$done" -ge "$limit" ] || [ "$done" -ge "$total" ]; then
            break
        fi
        bar Upload "$done" "$limit" && flush_upload "$done"
    done
    case "$how" in
        pipe)
            flush_upload "$done"
            err "dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)"
            exit "$EX_IOERR"
            ;;
        gone)
            flush_upload "$done"
            unplug_unit
            err "dfuse_upload: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)"
            exit "$EX_IOERR"
            ;;
        crash)
            flush_upload "$done"
            crash
            ;;
        disk_full)
            flush_upload "$done"
            err "Could not write $XFER bytes to file 3: No space left on device"
            exit "$EX_IOERR"
            ;;
    esac
    flush_upload "$done"
    bar Upload "$done" "$done"
    if [ "$fault" = vanishes_after_reading ] && [ "$is_block" = 1 ]; then
        unplug_unit # once it was read: gone before a write can start
    fi
    exit 0
}

# ---------------------------------------------------------------- the write

# The flash as it is after the write has programmed the first COUNT bytes of
# the image: the covered pages were erased before, the rest kept.
dl_programmed=0
program_flash() {
    local count="$1" flash tmp
    unit_dir "$UNIT"
    flash="$REPLY/flash.bin"
    [ "$count" -gt 0 ] || return 0
    tmp="$(mktemp "$REPLY/.flash.XXXXXX")" || { err "simulator: cannot write state"; exit "$EX_SOFTWARE"; }
    {
        head -c "$count" -- "$opt_download"
        tail -c +$((count + 1)) -- "$flash"
    } >"$tmp"
    mv -f "$tmp" "$flash"
    dl_programmed=$count
}

# Erases every page the image covers, as dfu-util does before it writes the
# first block: from here on the old firmware is gone, also when the write
# fails or is cut off by a signal or an unplug.
erase_covered() {
    local end="$1" flash tmp
    unit_dir "$UNIT"
    flash="$REPLY/flash.bin"
    tmp="$(mktemp "$REPLY/.flash.XXXXXX")" || { err "simulator: cannot write state"; exit "$EX_SOFTWARE"; }
    {
        ff_bytes "$end"
        tail -c +$((end + 1)) -- "$flash"
    } >"$tmp"
    mv -f "$tmp" "$flash"
}

# A signal during the download: what was programmed so far stays, as in a
# real unit, then the signal ends the run. The trap only notes the signal
# (bash must not start processes from a trap that interrupts "read -t"); the
# download loop then calls cut_off.
cut_signal=""
cut_off() {
    local sig="$cut_signal"
    trap - TERM INT HUP
    program_flash "$dl_written"
    kill -s "$sig" $$
}

# What the unit does with the image after the last block: its leave, the
# corruptions of write_corrupts and after_write, and its return.
finish_write() {
    local n="$1" flash at old
    unit_dir "$UNIT"
    flash="$REPLY/flash.bin"
    case "${u_after[UNIT]}" in
        corrupt)
            at=$((n - 1))
            [ "$n" -gt 4096 ] && at=$((n / 2))
            old="$(od -An -tu1 -j "$at" -N 1 -- "$flash" | tr -d ' ')"
            byte $((old ^ 0x5a)) | dd of="$flash" bs=1 seek="$at" conv=notrunc status=none
            ;;
        revision:*)
            text_field "${u_after[UNIT]#revision:}" | dd of="$flash" bs=1 seek="$REVISION_AT" conv=notrunc status=none
            ;;
    esac
}

cmd_download() {
    [ -n "$opt_download" ] || { err "download needs -D FILE"; exit "$EX_USAGE"; }
    # dfu-util reads the file before it looks for a device.
    if [ ! -f "$opt_download" ] || [ ! -r "$opt_download" ]; then
        err "Could not open file $opt_download for reading: No such file or directory"
        exit "$EX_NOINPUT"
    fi
    local n
    n="$(file_size "$opt_download")"
    # A raw image carries no DFU suffix ("UFD" 8 bytes before its end).
    if [ "$n" -lt 16 ] || [ "$(tail -c 8 -- "$opt_download" | head -c 3 | tr -d '\0')" != "UFD" ]; then
        err "Warning: Invalid DFU suffix signature"
        err "A valid DFU suffix will be required in a future dfu-util release"
    fi
    local dfuse_file=0
    if [ "$(head -c 5 -- "$opt_download" | tr -d '\0')" = DfuSe ]; then
        dfuse_file=1
        printf 'Multiple alternate interfaces for DfuSe file\n'
    fi
    require_one_unit
    open_unit
    if [ "${u_fault[UNIT]}" = file_id_mismatch ]; then
        err "Error: File ID $OTHER_VENDOR:$OTHER_PRODUCT does not match device (0483:df11 or 0483:df11)"
        exit "$EX_USAGE"
    fi
    parse_dfuse_options "$opt_address"
    load_layout
    if [ "$dfuse_file" = 1 ] && [ -n "$D_address" ]; then
        err "This is a DfuSe file, not meant for raw download"
        exit "$EX_USAGE"
    fi
    [ -n "$D_address" ] || { err "simulator: a download needs an address (-s ADDRESS:leave)"; exit "$EX_USAGE"; }
    [ "$ALT" = 0 ] || { err "simulator: only downloads to the internal flash are simulated"; exit "$EX_USAGE"; }
    printf 'Downloading element to address = 0x%08x, size = %d\n' "$D_address" "$n"
    local last=$((D_address + n - 1)) hex
    if ! find_segment "$last" || [ $((L_type[SEG] & 4)) = 0 ]; then
        printf -v hex '0x%08x' "$last"
        err "Last page at $hex is not writeable"
        exit "$EX_USAGE"
    fi
    if ! find_segment "$D_address" || [ $((L_type[SEG] & 4)) = 0 ]; then
        printf -v hex '0x%08x' "$D_address"
        err "Page at $hex is not writeable"
        exit "$EX_USAGE"
    fi
    local base=${L_addr[0]} offset=$((D_address - L_addr[0]))
    [ "$offset" = 0 ] || { err "simulator: only downloads to the start of the flash are simulated"; exit "$EX_USAGE"; }

    # The pages the image covers: their starts (offsets into the flash) and
    # the time each takes to erase (about 150 ms and 6.6 ms per KB, as the
    # chip's sectors take).
    local pages=() weights=() i j page_end=0 total_weight=0 w pstart psize
    for ((i = 0; i < ${#L_addr[@]} && page_end < n; i++)); do
        for ((j = 0; j < L_count[i] && page_end < n; j++)); do
            pstart=$((L_addr[i] - base + j * L_size[i]))
            psize=${L_size[i]}
            if [ $((pstart + psize)) -gt 0 ] && [ "$pstart" -lt "$n" ]; then
                w=$((150000 + psize * 6600 / 1024))
                pages+=("$pstart") weights+=("$w")
                total_weight=$((total_weight + w))
                page_end=$((pstart + psize))
            fi
        done
    done

    # Timing: 1.5 s of erase and 5 ms per KB of write, 30 ms each at most in
    # fast mode; a test's erase_ms and download_ms set them exactly.
    local erase_ms=1500 write_ms=$((n / 200)) slow=0
    if [ "$fast" = 1 ]; then
        [ "$erase_ms" -gt 30 ] && erase_ms=30
        [ "$write_ms" -gt 30 ] && write_ms=30
    fi
    unit_setting "$UNIT" erase_ms
    [ -n "$REPLY" ] && erase_ms=$REPLY
    unit_setting "$UNIT" download_ms
    [ -n "$REPLY" ] && write_ms=$REPLY
    local fault="${u_fault[UNIT]}"
    if [ "$fault" = slow_write ]; then
        # Outlives the tool's first wait of 30 s even in fast mode.
        slow=1
        unit_setting "$UNIT" hang_ms
        local hang=${REPLY:-40000}
        if [ "$hang" -lt 40000 ]; then
            # A test's short hang: all of it in the write.
            erase_ms=0 write_ms=$hang
        else
            erase_ms=5000 write_ms=35000
        fi
    fi

    # Where a fault stops the download (bytes sent before it).
    local stop=-1
    case "$fault" in
        write_fails) stop=0 ;;
        # At 40 %: the first block that starts from there on fails.
        crash_write | vanishes_during_write | write_stalls | address_stalls) stop=$((n * 2 / 5)) ;;
    esac

    # Erase: the bar's first line, then the pages in the order of the blocks.
    local start_us due=0 p x k=0
    bar "Erase   " 0 1
    if [ "$fault" = erase_fails ]; then
        # The first sector's erase fails: nothing is erased.
        sleep_us $((erase_ms * 1000 * weights[0] / total_weight))
        err "ERASE_PAGE not correctly executed"
        exit "$EX_IOERR"
    fi
    erase_covered "$page_end"
    now_us
    start_us=$NOW_US
    for ((p = 0; p < n; p += XFER)); do
        x=$XFER
        [ $((p + x)) -gt "$n" ] && x=$((n - p))
        while [ "$k" -lt ${#pages[@]} ] && [ "${pages[k]}" -lt $((p + x)) ]; do
            due=$((due + erase_ms * 1000 * weights[k] / total_weight))
            k=$((k + 1))
        done
        sleep_until $((start_us + due))
        bar "Erase   " "$p" "$n"
    done
    bar "Erase   " "$n" "$n"

    # Download: one block after the other; a signal keeps what was programmed.
    dl_written=0
    [ "$ignore_term" = 1 ] || trap 'cut_signal=TERM' TERM
    trap 'cut_signal=INT' INT
    trap 'cut_signal=HUP' HUP
    now_us
    start_us=$NOW_US
    for ((p = 0; p < n; p += XFER)); do
        x=$XFER
        [ $((p + x)) -gt "$n" ] && x=$((n - p))
        bar Download "$p" "$n"
        if [ "$stop" -ge 0 ] && [ "$p" -ge "$stop" ]; then
            break
        fi
        sleep_until $((start_us + write_ms * 1000 * (p + x) / n))
        [ -n "$cut_signal" ] && cut_off
        dl_written=$((p + x))
    done
    [ -n "$cut_signal" ] && cut_off
    if [ "$stop" -ge 0 ]; then
        trap - INT HUP
        [ "$ignore_term" = 1 ] || trap - TERM
        program_flash "$dl_written"
        case "$fault" in
            crash_write) crash ;;
            write_fails)
                # The block's status is errWRITE.
                printf ' failed!\n'
                printf 'DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n' >&2
                err "Failed to write whole chunk: -1 of $x bytes"
                ;;
            vanishes_during_write)
                unplug_unit
                err "Error during download get_status"
                ;;
            write_stalls)
                # The unit stalls a block's request.
                err "dfuse_download: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)"
                err "Error during download"
                ;;
            address_stalls)
                # The unit stalls the set-address command before a block.
                err "dfuse_download: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)"
                err "Error during special command \"SET_ADDRESS\" download"
                ;;
        esac
        exit "$EX_IOERR"
    fi
    bar Download "$n" "$n"
    trap - INT HUP
    [ "$ignore_term" = 1 ] || trap - TERM
    program_flash "$n"
    finish_write "$n"
    printf 'File downloaded successfully\n'
    [ "$D_leave" = 1 ] || exit 0

    # The unit starts its firmware and leaves the bus; it returns in its boot
    # loader a little later, with the same serial and a new device number.
    printf 'Submitting leave request...\n'
    local back_ms=3000
    [ "$fast" = 1 ] && [ "$slow" = 0 ] && back_ms=300
    unit_setting "$UNIT" return_ms
    [ -n "$REPLY" ] && back_ms=$REPLY
    lock_unit "$UNIT"
    read_unit "$UNIT"
    u_present[UNIT]=0
    now_us
    u_return_at[UNIT]=$((NOW_US + back_ms * 1000))
    if [ "${u_after[UNIT]}" = unreadable_block ]; then
        # It comes back with an information block that cannot be read.
        u_fault[UNIT]=fw_info_read_fails
        u_after[UNIT]=intact
    fi
    write_unit "$UNIT"
    unlock_unit
    if [ "$fault" = leave_unconfirmed ]; then
        # The unit restarts before it answers the status request.
        err "Error during download get_status"
        exit "$EX_IOERR"
    fi
    printf 'Transitioning to dfuMANIFEST state\n'
    exit 0
}

cmd_show_state() {
    local s
    printf 'state directory: %s\n' "$state_dir"
    printf 'configuration:   %s\n' "$st_config"
    printf 'fast:            %s\n' "$([ "$fast" = 1 ] && echo yes || echo no)"
    for ((s = 1; s <= st_slots; s++)); do
        unit_serial "$s"
        printf 'unit %s:          path 1-%s, devnum %s, %s, serial %s, chip %s, fault %s\n' "$s" "$s" \
            "${u_devnum[s]}" "$([ "${u_present[s]}" = 1 ] && echo attached || echo "not attached")" \
            "$REPLY" "${u_chip[s]}" "${u_fault[s]}"
    done
    exit 0
}

# ---------------------------------------------------------------- main

if [ "${1-}" != "--dfu-util-command" ] || [ $# -lt 2 ]; then
    usage_error "usage: $me --dfu-util-command NAME [--fast-progress] [dfu-util options]"
fi
command="$2"
shift 2

fast=0
if [ "${1-}" = "--fast-progress" ]; then
    fast=1
    shift
fi
[ "${DFU_UTIL_SIM_FAST:-0}" = 1 ] && fast=1

case "$command" in
    setup_prepared_config)
        [ $# -eq 1 ] || usage_error "usage: $me --dfu-util-command setup_prepared_config NAME"
        open_state_dir
        load_config "$1"
        exit 0
        ;;
    show_state)
        load_state
        [ -f "$state_dir/fast" ] && fast=1
        cmd_show_state
        ;;
    list | version | upload_OTP | upload_FW | download_FW) ;;
    *) usage_error "unknown command: $command" ;;
esac

# As dfu-util: the options first (a usage error prints no banner), then the
# banner, then the mode's work.
parse_dfu_options "$@"
load_state
[ -f "$state_dir/fast" ] && fast=1
no_bars=0
[ -f "$state_dir/no_progress" ] && no_bars=1
# A dfu-util that only SIGKILL ends (the sleeps it starts inherit this).
ignore_term=0
if [ -f "$state_dir/ignore_sigterm" ]; then
    ignore_term=1
    trap '' TERM
fi

[ "$opt_mode" = version ] && cmd_version
banner
case "$opt_mode" in
    list) cmd_list ;;
    upload) cmd_upload ;;
    download) cmd_download ;;
    none)
        printf 'You need to specify one of -D or -U\n' >&2
        usage_text
        exit "$EX_USAGE"
        ;;
    *)
        err "simulator: -e, -R and -w are not simulated"
        exit "$EX_USAGE"
        ;;
esac

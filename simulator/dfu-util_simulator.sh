#!/usr/bin/env bash
# Plays dfu-util 0.11 and a Vanta-7 unit in its DFU boot loader, so that the
# upgrade tool (and its tests) can run without hardware. See README.md beside
# this script for the command line, the state directory and the configurations.
#
#   dfu-util_simulator.sh --dfu-util-command NAME [--fast-progress] [dfu-util options]
#
# NAME is one of list, version, upload_OTP, upload_FW, download_FW,
# setup_prepared_config (followed by a configuration name) and show_state.

set -u
umask 077

script_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
configs_dir="$script_dir/configs"
me="dfu-util_simulator.sh"

FLASH_BASE=$((0x08000000))
FLASH_SIZE=1048576
OTP_BASE=$((0x1FFF7800))
OTP_SIZE=512
DEFAULT_SERIAL="315A28A0B956"
SECOND_SERIAL="3267349C3131"
# Another maker's board in DFU mode.
OTHER_VENDOR="1209"
OTHER_PRODUCT="2444"
OTHER_SERIAL="0001"

# Exit codes of dfu-util (sysexits.h).
EX_USAGE=64
EX_NOINPUT=66
EX_CANTCREAT=73
EX_IOERR=74

usage_error() {
    printf '%s: %s\n' "$me" "$1" >&2
    exit 2
}

# ---------------------------------------------------------------- time

now_us() {
    local t="${EPOCHREALTIME/[.,]/}"
    printf '%s' "$((10#$t))"
}

# Sleeps for the given milliseconds, or for at most 30 ms in fast mode.
sim_sleep() {
    local ms="$1"
    if [ "$fast" = 1 ] && [ "$ms" -gt 30 ]; then
        ms=30
    fi
    [ "$ms" -le 0 ] && return 0
    sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
}

# ---------------------------------------------------------------- state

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

# Writes standard input to a state file in one step, so that a concurrent
# run sees either the old or the new content.
atomic_write() {
    local target="$state_dir/$1" tmp
    tmp="$(mktemp "$state_dir/.tmp.XXXXXX")" || usage_error "cannot write in $state_dir"
    if cat >"$tmp" && mv -f "$tmp" "$target"; then
        return 0
    fi
    rm -f "$tmp"
    usage_error "cannot write $target"
}

# State keys, read from "$state_dir/state" (key=value lines, never executed).
st_config=""
st_present=0
st_units=1
st_lines=4
st_serial2="$SECOND_SERIAL"
st_other=0
st_fault=none
st_return_at=""

read_state() {
    local key value
    while IFS='=' read -r key value; do
        case "$key" in
            config) st_config="$value" ;;
            present) st_present="$value" ;;
            units) st_units="$value" ;;
            lines) st_lines="$value" ;;
            serial2) st_serial2="$value" ;;
            other_dfu) st_other="$value" ;;
            fault) st_fault="$value" ;;
            return_at) st_return_at="$value" ;;
        esac
    done <"$state_dir/state"
    [[ "$st_present" =~ ^[01]$ ]] || st_present=0
    [[ "$st_units" =~ ^[012]$ ]] || st_units=1
    [[ "$st_lines" =~ ^[34]$ ]] || st_lines=4
    [[ "$st_other" =~ ^[01]$ ]] || st_other=0
    [[ "$st_return_at" =~ ^[0-9]+$ ]] || st_return_at=""
}

write_state() {
    printf 'config=%s\npresent=%s\nunits=%s\nlines=%s\nserial2=%s\nother_dfu=%s\nfault=%s\nreturn_at=%s\n' \
        "$st_config" "$st_present" "$st_units" "$st_lines" "$st_serial2" "$st_other" "$st_fault" "$st_return_at" |
        atomic_write state
}

serial() {
    local s=""
    if [ -f "$state_dir/serial" ]; then
        IFS= read -r s <"$state_dir/serial" || true
        s="${s%$'\r'}"
    fi
    printf '%s' "${s:-$DEFAULT_SERIAL}"
}

# A unit that left the bus after a write comes back in its boot loader once
# its return time has passed (the user holds the button while powering up).
settle_state() {
    if [ "$st_present" = 0 ] && [ -n "$st_return_at" ] && [ "$(now_us)" -ge "$st_return_at" ]; then
        st_present=1
        st_return_at=""
        write_state
    fi
}

load_state() {
    open_state_dir
    if [ ! -f "$state_dir/state" ]; then
        load_config older_revision >/dev/null
    fi
    read_state
    settle_state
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

# An OTP area of 512 bytes with one record at slot 0 for product CODE.
otp_area() {
    printf '\x11\x47\x23\x01'
    byte "$1"
    printf '\xff\xff\xff'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00'
    ff_bytes $((OTP_SIZE - 16))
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

# A flash of FLASH_SIZE bytes that starts with the given file.
flash_from_file() {
    local n
    n="$(file_size "$1")" || return 1
    cat -- "$1"
    ff_bytes $((FLASH_SIZE - n))
}

# An installed simulator keeps its copy of the image beside the script; in
# the source tree it is the program's resource.
carried_firmware() {
    local img="$script_dir/firmware.bin"
    [ -f "$img" ] || img="$script_dir/../software/resources/firmware.bin"
    printf '%s' "${DFU_UTIL_SIM_FIRMWARE:-$img}"
}

# ---------------------------------------------------------------- configurations

# Loads configs/NAME.conf into the state directory. The name becomes part of
# a path, so it is checked before it is used.
load_config() {
    local name="$1" file key value
    if ! [[ "$name" =~ ^[A-Za-z0-9_]+$ ]]; then
        usage_error "invalid configuration name: '$name'"
    fi
    file="$configs_dir/$name.conf"
    if [ ! -f "$file" ]; then
        usage_error "unknown configuration: $name (see $configs_dir)"
    fi

    local c_units=1 c_lines=4 c_serial="$DEFAULT_SERIAL" c_serial2="$SECOND_SERIAL" c_other=0
    local c_otp="4" c_flash="block:4:C2" c_fault=none
    while IFS='=' read -r key value || [ -n "$key" ]; do
        key="${key%$'\r'}"
        value="${value%$'\r'}"
        case "$key" in
            '' | '#'*) ;;
            description) ;;
            units) c_units="$value" ;;
            lines) c_lines="$value" ;;
            serial) c_serial="$value" ;;
            serial2) c_serial2="$value" ;;
            other_dfu) c_other="$value" ;;
            otp) c_otp="$value" ;;
            flash) c_flash="$value" ;;
            fault) c_fault="$value" ;;
            *) usage_error "$name: unknown key '$key'" ;;
        esac
    done <"$file"

    [[ "$c_units" =~ ^[012]$ ]] || usage_error "$name: units must be 0, 1 or 2"
    [[ "$c_lines" =~ ^[34]$ ]] || usage_error "$name: lines must be 3 or 4"
    [[ "$c_serial" =~ ^[A-Za-z0-9]+$ ]] || usage_error "$name: bad serial"
    [[ "$c_serial2" =~ ^[A-Za-z0-9]+$ ]] || usage_error "$name: bad serial2"
    [[ "$c_other" =~ ^[01]$ ]] || usage_error "$name: other_dfu must be 0 or 1"
    case "$c_fault" in
        none | otp_read_fails | write_fails | write_corrupts | vanishes_during_readback | list_fails | slow_write | no_permission) ;;
        crash_listing | crash_otp_read | crash_fw_info_read | crash_write | crash_readback) ;;
        fw_info_read_fails | garbage_listing | flood_listing | cut_listing) ;;
        vanishes_during_write | readback_file_fails | bad_version) ;;
        *) usage_error "$name: unknown fault '$c_fault'" ;;
    esac

    # Everything is checked before the first state file changes.
    local img="" code rev
    case "$c_otp" in
        blank) ;;
        *)
            [[ "$c_otp" =~ ^[0-9]{1,3}$ ]] && [ "$((10#$c_otp))" -le 255 ] ||
                usage_error "$name: otp must be blank or a product code 0-255"
            ;;
    esac
    case "$c_flash" in
        erased) ;;
        image)
            img="$(carried_firmware)"
            [ -f "$img" ] || usage_error "$name: firmware image not found: $img (set DFU_UTIL_SIM_FIRMWARE)"
            [ "$(file_size "$img")" -le "$FLASH_SIZE" ] || usage_error "$name: firmware image larger than the flash"
            ;;
        block:*)
            IFS=: read -r _ code rev <<<"$c_flash"
            [[ "$code" =~ ^[0-9]{1,3}$ ]] && [ "$((10#$code))" -le 255 ] &&
                [[ "$rev" =~ ^[A-Za-z0-9._-]{1,31}$ ]] ||
                usage_error "$name: flash must be erased, image or block:CODE:REVISION"
            ;;
        *) usage_error "$name: flash must be erased, image or block:CODE:REVISION" ;;
    esac

    if [ "$c_otp" = blank ]; then
        ff_bytes "$OTP_SIZE" | atomic_write otp.bin
    else
        otp_area "$((10#$c_otp))" | atomic_write otp.bin
    fi
    case "$c_flash" in
        erased) ff_bytes "$FLASH_SIZE" | atomic_write flash.bin ;;
        image) flash_from_file "$img" | atomic_write flash.bin ;;
        block:*)
            local tmp
            tmp="$(mktemp "$state_dir/.img.XXXXXX")" || usage_error "cannot write in $state_dir"
            firmware_image "$((10#$code))" "$rev" >"$tmp"
            flash_from_file "$tmp" | atomic_write flash.bin
            rm -f "$tmp"
            ;;
    esac

    printf '%s\n' "$c_serial" | atomic_write serial
    st_config="$name"
    st_units="$c_units"
    st_lines="$c_lines"
    st_serial2="$c_serial2"
    st_other="$c_other"
    st_fault="$c_fault"
    st_return_at=""
    if [ "$c_units" = 0 ]; then st_present=0; else st_present=1; fi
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

err() {
    printf 'dfu-util: %s\n' "$1" >&2
}

# dfu-util killed by a signal in the middle of its work.
crash() {
    kill -KILL $$
}

# Milliseconds a slow_write download takes: 40 s, or what a test wrote
# into the state file hang_ms.
hang_ms() {
    local want=""
    if [ -f "$state_dir/hang_ms" ]; then
        IFS= read -r want <"$state_dir/hang_ms" || true
    fi
    if [[ "$want" =~ ^[0-9]{1,7}$ ]]; then printf '%s' "$((10#$want))"; else printf '40000'; fi
}

# Replaces the flash sectors that an image of N bytes covers by 0xFF, as
# dfu-util erases them all before it writes the first block.
erase_covered() {
    local n="$1" erased tmp_erased
    erased=0
    [ "$n" -gt 0 ] && erased="$(erase_end "$n")"
    tmp_erased="$(mktemp "$state_dir/.flash.XXXXXX")" || { err "simulator: cannot write state"; exit "$EX_IOERR"; }
    {
        ff_bytes "$erased"
        tail -c +$((erased + 1)) -- "$state_dir/flash.bin"
    } >"$tmp_erased"
    mv -f "$tmp_erased" "$state_dir/flash.bin"
}

# dfu-util's progress bar: 25 characters, one update per step, "done" at the end.
# Stops early (returning 1) when the step reaches STOP_AT percent.
progress() {
    local desc="$1" total="$2" ms_total="$3" stop_at="${4:-101}"
    local step bar curr pct i max="$total"
    [ "$max" -eq 0 ] && max=1
    for ((step = 0; step <= 25; step++)); do
        curr=$((total * step / 25))
        pct=$((100 * curr / max))
        bar=""
        for ((i = 0; i < 25; i++)); do
            if [ "$i" -lt "$step" ]; then bar+="="; else bar+=" "; fi
        done
        printf '\r%s\t[%s] %3d%% %12d bytes' "$desc" "$bar" "$pct" "$curr"
        if [ "$pct" -ge "$stop_at" ]; then
            return 1
        fi
        # Fast mode sleeps once (below) instead of once per step.
        [ "$step" -lt 25 ] && [ "$fast" = 0 ] && sim_sleep $((ms_total / 25))
    done
    [ "$fast" = 1 ] && sim_sleep "$ms_total"
    printf '\n%s done.\n' "$desc"
}

open_device_lines() {
    printf 'Opening DFU capable USB device...\n'
    printf 'Device ID 0483:df11\n'
    printf 'Device DFU version 011a\n'
    printf 'Claiming USB DFU Interface...\n'
    printf 'Setting Alternate Interface #%s ...\n' "$1"
    printf 'Determining device status...\n'
    printf 'DFU state(2) = dfuIDLE, status(0) = No error condition is present\n'
    printf 'DFU mode device DFU version 011a\n'
    printf 'Device returned transfer size 2048\n'
    case "$1" in
        0) printf 'DfuSe interface name: "Internal Flash  "\n' ;;
        1) printf 'DfuSe interface name: "Option Bytes  "\n' ;;
        2) printf 'DfuSe interface name: "OTP Memory "\n' ;;
        3) printf 'DfuSe interface name: "Device Feature"\n' ;;
    esac
}

listing_lines() {
    local devnum="$1" path="$2" ser="$3" lines="$4"
    if [ "$lines" = 4 ]; then
        printf 'Found DFU: [0483:df11] ver=2200, devnum=%s, cfg=1, intf=0, path="%s", alt=3, name="@Device Feature/0xFFFF0000/01*004 e", serial="%s"\n' "$devnum" "$path" "$ser"
    fi
    printf 'Found DFU: [0483:df11] ver=2200, devnum=%s, cfg=1, intf=0, path="%s", alt=2, name="@OTP Memory /0x1FFF7800/01*512 e,01*016 e", serial="%s"\n' "$devnum" "$path" "$ser"
    printf 'Found DFU: [0483:df11] ver=2200, devnum=%s, cfg=1, intf=0, path="%s", alt=1, name="@Option Bytes  /0x1FFFC000/01*016 e", serial="%s"\n' "$devnum" "$path" "$ser"
    printf 'Found DFU: [0483:df11] ver=2200, devnum=%s, cfg=1, intf=0, path="%s", alt=0, name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", serial="%s"\n' "$devnum" "$path" "$ser"
}

# Another maker's board in its DFU boot loader (`other_dfu=1`).
other_listing_lines() {
    printf 'Found DFU: [%s:%s] ver=0200, devnum=%s, cfg=1, intf=0, path="%s", alt=0, name="Flash", serial="%s"\n' \
        "$OTHER_VENDOR" "$OTHER_PRODUCT" "$1" "$2" "$3"
}

# ---------------------------------------------------------------- dfu-util options

opt_device=""
opt_serial=""
opt_path=""
opt_alt=""
opt_address=""
opt_upload=""
opt_download=""

parse_dfu_options() {
    while [ $# -gt 0 ]; do
        case "$1" in
            -d | --device) opt_device="${2-}"; shift ;;
            -S | --serial) opt_serial="${2-}"; shift ;;
            -p | --path) opt_path="${2-}"; shift ;;
            -a | --alt) opt_alt="${2-}"; shift ;;
            -s | --dfuse-address) opt_address="${2-}"; shift ;;
            -U | --upload) opt_upload="${2-}"; shift ;;
            -D | --download) opt_download="${2-}"; shift ;;
            -l | --list | -V | --version) ;;
            *)
                banner
                err "Unknown option or argument: $1"
                exit "$EX_USAGE"
                ;;
        esac
        [ $# -gt 0 ] && shift
    done
}

# The simulated bus: our unit (and a second one with `units=2`), both in DFU
# mode as 0483:df11, and with `other_dfu=1` another maker's board in DFU mode.
# One line per device: vendor product serial path devnum alternate-settings.
# The other board stays when our unit leaves the bus.
bus_devices() {
    if [ "$st_present" = 1 ]; then
        printf '0483 df11 %s 1-1 5 %s\n' "$(serial)" "$([ "$st_lines" = 4 ] && echo 0123 || echo 012)"
        [ "$st_units" = 2 ] && printf '0483 df11 %s 1-2 7 0123\n' "$st_serial2"
    fi
    [ "$st_other" = 1 ] && printf '%s %s %s 2-1 9 0\n' "$OTHER_VENDOR" "$OTHER_PRODUCT" "$OTHER_SERIAL"
    return 0
}

# One ID of a -d filter as dfu-util reads it: empty or "*" matches anything,
# otherwise a hexadecimal number.
id_matches() {
    local want="$1" have="$2"
    [ -z "$want" ] || [ "$want" = "*" ] && return 0
    [[ "$want" =~ ^(0[xX])?[0-9a-fA-F]{1,4}$ ]] || return 1
    [ "$((16#${want#0[xX]}))" = "$((16#$have))" ]
}

# Whether a DFU-mode device passes -d, -p, -S and a numeric -a as dfu-util
# 0.11 applies them. "-d V:P" names a run-time vendor and product and leaves DFU mode open
# to any device; only the part after a comma ("-d ,V:P") filters DFU mode.
# One serial given to -S counts for both modes; it is compared exactly.
device_matches() {
    local vendor="$1" product="$2" ser="$3" path="$4" alts="$5" dfu_part v p
    if [[ "$opt_device" == *,* ]]; then
        dfu_part="${opt_device#*,}"
        v="${dfu_part%%:*}"
        p=""
        [[ "$dfu_part" == *:* ]] && p="${dfu_part#*:}"
        id_matches "$v" "$vendor" && id_matches "$p" "$product" || return 1
    fi
    [ -z "$opt_path" ] || [ "$opt_path" = "$path" ] || return 1
    if [[ "$opt_alt" =~ ^[0-9]$ ]] && [[ "$alts" != *"$opt_alt"* ]]; then
        return 1
    fi
    local want_serial="${opt_serial#*,}"
    [ -z "$want_serial" ] || [ "$want_serial" = "$ser" ] || return 1
    return 0
}

# Prints the bus devices that the options select.
matching_devices() {
    local vendor product ser path devnum alts
    while read -r vendor product ser path devnum alts; do
        [ -n "$vendor" ] || continue
        device_matches "$vendor" "$product" "$ser" "$path" "$alts" &&
            printf '%s %s %s %s %s\n' "$vendor" "$product" "$ser" "$path" "$devnum"
    done < <(bus_devices)
}

# Parses a number as dfu-util does: hexadecimal with 0x, otherwise decimal.
number() {
    if [[ "$1" =~ ^0[xX][0-9a-fA-F]{1,8}$ ]]; then
        printf '%s' "$(($1))"
    elif [[ "$1" =~ ^[0-9]{1,10}$ ]]; then
        printf '%s' "$((10#$1))"
    else
        return 1
    fi
}

# Fails like dfu-util unless the options select exactly one device, and that
# device is our unit (the only one whose memory is simulated).
require_one_unit() {
    local found count vendor
    found="$(matching_devices)"
    if [ "$st_fault" = no_permission ] && [ -n "$found" ]; then
        err "Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_ACCESS)"
        found=""
    fi
    count=0
    [ -n "$found" ] && count="$(printf '%s\n' "$found" | wc -l)"
    if [ "$count" = 0 ]; then
        err "No DFU capable USB device available"
        exit "$EX_IOERR"
    fi
    if [ "$count" -gt 1 ]; then
        err "More than one DFU capable USB device found! Try \`--list' and specify the serial number or disconnect all but one device"
        exit "$EX_IOERR"
    fi
    read -r vendor _ <<<"$found"
    if [ "$vendor" != 0483 ]; then
        err "simulator: only the Vanta-7 unit's memory is simulated"
        exit "$EX_IOERR"
    fi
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
    if [ "$st_fault" = bad_version ]; then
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

cmd_list() {
    banner
    # Tests of quitting: a file "hang_list" hangs the listing (announced by
    # "list_held", which holds its process id) until the file goes, or for
    # at most 120 s.
    if [ -f "$state_dir/hang_list" ]; then
        hold_here list_held hang_list
    fi
    sim_sleep 150
    if [ "$st_fault" = list_fails ]; then
        err "unable to initialize libusb: LIBUSB_ERROR_OTHER"
        exit "$EX_IOERR"
    fi
    local vendor product ser path devnum
    while read -r vendor product ser path devnum; do
        [ -n "$vendor" ] || continue
        if [ "$vendor" = 0483 ] && [ "$st_fault" = no_permission ]; then
            err "Cannot open DFU device 0483:df11 found on devnum $devnum (LIBUSB_ERROR_ACCESS)"
        elif [ "$vendor" = 0483 ] && [ "$path" = 1-1 ]; then
            case "$st_fault" in
                crash_listing)
                    printf 'Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=3, name="@Dev'
                    crash
                    ;;
                cut_listing)
                    # The last line ends in the middle, before its serial.
                    listing_lines "$devnum" "$path" "$ser" 4 | head -c -48
                    exit 0
                    ;;
                garbage_listing)
                    # Binary garbage (every byte value but NUL and line feed) before the lines.
                    local i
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
            listing_lines "$devnum" "$path" "$ser" "$st_lines"
        elif [ "$vendor" = 0483 ]; then
            listing_lines "$devnum" "$path" "$ser" 4
        else
            other_listing_lines "$devnum" "$path" "$ser"
        fi
    done < <(matching_devices)
    exit 0
}

cmd_upload() {
    banner
    [ -n "$opt_upload" ] || { err "upload needs -U FILE"; exit "$EX_USAGE"; }
    [ -n "$opt_address" ] || { err "upload needs -s ADDRESS:LENGTH"; exit "$EX_USAGE"; }
    local addr_text="${opt_address%%:*}" len_text="${opt_address#*:}" addr len
    addr="$(number "$addr_text")" && len="$(number "$len_text")" ||
        { err "Invalid dfuse address: $opt_address"; exit "$EX_USAGE"; }
    # An existing file is never overwritten.
    if [ -e "$opt_upload" ] || [ -L "$opt_upload" ]; then
        err "Cannot open file $opt_upload for writing: File exists"
        exit "$EX_CANTCREAT"
    fi
    require_one_unit

    local alt="${opt_alt:-0}" memory base size
    case "$alt" in
        0) memory="$state_dir/flash.bin"; base=$FLASH_BASE; size=$FLASH_SIZE ;;
        2) memory="$state_dir/otp.bin"; base=$OTP_BASE; size=$OTP_SIZE ;;
        *) err "Cannot set alternate interface: LIBUSB_ERROR_NOT_FOUND"; exit "$EX_IOERR" ;;
    esac
    open_device_lines "$alt"
    if [ "$addr" -lt "$base" ] || [ "$addr" -ge $((base + size)) ]; then
        err "Failed to find memory segment for address 0x$(printf '%08x' "$addr")"
        exit "$EX_IOERR"
    fi
    local offset=$((addr - base))
    # The unit sends no more than its memory holds.
    [ $((offset + len)) -gt "$size" ] && len=$((size - offset))

    local ms=$((150 + len / 320))
    local keep=$len
    if [ "$alt" = 2 ] && [ "$st_fault" = otp_read_fails ]; then
        progress Upload "$len" "$ms" 1 || true
        printf '\n'
        : >"$opt_upload" 2>/dev/null || true
        err "Error during upload (LIBUSB_ERROR_PIPE)"
        exit "$EX_IOERR"
    fi
    if [ "$alt" = 2 ] && [ "$st_fault" = crash_otp_read ]; then
        : >"$opt_upload" 2>/dev/null || true
        progress Upload "$len" "$ms" 50 || true
        crash
    fi
    if [ "$alt" = 0 ] && [ "$len" -le 2048 ]; then
        case "$st_fault" in
            crash_fw_info_read)
                : >"$opt_upload" 2>/dev/null || true
                progress Upload "$len" "$ms" 50 || true
                crash
                ;;
            fw_info_read_fails)
                progress Upload "$len" "$ms" 1 || true
                printf '\n'
                : >"$opt_upload" 2>/dev/null || true
                err "Error during upload (LIBUSB_ERROR_PIPE)"
                exit "$EX_IOERR"
                ;;
        esac
    fi
    if [ "$alt" = 0 ] && [ "$len" -gt 2048 ]; then
        case "$st_fault" in
            crash_readback | readback_file_fails)
                # Part of the flash reaches the file, then the file system is
                # full (dfu-util ends with 74) or dfu-util is killed.
                set -o noclobber
                dd if="$memory" bs=4096 iflag=skip_bytes,count_bytes skip="$offset" count=$((len / 4)) \
                    status=none >"$opt_upload" 2>/dev/null ||
                    { err "Cannot open file $opt_upload for writing"; exit "$EX_CANTCREAT"; }
                set +o noclobber
                progress Upload "$len" "$ms" 25 || true
                [ "$st_fault" = crash_readback ] && crash
                printf '\n'
                err "Could not write 2048 bytes to file 3"
                exit "$EX_IOERR"
                ;;
        esac
    fi
    if [ "$alt" = 0 ] && [ "$len" -gt 2048 ] && [ "$st_fault" = vanishes_during_readback ]; then
        keep=$((len * 2 / 5))
        set -o noclobber
        dd if="$memory" bs=4096 iflag=skip_bytes,count_bytes skip="$offset" count="$keep" \
            status=none >"$opt_upload" 2>/dev/null ||
            { err "Cannot open file $opt_upload for writing"; exit "$EX_CANTCREAT"; }
        set +o noclobber
        progress Upload "$len" "$ms" 40 || true
        printf '\n'
        st_present=0
        st_return_at=""
        write_state
        err "Error during upload (LIBUSB_ERROR_NO_DEVICE)"
        exit "$EX_IOERR"
    fi

    progress Upload "$len" "$ms"
    set -o noclobber
    if ! dd if="$memory" bs=4096 iflag=skip_bytes,count_bytes skip="$offset" count="$len" \
        status=none >"$opt_upload" 2>/dev/null; then
        err "Cannot open file $opt_upload for writing"
        exit "$EX_CANTCREAT"
    fi
    set +o noclobber
    exit 0
}

# End of the flash sector that holds byte N-1 (4x16K, 1x64K, 7x128K).
erase_end() {
    local last=$(($1 - 1))
    if [ "$last" -lt 65536 ]; then
        printf '%s' $(((last / 16384 + 1) * 16384))
    elif [ "$last" -lt 131072 ]; then
        printf '%s' 131072
    else
        printf '%s' $((((last - 131072) / 131072 + 1) * 131072 + 131072))
    fi
}

cmd_download() {
    banner
    [ -n "$opt_download" ] || { err "download needs -D FILE"; exit "$EX_USAGE"; }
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
    require_one_unit
    open_device_lines "${opt_alt:-0}"
    if [ "${opt_alt:-0}" != 0 ] || [ "${opt_address%%:*}" != "0x08000000" ]; then
        err "Only downloads to the internal flash at 0x08000000 are simulated"
        exit "$EX_USAGE"
    fi
    if [ "$n" -gt "$FLASH_SIZE" ]; then
        err "Last page at 0x$(printf '%08x' $((FLASH_BASE + n - 1))) is not writeable"
        exit "$EX_USAGE"
    fi
    printf 'Downloading element to address = 0x%08x, size = %d\n' "$FLASH_BASE" "$n"

    local erase_ms=1500 write_ms=$((n / 200)) slow=0
    if [ "$st_fault" = slow_write ]; then
        # Outlives the tool's first wait of 30 s even in fast mode.
        slow=1
        fast=0
        erase_ms=5000
        write_ms="$(hang_ms)"
        if [ "$write_ms" -lt 40000 ]; then
            # A test's short hang: all of it in the write.
            erase_ms=0
        else
            write_ms=35000
        fi
    fi
    # dfu-util erases every sector the image touches before it writes the
    # first block: from here on the old firmware is gone, also when the write
    # fails or is cut off by a signal or an unplug.
    erase_covered "$n"
    progress "Erase   " "$n" "$erase_ms"
    case "$st_fault" in
        write_fails | crash_write | vanishes_during_write)
            progress Download "$n" "$write_ms" 40 || true
            [ "$st_fault" = crash_write ] && crash
            printf ' failed!\n'
            if [ "$st_fault" = vanishes_during_write ]; then
                # Unplugged: it stays away until the next setup_prepared_config.
                st_present=0
                st_return_at=""
                write_state
                err "Error during download (LIBUSB_ERROR_NO_DEVICE)"
            else
                err "Error during download get_status"
            fi
            exit "$EX_IOERR"
            ;;
    esac
    progress Download "$n" "$write_ms"

    # Sectors the image touches are erased; later sectors keep their content.
    local end tmp
    end=0
    [ "$n" -gt 0 ] && end="$(erase_end "$n")"
    tmp="$(mktemp "$state_dir/.flash.XXXXXX")" || { err "simulator: cannot write state"; exit "$EX_IOERR"; }
    {
        cat -- "$opt_download"
        ff_bytes $((end - n))
        tail -c +$((end + 1)) -- "$state_dir/flash.bin"
    } >"$tmp"
    if [ "$st_fault" = write_corrupts ] && [ "$n" -gt 0 ]; then
        local at=$((n - 1)) old
        [ "$n" -gt 4096 ] && at=$((n / 2))
        old="$(od -An -tu1 -j "$at" -N 1 -- "$tmp" | tr -d ' ')"
        byte $((old ^ 0x5a)) | dd of="$tmp" bs=1 seek="$at" conv=notrunc status=none
    fi
    mv -f "$tmp" "$state_dir/flash.bin"

    printf 'File downloaded successfully\n'
    printf 'Submitting leave request...\n'
    printf 'Transitioning to dfuMANIFEST state\n'

    # The unit starts its firmware and leaves the bus; it returns in its boot
    # loader a little later, with the same serial.
    local back_ms=3000 want=""
    [ "$fast" = 1 ] && [ "$slow" = 0 ] && back_ms=300
    if [ -f "$state_dir/return_ms" ]; then
        IFS= read -r want <"$state_dir/return_ms" || true
        [[ "$want" =~ ^[0-9]{1,7}$ ]] && back_ms=$((10#$want))
    fi
    st_present=0
    st_return_at=$(($(now_us) + back_ms * 1000))
    write_state
    exit 0
}

cmd_show_state() {
    printf 'state directory: %s\n' "$state_dir"
    printf 'configuration:   %s\n' "$st_config"
    printf 'attached:        %s\n' "$([ "$st_present" = 1 ] && echo yes || echo no)"
    printf 'serial:          %s\n' "$(serial)"
    printf 'fault:           %s\n' "$st_fault"
    printf 'fast:            %s\n' "$([ "$fast" = 1 ] && echo yes || echo no)"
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
    list | version | upload_OTP | upload_FW | download_FW | show_state) ;;
    *) usage_error "unknown command: $command" ;;
esac

load_state
[ -f "$state_dir/fast" ] && fast=1
# A dfu-util that only SIGKILL ends (the sleeps it starts inherit this).
[ -f "$state_dir/ignore_sigterm" ] && trap '' TERM
parse_dfu_options "$@"

case "$command" in
    version) cmd_version ;;
    list) cmd_list ;;
    upload_OTP | upload_FW) cmd_upload ;;
    download_FW) cmd_download ;;
    show_state) cmd_show_state ;;
esac

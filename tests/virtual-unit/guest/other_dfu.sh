#!/bin/sh
# Another maker's board in its DFU boot loader, on the second dummy_hcd
# controller: USB 1209:2444, serial 0001, one DFU-mode interface (class FE,
# subclass 1, protocol 2) with one alternate setting, made with configfs and
# FunctionFS. It answers no DFU request: the tool must never send it one.
#
#   other_dfu.sh start | stop
set -u
g=/sys/kernel/config/usb_gadget/other_dfu
ffs=/run/ffs-other
pidfile=/run/other_dfu.pid

# Little-endian 32-bit value as printf escapes.
le32() { printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

seen() { grep -qsx 1209 /sys/bus/usb/devices/*/idVendor; }

start() {
    [ -d /sys/kernel/config/usb_gadget ] || { echo "other_dfu: no configfs gadget support"; return 1; }
    [ -e /sys/class/udc/dummy_udc.1 ] || { echo "other_dfu: no second dummy_hcd controller"; return 1; }
    mkdir -p "$g/strings/0x409" "$g/configs/c.1" "$g/functions/ffs.other" "$ffs" || return 1
    echo 0x1209 >"$g/idVendor"
    echo 0x2444 >"$g/idProduct"
    echo 0x0200 >"$g/bcdDevice"
    echo 0001 >"$g/strings/0x409/serialnumber"
    echo "Other maker" >"$g/strings/0x409/manufacturer"
    echo "Other board" >"$g/strings/0x409/product"
    [ -e "$g/configs/c.1/ffs.other" ] || ln -s "$g/functions/ffs.other" "$g/configs/c.1/"
    mount -t functionfs other "$ffs" || return 1

    # FunctionFS v2 descriptors: full and high speed, one interface each.
    intf='\011\004\000\000\000\376\001\002\001'
    { le32 3; le32 38; le32 3; le32 1; le32 1; printf '%s%s' "$intf" "$intf"; } >/run/other_desc.fmt
    printf "$(cat /run/other_desc.fmt)" >/run/other_desc.bin
    { le32 2; le32 24; le32 1; le32 1; printf '\011\004Flash'; } >/run/other_str.fmt
    printf "$(cat /run/other_str.fmt)" >/run/other_str.bin
    # The string's NUL: a trailing \000 in a format is dropped.
    head -c 1 /dev/zero >>/run/other_str.bin
    # ep0 stays open as long as the board is attached; each blob goes in one write.
    (
        exec 3<>"$ffs/ep0"
        dd if=/run/other_desc.bin bs=4096 2>/dev/null >&3 &&
            dd if=/run/other_str.bin bs=4096 2>/dev/null >&3 || { echo "other_dfu: FunctionFS refused the descriptors"; exit 1; }
        exec sleep 100000
    ) &
    echo $! >"$pidfile"
    i=0
    while [ ! -e "$ffs/ep1" ] && ! grep -q . "$g/UDC" 2>/dev/null; do
        i=$((i + 1)); [ $i -gt 50 ] && break
        # FunctionFS is ready once both blobs are in; binding then succeeds.
        echo dummy_udc.1 >"$g/UDC" 2>/dev/null && break
        sleep 0.1
    done
    i=0
    until seen; do
        i=$((i + 1)); [ $i -gt 100 ] && { echo "other_dfu: the host does not see 1209:2444"; return 1; }
        sleep 0.1
    done
}

stop() {
    echo "" >"$g/UDC" 2>/dev/null
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
    rm -f "$pidfile"
    sleep 0.2
    umount "$ffs" 2>/dev/null
    i=0
    while seen; do i=$((i + 1)); [ $i -gt 50 ] && break; sleep 0.1; done
    return 0
}

case "${1-}" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: other_dfu.sh start|stop" >&2; exit 2 ;;
esac

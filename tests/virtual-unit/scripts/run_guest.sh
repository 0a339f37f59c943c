#!/usr/bin/env bash
# Builds the guest image (Debian's 6.1 kernel and modules, busybox-static, the
# programs under test with the libraries they load) and boots it under QEMU
# with TCG. The guest runs the tests of its tests.list and reports them on the
# serial console; this script exits 0 only when the closing line says that
# every test passed.
#
#   run_guest.sh --work DIR --cache DIR --source DIR --tests FILE
#                [--bin FILE]... [--data FILE|DIR]... [--timeout SECONDS]
#                [--worst] [--only NAME[,NAME]...] [--qt-plugins DIR]
#
# --worst adds the upgrade with the chip's maximum erase and program times
# (program_unit_worst, about a minute and a half); --only runs just the tests
# of those names. --qt-plugins names the plugin directory of the Qt the
# programs are built with (default: what qmake says).
#
# The kernel package is downloaded once into the cache; the image is rebuilt
# only when one of its inputs changed.
set -u

work="" cache="" source="" tests="" timeout=900 worst=0 only="" qt_plugins=""
bins=() datas=()
while [ $# -gt 0 ]; do
    case "$1" in
        --work) work="$2"; shift 2 ;;
        --cache) cache="$2"; shift 2 ;;
        --source) source="$2"; shift 2 ;;
        --tests) tests="$2"; shift 2 ;;
        --bin) bins+=("$2"); shift 2 ;;
        --data) datas+=("$2"); shift 2 ;;
        --timeout) timeout="$2"; shift 2 ;;
        --worst) worst=1; shift ;;
        --only) only="$2"; shift 2 ;;
        --qt-plugins) qt_plugins="$2"; shift 2 ;;
        *) echo "run_guest.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$work" ] && [ -n "$cache" ] && [ -n "$source" ] && [ -n "$tests" ] ||
    { echo "run_guest.sh: --work, --cache, --source and --tests are needed" >&2; exit 2; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fail() { echo "VIRTUAL UNIT: $*" >&2; exit 1; }

# ---------------------------------------------------------------- packages
if [ -f "$source/scripts/deps.sh" ]; then
    . "$source/scripts/deps.sh"
    lumetra_ensure_packages qemu-system-x86 busybox-static cpio gcc-12 make xz-utils libelf1 ||
        fail "cannot install the guest's packages (see above)"
fi
command -v qemu-system-x86_64 >/dev/null || fail "qemu-system-x86_64 not found: install Debian's qemu-system-x86"
[ -x /bin/busybox ] || fail "/bin/busybox not found: install Debian's busybox-static"
command -v cpio >/dev/null || fail "cpio not found"

# ---------------------------------------------------------------- kernel
mkdir -p "$cache" "$work" || fail "cannot create $cache or $work"
current_kernel() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/.*Depends: \(linux-image-6\.1\.0-[0-9]*-amd64\)$/\1/p' | head -n 1
}
kpkg="$(current_kernel)"
if [ -z "$kpkg" ] && [ "$(id -u)" -eq 0 ] && ! ls -d "$cache"/linux-image-6.1.0-*-amd64 >/dev/null 2>&1; then
    # A fresh machine may have no package lists yet.
    apt-get update -q >/dev/null 2>&1
    kpkg="$(current_kernel)"
fi
if [ -z "$kpkg" ]; then
    # No package lists (offline): any 6.1 kernel fetched before will do.
    kpkg="$(ls -d "$cache"/linux-image-6.1.0-*-amd64 2>/dev/null | sort -V | tail -n 1)"
    kpkg="${kpkg##*/}"
fi
[ -n "$kpkg" ] || fail "no linux-image-6.1 package known to apt and none cached in $cache"
kdir="$cache/$kpkg"
if [ ! -f "$kdir/.unpacked" ] || [ ! -f "$kdir/.version" ]; then
    echo "Fetching $kpkg"
    rm -rf "$kdir" "$cache"/"$kpkg"_*.deb
    (cd "$cache" && apt-get download "$kpkg" >/dev/null 2>"$cache/apt.log") ||
        { cat "$cache/apt.log" >&2; fail "apt-get download $kpkg failed"; }
    dpkg-deb -x "$cache"/"$kpkg"_*.deb "$kdir" || fail "cannot unpack $kpkg"
    # The headers and the source of the gadgetfs build must be of this very version.
    dpkg-deb -f "$cache"/"$kpkg"_*.deb Version >"$kdir/.version" || fail "no version in $kpkg"
    rm -f "$cache"/"$kpkg"_*.deb
    touch "$kdir/.unpacked"
fi
vmlinuz="$(ls "$kdir"/boot/vmlinuz-* 2>/dev/null | head -n 1)"
[ -n "$vmlinuz" ] || fail "no kernel in $kdir"
moddir="$(ls -d "$kdir"/lib/modules/* | head -n 1)/kernel"
kernel="$kdir/vmlinux"
if [ ! -f "$kernel" ]; then
    # The uncompressed kernel boots in half the time under TCG.
    python3 - "$vmlinuz" "$kernel" <<'PY' || cp "$vmlinuz" "$kernel"
import lzma, sys
data = open(sys.argv[1], 'rb').read()
at = data.find(b'\xfd7zXZ\x00')
if at < 0:
    sys.exit(1)
out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
if out[:4] != b'\x7fELF':
    sys.exit(1)
open(sys.argv[2], 'wb').write(out)
PY
fi

# ---------------------------------------------------------------- gadgetfs
# The stock gadgetfs cuts every ep0 data stage at 256 bytes; the chip's boot
# loader moves 2048 a transfer. Build gadgetfs from the kernel's own source with
# a 4096-byte ep0 buffer, against the headers of the same version, once.
ep0_buffer=4096
kversion="$(cat "$kdir/.version")"
abi="${kpkg#linux-image-}"                  # 6.1.0-NN-amd64
gadgetfs="$cache/gadgetfs-$abi-$kversion-ep0-$ep0_buffer.ko"
if [ ! -f "$gadgetfs" ]; then
    echo "Building gadgetfs with a $ep0_buffer-byte ep0 buffer for $abi ($kversion)"
    kb="$cache/kbuild"
    rm -rf "$kb"
    mkdir -p "$kb/debs" "$kb/root" "$kb/module"
    hpkgs=("linux-headers-$abi=$kversion" "linux-headers-${abi%-amd64}-common=$kversion"
           "linux-kbuild-6.1=$kversion" "linux-source-6.1=$kversion")
    (cd "$kb/debs" && apt-get download "${hpkgs[@]}" >/dev/null 2>"$cache/apt.log") ||
        { cat "$cache/apt.log" >&2; fail "apt-get download ${hpkgs[*]} failed"; }
    for deb in "$kb"/debs/*.deb; do
        dpkg-deb -x "$deb" "$kb/root" || fail "cannot unpack $deb"
    done
    rm -rf "$kb/debs"
    headers="$kb/root/usr/src/linux-headers-$abi"
    [ -f "$headers/Makefile" ] || fail "no headers in linux-headers-$abi"
    # The headers' Makefile names the common part by its installed path.
    sed -i "s|^include /usr/src/|include $kb/root/usr/src/|" "$headers/Makefile"
    inode=linux-source-6.1/drivers/usb/gadget/legacy/inode.c
    tar -xJf "$kb/root/usr/src/linux-source-6.1.tar.xz" -C "$kb" "$inode" || fail "no $inode in linux-source-6.1"
    rm -f "$kb/root/usr/src/linux-source-6.1.tar.xz"
    sed 's/^\(#define RBUF_SIZE[[:space:]]*\)256$/\1'"$ep0_buffer"'/' "$kb/$inode" >"$kb/module/inode.c"
    grep -q "^#define RBUF_SIZE[[:space:]]*$ep0_buffer\$" "$kb/module/inode.c" ||
        fail "the ep0 buffer size (RBUF_SIZE 256) not found in $inode"
    printf 'obj-m := gadgetfs.o\ngadgetfs-y := inode.o\n' >"$kb/module/Kbuild"
    make -C "$headers" M="$kb/module" modules >"$cache/kbuild.log" 2>&1 ||
        { tail -n 30 "$cache/kbuild.log" >&2; fail "the gadgetfs build failed (log: $cache/kbuild.log)"; }
    cp "$kb/module/gadgetfs.ko" "$gadgetfs.new" && mv "$gadgetfs.new" "$gadgetfs"
    rm -rf "$kb"
fi
vermagic() { tr '\0' '\n' <"$1" | sed -n 's/^vermagic=//p' | head -n 1; }

# ---------------------------------------------------------------- image
[ -n "$qt_plugins" ] ||
    qt_plugins="$(qmake -query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt5/plugins)"
plugins=()
for p in platforms/libqoffscreen.so imageformats/libqjpeg.so; do
    [ -f "$qt_plugins/$p" ] && plugins+=("$qt_plugins/$p")
done
dfu_util="$(command -v dfu-util)" || fail "dfu-util not found"
modules=()
for ko in common/usb-common core/usbcore gadget/udc/udc-core gadget/udc/dummy_hcd gadget/legacy/gadgetfs; do
    f="$moddir/drivers/usb/$ko.ko"
    [ -f "$f" ] || fail "module $ko.ko missing in $kpkg"
    [ "$ko" = gadget/legacy/gadgetfs ] || modules+=("$f")
done
# For a second gadget beside the unit (another maker's DFU device).
for ko in fs/configfs/configfs drivers/usb/gadget/libcomposite drivers/usb/gadget/function/usb_f_fs; do
    [ -f "$moddir/$ko.ko" ] && modules+=("$moddir/$ko.ko")
done
[ "$(vermagic "$gadgetfs")" = "$(vermagic "$moddir/drivers/usb/gadget/legacy/gadgetfs.ko")" ] ||
    fail "the gadgetfs built ($(vermagic "$gadgetfs")) does not fit $kpkg"

# The guest's list: the given one, the worst-case upgrade if asked, only the
# named tests if asked. Rewritten only when it changes, as it is an input.
list="$work/tests.list"
{
    cat "$tests"
    [ "$worst" -eq 1 ] && echo "program_unit_worst VU_WORST=1 /vu/bin/tst_program_unit 'upgrade:worst chip timing'"
} | awk -v only="$only" 'BEGIN { n = split(only, keep, ",") }
    n == 0 { print; next }
    { for (i = 1; i <= n; i++) if ($1 == keep[i]) { print; next } }' >"$list.new"
cmp -s "$list.new" "$list" && rm -f "$list.new" || mv "$list.new" "$list"
grep -q '^[^#[:space:]]' "$list" || fail "no test to run (--only $only)"

# Everything the image is made of; the image is rebuilt only when this changes.
inputs() {
    printf '%s\n' "$kpkg" "$here/run_guest.sh" "$here/../guest/init" "$list"
    printf '%s\n' "${bins[@]}" "$dfu_util" "${plugins[@]}" "$gadgetfs"
    find "${datas[@]}" -type f 2>/dev/null | sort
}
stamp="$(inputs | sort -u | while read -r f; do
    if [ -e "$f" ]; then stat -L -c '%n %s %Y' "$f"; else echo "$f"; fi
done | sha256sum | cut -d' ' -f1)"
image="$work/initramfs.cpio"
if [ ! -f "$image" ] || [ "$(cat "$work/image.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "Building the guest image"
    root="$work/root"
    rm -rf "$root"
    mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,run,usr/lib,usr/lib64,usr/bin,usr/share,vu/bin,vu/modules}
    ln -s usr/lib "$root/lib"
    ln -s usr/lib64 "$root/lib64"
    cp /bin/busybox "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    cp "$here/../guest/init" "$root/init"
    chmod 755 "$root/init"
    cp "$list" "$root/vu/tests.list"
    cp "${modules[@]}" "$root/vu/modules/"
    cp "$gadgetfs" "$root/vu/modules/gadgetfs.ko"
    copy_with_libs() {   # file, destination directory or "" for the same path
        local f="$1" dest="$2" lib
        if [ -n "$dest" ]; then cp -L "$f" "$dest/"; else mkdir -p "$root$(dirname "$f")"; cp -L "$f" "$root$f"; fi
        ldd "$f" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p' |
            while read -r lib; do
                [ -e "$root$lib" ] && continue
                mkdir -p "$root$(dirname "$lib")"
                cp -L "$lib" "$root$lib"
            done
    }
    for b in "${bins[@]}" "$dfu_util"; do
        [ -f "$b" ] || fail "missing program $b (not built?)"
        copy_with_libs "$b" "$root/vu/bin"
    done
    # Also where it is installed, for a build that runs the installed dfu-util.
    copy_with_libs "$dfu_util" ""
    for p in "${plugins[@]}"; do copy_with_libs "$p" ""; done
    for d in "${datas[@]}"; do
        [ -e "$d" ] || fail "missing $d"
        cp -rL "$d" "$root/vu/"
    done
    # Fonts for the offscreen platform: fontconfig's set-up and one family.
    cp -rL /etc/fonts "$root/etc/" 2>/dev/null
    mkdir -p "$root/usr/share/fonts/truetype"
    cp -r /usr/share/fonts/truetype/dejavu "$root/usr/share/fonts/truetype/" 2>/dev/null
    [ -d /usr/share/fontconfig ] && cp -r /usr/share/fontconfig "$root/usr/share/"
    echo "root:x:0:0:root:/tmp:/bin/sh" >"$root/etc/passwd"
    echo "root:x:0:" >"$root/etc/group"
    (cd "$root" && find . | cpio -o -H newc --quiet >"$image.new") || fail "cpio failed"
    mv "$image.new" "$image"
    echo "$stamp" >"$work/image.stamp"
    echo "Guest image: $(du -m "$image" | cut -f1) MB"
fi

# ---------------------------------------------------------------- boot
log="$work/console.log"
rm -f "$log"
echo "Booting the guest (QEMU, TCG); console in $log"
t0=$(date +%s)
timeout --foreground "$timeout" qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nographic -no-reboot \
    -kernel "$kernel" -initrd "$image" -nic none \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" -serial "file:$log" -monitor none \
    >"$work/qemu.out" 2>&1 </dev/null
qrc=$?
t1=$(date +%s)
# The tests' results, and the times they measured.
tr -d '\r' <"$log" | grep -E '^VU: ([^|]|\| .*(TIMING: |(download|read-back) of [0-9]+ bytes))' |
    sed 's/QINFO *: [^)]*) TIMING: /TIMING: /' || true
[ "$qrc" -eq 124 ] && { tail -n 40 "$log"; fail "the guest did not finish within $timeout s"; }
[ "$qrc" -eq 0 ] || { cat "$work/qemu.out"; tail -n 40 "$log"; fail "QEMU failed (exit $qrc)"; }
summary="$(tr -d '\r' <"$log" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -n 1)"
[ -n "$summary" ] || { tail -n 40 "$log"; fail "no closing 'N passed, N failed' line from the guest"; }
echo "Guest: $summary (wall $((t1 - t0)) s)"
if ! echo "$summary" | grep -q ' 0 failed$'; then
    # The output of the failed tests.
    tr -d '\r' <"$log" | awk '/^VU: RUN /{buf=""} {buf=buf $0 "\n"} /^VU: FAIL /{printf "%s", buf}'
    exit 1
fi
case "$summary" in 0\ passed*) fail "no test ran in the guest" ;; esac
exit 0

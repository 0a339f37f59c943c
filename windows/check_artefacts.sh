#!/usr/bin/env bash
# Checks what scripts/windows.sh made, under Wine (its prefix and WINEPATH
# set by the caller), as the Debian package's check does for the package:
# the zip's file list and its programs where it is unpacked; the installer,
# silently, for the current user and for all users: the installed tree, the
# Start-menu entry, what Apps & features shows, the programs from the
# installed place, and an uninstaller that leaves nothing; the signatures
# made with the throw-away certificate.
#
#   bash windows/check_artefacts.sh BUILD STAGE ZIP SETUP VERSION [TEST_SETUP CERT]
#
# TEST_SETUP: an installer signed with the throw-away certificate CERT, with
# the driver offered (a stand-in catalog): installed for the current user
# with /WithDriver, which skips the driver with its reason.
set -uo pipefail
build="$1" stage="$2" zip="$3" setup="$4" version="$5" test_setup="${6:-}" cert="${7:-}"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
key='Software\Microsoft\Windows\CurrentVersion\Uninstall\LumetraFirmwareUpgradeTool'
work="$build/check"
rm -rf "$work" && mkdir -p "$work"

# The files under a folder, relative, sorted.
files_of() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
# Without Qt's own environment: the folder must run on what it carries.
# WINEPATH points at the build's DLLs: cleared, so that only the folder's
# own are found.
in_folder() { env -u WINEPATH "$@"; }

# The command line from a folder: its versions, and an upgrade of the
# simulated unit (in a state directory of this check's own).
check_programs() {   # folder (Unix path), what
    local dir="$1" what="$2" out
    out="$(in_folder wine "$dir/lumetra-upgrade-cli.exe" --version 2>&1 | tr -d '\r')"
    if grep -q "^lumetra-upgrade-cli $version\$" <<<"$out" \
        && grep -q "^dfu-util 0.11: carried in this program" <<<"$out" \
        && grep -q "^libusb 1\.[0-9.]*: linked into the carried dfu-util" <<<"$out"; then
        pass "$what: lumetra-upgrade-cli.exe --version names the carried dfu-util and libusb"
    else
        fail "$what: lumetra-upgrade-cli.exe --version said: $out"
    fi
    out="$(in_folder wine "$dir/lumetra-upgrade.exe" --version 2>&1 | tr -d '\r')"
    grep -q "^lumetra-upgrade $version\$" <<<"$out" \
        && pass "$what: lumetra-upgrade.exe --version" || fail "$what: lumetra-upgrade.exe --version said: $out"
    local state="$work/sim-state-$RANDOM"
    mkdir -p "$state"
    DFU_UTIL_SIM_STATE="$(winepath -w "$state")" in_folder wine "$dir/simulator/dfu-util_simulator.exe" \
        --dfu-util-command setup_prepared_config older_revision >/dev/null 2>&1
    : >"$state/fast"
    out="$(DFU_UTIL_SIM_STATE="$(winepath -w "$state")" in_folder wine "$dir/lumetra-upgrade-cli.exe" \
           upgrade --simulator 2>&1 | tr -d '\r')"
    local rc=${PIPESTATUS[0]}
    if grep -q "^315A28A0B956: upgraded from C2 to C3 and verified\$" <<<"$out"; then
        pass "$what: lumetra-upgrade-cli.exe upgrade --simulator verified the simulated unit"
    else
        fail "$what: upgrade --simulator (exit $rc): $(tail -n 3 <<<"$out")"
    fi
}

# --- the zip --------------------------------------------------------------------------
unpacked="$work/unzipped"
mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip") || fail "the zip does not unpack"
top="$(ls "$unpacked")"
[ "$top" = "$(basename "$stage")" ] && pass "the zip holds one folder, $top" || fail "the zip's top: $top"
files_of "$stage" >"$work/stage.list"
files_of "$unpacked/$top" >"$work/zip.list"
if diff -u "$work/stage.list" "$work/zip.list"; then pass "the zip holds the installed folder's files"; else fail "zip file list"; fi
# What the folder holds: the two programs, Qt's DLLs and plugins, the
# compiler's runtime, the simulator; nothing else.
cat >"$work/expected.list" <<'EOF'
Qt5Core.dll
Qt5Gui.dll
Qt5Widgets.dll
imageformats/qjpeg.dll
libgcc_s_seh-1.dll
libstdc++-6.dll
libwinpthread-1.dll
lumetra-upgrade-cli.exe
lumetra-upgrade.exe
platforms/qwindows.dll
simulator/README.md
simulator/configs/*.conf
simulator/dfu-util_simulator.exe
simulator/firmware.bin
styles/qwindowsvistastyle.dll
EOF
sed 's|^simulator/configs/[^/]*\.conf$|simulator/configs/*.conf|' "$work/zip.list" | uniq >"$work/zip.pattern"
if diff -u "$work/expected.list" "$work/zip.pattern"; then pass "the folder's file list"; else fail "the folder holds other files"; fi
check_programs "$unpacked/$top" "unzipped"

# --- the installer ----------------------------------------------------------------------
reg_value() {   # root key, value name
    wine reg query "$1\\$key" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# The uninstaller copies itself away and returns at once: wait until the
# folder has gone.
wait_gone() {
    local i
    for i in $(seq 1 120); do [ -e "$1" ] || return 0; sleep 0.5; done
    return 1
}
check_install() {   # installer, mode (CurrentUser or AllUsers), root key, extra options...
    local installer="$1" mode="$2" root="$3"; shift 3
    local what="installed for ${mode/CurrentUser/the current user}"
    what="${what/AllUsers/all users}"
    wine "$installer" /S "/$mode" "$@" >/dev/null 2>&1
    local location
    location="$(reg_value "$root" InstallLocation)"
    if [ -z "$location" ]; then fail "$what: no InstallLocation in $root\\$key"; return; fi
    local dir
    dir="$(winepath -u "$location" 2>/dev/null)"
    dir="${dir%/}"
    pass "$what: in $location"
    files_of "$dir" >"$work/installed.list"
    { cat "$work/stage.list"; echo "driver/lumetra-winusb.inf"; [ ! -f "$build/driver/lumetra-winusb.cat" ] || echo "driver/lumetra-winusb.cat"; echo "uninstall.exe"; } \
        | LC_ALL=C sort >"$work/installed.expected"
    if [ "$installer" != "$setup" ]; then
        echo "driver/lumetra-winusb.cat" >>"$work/installed.expected"
        LC_ALL=C sort -u -o "$work/installed.expected" "$work/installed.expected"
    fi
    if diff -u "$work/installed.expected" "$work/installed.list"; then pass "$what: the installed files"; else fail "$what: installed file list"; fi
    local v
    for v in DisplayName DisplayVersion Publisher DisplayIcon EstimatedSize UninstallString; do
        [ -n "$(reg_value "$root" "$v")" ] || fail "$what: Apps & features lacks $v"
    done
    [ "$(reg_value "$root" DisplayName)" = "Lumetra Firmware Upgrade Tool" ] \
        && [ "$(reg_value "$root" DisplayVersion)" = "$version" ] && [ "$(reg_value "$root" Publisher)" = "Lumetra" ] \
        && pass "$what: Apps & features shows name, version $version, publisher, icon, size" \
        || fail "$what: Apps & features: $(reg_value "$root" DisplayName) $(reg_value "$root" DisplayVersion)"
    local menu
    if [ "$mode" = CurrentUser ]; then
        menu="$(winepath -u 'C:\users\root\AppData\Roaming\Microsoft\Windows\Start Menu\Programs' 2>/dev/null)"
        [ -d "$menu" ] || menu="$WINEPREFIX/drive_c/users/$USER/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
    else
        menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
    fi
    local lnk="$menu/Lumetra Firmware Upgrade Tool.lnk"
    if [ -f "$lnk" ] && python3 - "$lnk" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
text = data.decode("utf-16-le", "ignore") + data.decode("latin-1")
sys.exit(0 if "lumetra-upgrade.exe" in text and "-l" in text else 1)
PY
    then pass "$what: the Start-menu entry starts lumetra-upgrade.exe -l"; else fail "$what: no Start-menu entry with -l ($lnk)"; fi
    [ "$installer" = "$setup" ] && check_programs "$dir" "$what"
    if [ -n "$cert" ] && [ "$installer" != "$setup" ]; then
        osslsigncode verify -CAfile "$cert" -in "$dir/uninstall.exe" >"$work/verify.log" 2>&1 \
            && pass "$what: the uninstaller's signature verifies" || { cat "$work/verify.log"; fail "$what: uninstaller signature"; }
        [ -z "$(reg_value "$root" DriverPackage)" ] \
            && pass "$what: the driver, asked for, was not installed for one user (it needs administrator rights)" \
            || fail "$what: a driver package was recorded for a per-user installation"
    fi
    # The uninstaller, as Apps & features runs it.
    wine "$dir/uninstall.exe" /S "/$mode" >/dev/null 2>&1
    if wait_gone "$dir"; then pass "$what: the uninstaller removed the folder"; else fail "$what: left $(files_of "$dir" | head -5 | tr '\n' ' ')"; fi
    [ ! -e "$lnk" ] && pass "$what: the Start-menu entry is gone" || fail "$what: the Start-menu entry stays"
    wine reg query "$root\\$key" >/dev/null 2>&1 && fail "$what: the registry entry stays" || pass "$what: the registry entry is gone"
}
check_install "$setup" CurrentUser HKCU
check_install "$setup" AllUsers HKLM

# --- the signatures (throw-away certificate) -------------------------------------------------
if [ -n "$test_setup" ]; then
    for f in "$build/signing-test/lumetra-upgrade.exe" "$build/signing-test/lumetra-upgrade-cli.exe" "$test_setup"; do
        osslsigncode verify -CAfile "$cert" -in "$f" >"$work/verify.log" 2>&1 \
            && pass "signed with the throw-away certificate and verified: $(basename "$f")" \
            || { cat "$work/verify.log"; fail "signature of $f"; }
    done
    check_install "$test_setup" CurrentUser HKCU /WithDriver
fi

echo "artefact checks: $failures failed"
[ $failures -eq 0 ]

#!/usr/bin/env bash
# The Windows build on Debian 12, as root: installs the cross compiler, Wine,
# NSIS and osslsigncode, builds Qt for Windows x86_64 once into a cache
# outside the work tree, cross-builds libusb and dfu-util from Debian's
# source packages, prepares a fresh Wine prefix, cross-builds the tool, runs
# its Windows tests under Wine, and makes the portable zip and the installer
# (signed when a certificate is given), which it checks under Wine.
#
#   bash scripts/windows.sh [BUILD_DIR]      (default build/windows)
#
# LUMETRA_JOBS (default: the number of cores) sets the build's parallelism
# (and the tests'); LUMETRA_WIN_TESTS=0 leaves the tests under Wine out (the
# zip, the installer and their checks still run);
# LUMETRA_WIN_CACHE (default /var/cache/lumetra-upgrade) the cache, whose
# entries are keyed by the versions and options that made them, so a change
# of any rebuilds that entry and nothing else.
#
# Signing (Authenticode, osslsigncode): LUMETRA_SIGN_PKCS12 names the
# certificate and key (a .p12/.pfx file), LUMETRA_SIGN_PASSWORD_FILE a file
# that holds its password (or LUMETRA_SIGN_PASSWORD holds it; it is then
# written to a private file, never passed on a command line or logged),
# LUMETRA_SIGN_TIMESTAMP an optional RFC 3161 time-stamping URL. Without a
# certificate the artefacts are unsigned and the script says so; its checks
# sign copies with a throw-away certificate of their own either way.
#
# The unit's USB driver: LUMETRA_WINUSB_CATALOG names the catalog
# (lumetra-winusb.cat) that the vendor made for windows/lumetra-winusb.inf
# and signed (README); only with it does the installer offer the driver.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(mkdir -p "${1:-$top/build/windows}" && cd "${1:-$top/build/windows}" && pwd)"
jobs="${LUMETRA_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cache="${LUMETRA_WIN_CACHE:-/var/cache/lumetra-upgrade}"
triple=x86_64-w64-mingw32

log() { echo "=== $*"; }
die() { echo "windows.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (it installs Debian packages and writes $cache)"

# --- Debian packages ---------------------------------------------------------
# qtbase5-dev-tools gives the host moc, rcc and uic of the same Qt version;
# qtbase5-dev the host Qt for the build-time tools (the icon).
packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev qtbase5-dev qtbase5-dev-tools
          g++ make cmake pkg-config perl python3 xz-utils ca-certificates nsis osslsigncode openssl xvfb)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Qt's mkspec calls the unsuffixed compiler: it must be the POSIX-threads one
# (std::thread and friends), which is the only one unless g++-mingw-w64-x86-64-win32
# is installed too.
"$triple-g++" -v 2>&1 | grep -q '^Thread model: posix' \
    || die "$triple-g++ is not the POSIX-threads compiler; run: update-alternatives --set $triple-g++ /usr/bin/$triple-g++-posix (and the same for $triple-gcc)"

version_of() { dpkg-query -W -f='${Version}' "$1"; }
qt_version="$(version_of qtbase5-dev-tools)"
gcc_version="$(version_of g++-mingw-w64-x86-64-posix)"
crt_version="$(version_of mingw-w64-x86-64-dev)"
mkdir -p "$cache"
# One writer of the cache at a time; a second run waits here.
exec 9>"$cache/.lock"
flock 9

# --- Debian source packages ----------------------------------------------------
# A private apt configuration with one deb-src list, so the system's sources
# and package lists stay as they are; removed when the script ends.
apt_dir=""
cleanup() {
    [ -n "$apt_dir" ] && rm -rf "$apt_dir"
    if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT
# Made in this shell (not in a subshell), so that cleanup finds it.
apt_setup() {
    [ -z "$apt_dir" ] || return 0
    apt_dir="$(mktemp -d /tmp/lumetra-apt.XXXXXX)"
    mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial"
    : >"$apt_dir/sources.list"
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' \
        http://deb.debian.org/debian "bookworm bookworm-updates" "$keyring" \
        http://deb.debian.org/debian-security bookworm-security "$keyring" \
        >"$apt_dir/parts/lumetra-src.sources"
    apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
              -o "APT::Sandbox::User=root")
    apt-get "${apt_opts[@]}" update -qq >/dev/null
}
fetch_source() {   # package=version, unpacked into ./src
    apt_setup
    apt-get "${apt_opts[@]}" source -qq --download-only "$1" >/dev/null
    # apt has checked the files against the archive's signed index; the
    # .dsc's own signature is by a maintainer's key, which is not here.
    dpkg-source -x ./*.dsc src >dpkg-source.log 2>&1 || { cat dpkg-source.log; return 1; }
}

# --- Qt for Windows ----------------------------------------------------------
# Only what the tool needs: Core, Gui, Widgets, Test, the entry point, and the
# windows, offscreen and minimal platforms, the image formats (the background
# is a JPEG) and the Vista style. The +dfsg source lacks wintab, hence no
# tablet events.
qt_options=(-xplatform win32-g++ -device-option CROSS_COMPILE=$triple- -opensource -confirm-license
            -release -shared -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-openssl
            -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-pcre -qt-harfbuzz
            -no-feature-tabletevent -no-feature-sql -no-feature-vnc)
qt_modules=(sub-winmain sub-testlib sub-widgets sub-platformsupport sub-3rdparty-libjpeg)
qt_plugins=(sub-platforms sub-imageformats sub-styles)
opt_hash="$(printf '%s\n' "${qt_options[@]}" "${qt_modules[@]}" "${qt_plugins[@]}" | sha256sum | cut -c1-12)"
qt_key="qt-${qt_version}-mingw-${gcc_version}-crt-${crt_version}-${opt_hash}"
qt_key="${qt_key//[^A-Za-z0-9.+_-]/_}"
qt_prefix="$cache/$qt_key"
if [ ! -f "$qt_prefix/.complete" ]; then
    log "building Qt $qt_version for Windows into $qt_prefix (once; -j$jobs)"
    qt_start=$SECONDS
    rm -rf "$qt_prefix" "$qt_prefix.build"
    mkdir -p "$qt_prefix.build" && cd "$qt_prefix.build"
    fetch_source "qtbase-opensource-src=$qt_version"
    mkdir obj && cd obj
    ../src/configure -prefix "$qt_prefix" "${qt_options[@]}" >../configure.log 2>&1 \
        || { tail -n 40 ../configure.log; die "Qt configure failed (log: $qt_prefix.build/configure.log)"; }
    make sub-src-qmake_all >../make.log 2>&1 \
        && make -j"$jobs" -C src "${qt_modules[@]}" >>../make.log 2>&1 \
        && make -j"$jobs" -C src/plugins "${qt_plugins[@]}" >>../make.log 2>&1 \
        || { tail -n 40 ../make.log; die "Qt build failed (log: $qt_prefix.build/make.log)"; }
    # Install what was built: qmake and the mkspecs (Qt's CMake files need
    # them), the modules, the plugins.
    {
        make sub-qmake-qmake-aux-pro-install_subtargets install_mkspecs
        for m in corelib gui widgets testlib winmain platformsupport platformheaders; do
            make -C "src/$m" install
        done
        for p in platforms imageformats styles; do make -C "src/plugins/$p" install; done
    } >../install.log 2>&1 || { tail -n 40 ../install.log; die "Qt install failed (log: $qt_prefix.build/install.log)"; }
    printf 'Debian qtbase-opensource-src %s\nmingw-w64 g++ %s, runtime %s\nconfigure %s\nbuilt %s\n' \
        "$qt_version" "$gcc_version" "$crt_version" "${qt_options[*]}" \
        "${qt_modules[*]} ${qt_plugins[*]}" >"$qt_prefix/KEY.txt"
    touch "$qt_prefix/.complete"
    cd "$cache" && rm -rf "$qt_prefix.build"
    log "Qt built in $((SECONDS - qt_start)) s, $(du -sh "$qt_prefix" | cut -f1)"
else
    log "Qt for Windows from the cache: $qt_prefix"
fi

# --- libusb and dfu-util -------------------------------------------------------
# dfu-util statically linked, so the tool carries one file (it then needs only
# KERNEL32 and msvcrt).
# The versions Debian offers now (their source packages carry the same).
candidate() { apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1; }
[ -n "$(candidate dfu-util)" ] || apt-get update -q >/dev/null
libusb_version="$(candidate libusb-1.0-0)"
dfu_version="$(candidate dfu-util)"
[ -n "$libusb_version" ] && [ -n "$dfu_version" ] || die "apt-cache knows no libusb-1.0-0 or dfu-util"
dfu_key="dfu-util-${dfu_version}-libusb-${libusb_version}-mingw-${gcc_version}-crt-${crt_version}-static"
dfu_key="${dfu_key//[^A-Za-z0-9.+_-]/_}"
dfu_prefix="$cache/$dfu_key"
if [ ! -f "$dfu_prefix/.complete" ]; then
    log "building libusb $libusb_version and dfu-util $dfu_version for Windows into $dfu_prefix"
    rm -rf "$dfu_prefix" "$dfu_prefix.build"
    mkdir -p "$dfu_prefix.build/libusb" "$dfu_prefix.build/dfu-util"
    cross=(--host=$triple CC=$triple-gcc-posix)
    apt_setup
    (
        cd "$dfu_prefix.build/libusb" && fetch_source "libusb-1.0=$libusb_version" && cd src
        ./configure "${cross[@]}" --prefix="$dfu_prefix" --enable-static --disable-shared >../build.log 2>&1
        make -j"$jobs" install >>../build.log 2>&1
    ) || { tail -n 30 "$dfu_prefix.build/libusb/build.log"; die "libusb cross build failed"; }
    (
        cd "$dfu_prefix.build/dfu-util" && fetch_source "dfu-util=$dfu_version" && cd src
        PKG_CONFIG="pkg-config --static" PKG_CONFIG_LIBDIR="$dfu_prefix/lib/pkgconfig" \
            ./configure "${cross[@]}" --prefix="$dfu_prefix" LDFLAGS=-static >../build.log 2>&1
        make -j"$jobs" >>../build.log 2>&1
        mkdir -p "$dfu_prefix/bin" && cp src/dfu-util.exe "$dfu_prefix/bin/"
    ) || { tail -n 30 "$dfu_prefix.build/dfu-util/build.log"; die "dfu-util cross build failed"; }
    $triple-strip "$dfu_prefix/bin/dfu-util.exe"
    # Where the files came from, for what the tool's --version says
    # (cmake/dfu_util.cmake reads it).
    {
        echo "dfu-util=Debian source package dfu-util $dfu_version, built for Windows with libusb linked in"
        echo "libusb=Debian source package libusb-1.0 $libusb_version, built for Windows"
        echo "libusb-version=$(sed -n 's/^Version: *//p' "$dfu_prefix/lib/pkgconfig/libusb-1.0.pc")"
    } >"$dfu_prefix/bin/PROVENANCE"
    touch "$dfu_prefix/.complete"
    rm -rf "$dfu_prefix.build"
fi
log "dfu-util for Windows: $dfu_prefix/bin/dfu-util.exe"
flock -u 9

# --- Wine ----------------------------------------------------------------------
# A fresh prefix for each run, without the .NET and HTML engine installers
# (they would wait for a download), and without its debugger, which would
# otherwise write a register dump into the output of a child that the tests
# crash on purpose. The server is started first and kept while the tests
# run, with its services (started by the first program), so that no test
# waits for them or has its output held open by them.
export WINEPREFIX="$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
log "making the Wine prefix $WINEPREFIX"
rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || die "wine cannot run cmd in $WINEPREFIX"
# Wine passes no QT_* variable from this environment to its programs, but
# it does pass the prefix's own user environment: QtTest writes to stderr
# instead of OutputDebugString, and the tests run without a display.
for var in QT_FORCE_STDERR_LOGGING=1 QT_QPA_PLATFORM=offscreen; do
    wine reg add 'HKCU\Environment' /v "${var%%=*}" /t REG_SZ /d "${var#*=}" /f >/dev/null 2>&1 \
        || die "cannot set ${var%%=*} in $WINEPREFIX"
done
# The DLLs the programs of the build tree load: Qt's and the compiler's
# runtime (an installation carries its own copies beside the programs).
gcc_runtime="$(dirname "$($triple-g++-posix -print-file-name=libstdc++-6.dll)")"
pthread_dir="$(dirname "$($triple-g++-posix -print-file-name=libwinpthread-1.dll)")"
winpath() { echo "Z:${1//\//\\}"; }
export WINEPATH="$(winpath "$qt_prefix/bin");$(winpath "$gcc_runtime");$(winpath "$pthread_dir")"

# --- the tool --------------------------------------------------------------------
log "configuring the Windows build in $build/cmake"
# The programs are handed out: the source tree's place on this machine stays
# out of them (file names in log contexts, debug information).
cmake -S "$top" -B "$build/cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS="-ffile-prefix-map=$top/=" -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$top/=" \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
      -DLUMETRA_WIN_QT_PREFIX="$qt_prefix" \
      -DLUMETRA_DFU_UTIL_PROGRAM="$dfu_prefix/bin/dfu-util.exe" >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log"; die "configure failed"; }
status=0
log "building the programs and the tests (-j$jobs)"
set +e
cmake --build "$build/cmake" -j "$jobs" >"$build/build.log" 2>&1
rc=$?
set -e
grep -E "warning:|error:" "$build/build.log" || true
[ $rc -eq 0 ] || die "build failed (log: $build/build.log)"
if grep -q "warning:" "$build/build.log"; then echo "build has warnings"; status=1; fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/cmake/CMakeCache.txt")"
[ -n "$version" ] || die "no project version in $build/cmake/CMakeCache.txt"

if [ "${LUMETRA_WIN_TESTS:-1}" != 0 ]; then
    log "tests under Wine"
    # What the first Qt program starts in Wine (its desktop and services)
    # keeps the standard output it was started with: here /dev/null, not a
    # test's pipe, which ctest would then wait on until the test's time-out.
    wine "$build/cmake/bin/tst_device_product.exe" >/dev/null 2>&1 || true
    # With every test at once under Wine, a test has now and then failed
    # without a fault of its own that any run repeated (a program that did
    # not end, a simulated unit that read as blank, seen in about one run
    # of five on a loaded machine): a failed test runs once more, its first
    # failure stays in the log, and the tests that needed it are named.
    set +e
    (cd "$build/cmake" && ctest -j "$jobs" --output-on-failure --no-tests=error --timeout 600 \
                                --repeat until-pass:2) 2>&1 \
        | tee "$build/ctest.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    set -e
    again="$(sed -nE 's/^[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*/\1/p' \
             "$build/ctest.log" | sort -u | tr '\n' ' ')"
    [ -z "$again" ] || echo "windows.sh: under Wine these failed once and ran again: $again"
    log "a logoff during a write, under Wine with the windows platform"
    bash "$top/windows/check_session_end.sh" "$build" || status=1
fi

# --- the folder, the zip, the installer ----------------------------------------------
# What an installation holds: the two programs (stripped), the Qt DLLs and
# plugins they load, the compiler's runtime, and the simulator.
name="lumetra-upgrade-$version-windows-x64"
stage="$build/stage/$name"
log "the installed folder: $stage"
rm -rf "$build/stage" && mkdir -p "$build/stage"
cmake --install "$build/cmake" --prefix "$stage" --strip >"$build/install.log" 2>&1 \
    || { cat "$build/install.log"; die "cmake --install failed"; }
ico="$(sed -n 's/^LUMETRA_ICO:INTERNAL=//p' "$build/cmake/CMakeCache.txt")"

# --- signing ---
signer="$top/windows/sign.sh"
release_signed=0
if [ -n "${LUMETRA_SIGN_PKCS12:-}" ]; then
    log "signing the programs with $LUMETRA_SIGN_PKCS12"
    for exe in "$stage"/lumetra-upgrade.exe "$stage"/lumetra-upgrade-cli.exe; do
        bash "$signer" "$exe" || die "signing $exe failed"
    done
    release_signed=1
else
    echo "windows.sh: no certificate given (LUMETRA_SIGN_PKCS12): the programs and the installer are unsigned"
fi

log "the zip: $build/$name.zip"
rm -f "$build/$name.zip"
(cd "$build/stage" && cmake -E tar cf "$build/$name.zip" --format=zip "$name")

# The installer's file lists, from the folder itself (the uninstaller
# removes what the installer wrote, by name, and nothing else).
driver_dir="$build/driver"
rm -rf "$driver_dir" && mkdir -p "$driver_dir"
cp "$top/windows/lumetra-winusb.inf" "$driver_dir/"
driver_define=()
if [ -n "${LUMETRA_WINUSB_CATALOG:-}" ]; then
    [ -f "$LUMETRA_WINUSB_CATALOG" ] || die "LUMETRA_WINUSB_CATALOG=$LUMETRA_WINUSB_CATALOG is not a file"
    cp "$LUMETRA_WINUSB_CATALOG" "$driver_dir/lumetra-winusb.cat"
    driver_define=(-DWITH_DRIVER)
    echo "windows.sh: the installer offers the USB driver (catalog $LUMETRA_WINUSB_CATALOG)"
else
    echo "windows.sh: no signed driver catalog (LUMETRA_WINUSB_CATALOG): the installer carries the INF but does not offer the driver"
fi
nsis_lists() {   # stage, driver dir, files.nsh, unfiles.nsh
    python3 - "$@" <<'PY'
import os, sys
stage, driver, files_out, unfiles_out = sys.argv[1:5]
def win(p): return p.replace("/", "\\")
entries = []
for root, dirs, names in os.walk(stage):
    dirs.sort()
    rel = os.path.relpath(root, stage)
    for n in sorted(names):
        entries.append(((rel if rel != "." else ""), os.path.join(root, n), n))
for n in sorted(os.listdir(driver)):
    entries.append(("driver", os.path.join(driver, n), n))
size = sum(os.path.getsize(e[1]) for e in entries)
with open(files_out, "w") as f:
    current = None
    for rel, path, n in entries:
        if rel != current:
            f.write('SetOutPath "$INSTDIR%s"\n' % ("\\" + win(rel) if rel else ""))
            current = rel
        f.write('File "%s"\n' % path)
    f.write('SetOutPath "$INSTDIR"\n')
with open(unfiles_out, "w") as f:
    for rel, path, n in entries:
        f.write('Delete "$INSTDIR\\%s"\n' % win(os.path.join(rel, n)))
    dirs = sorted({e[0] for e in entries if e[0]}, key=lambda d: -d.count("/"))
    for d in dirs:
        parts = d.split("/")
        for i in range(len(parts), 0, -1):
            f.write('RMDir "$INSTDIR\\%s"\n' % win("/".join(parts[:i])))
print((size + 1023) // 1024)
PY
}
make_installer() {   # output, extra makensis options...
    local out="$1"; shift
    local size_kb
    size_kb="$(nsis_lists "$stage" "$driver_dir" "$build/files.nsh" "$build/unfiles.nsh")"
    makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out" -DFILES="$build/files.nsh" \
             -DUNFILES="$build/unfiles.nsh" -DSIZE_KB="$size_kb" -DICON="$ico" "$@" \
             "$top/windows/installer.nsi" >"$out.log" 2>&1 \
        || { cat "$out.log"; die "makensis failed"; }
}
setup="$build/lumetra-upgrade-$version-setup.exe"
log "the installer: $setup"
sign_define=()
[ $release_signed -eq 0 ] || sign_define=(-DSIGN="bash $signer")
make_installer "$setup" "${driver_define[@]}" "${sign_define[@]}"
if [ $release_signed -eq 1 ]; then
    bash "$signer" "$setup" || die "signing $setup failed"
    for f in "$stage"/lumetra-upgrade.exe "$stage"/lumetra-upgrade-cli.exe "$setup"; do
        osslsigncode verify -in "$f" >"$build/verify.log" 2>&1 \
            || { cat "$build/verify.log"; die "the signature of $f does not verify"; }
    done
    echo "windows.sh: signed and verified: the programs, the uninstaller, the installer"
fi

# --- signing, checked with a throw-away certificate ---------------------------------------
# Made here, kept in the build directory only, never trusted anywhere: the
# copies signed with it, and an installer that offers the driver (with a
# stand-in catalog) and whose uninstaller is signed, prove the signing path.
test_sign="$build/signing-test"
rm -rf "$test_sign" && mkdir -p "$test_sign" && chmod 700 "$test_sign"
(umask 077 && openssl rand -hex 24 >"$test_sign/password")
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -subj "/CN=Lumetra throw-away test signing" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$test_sign/key.pem" -out "$test_sign/cert.pem" -passout "file:$test_sign/password" \
    >"$test_sign/openssl.log" 2>&1 \
    && cp "$test_sign/password" "$test_sign/password.out" \
    && openssl pkcs12 -export -inkey "$test_sign/key.pem" -in "$test_sign/cert.pem" -out "$test_sign/test.p12" \
           -passin "file:$test_sign/password" -passout "file:$test_sign/password.out" >>"$test_sign/openssl.log" 2>&1 \
    || { cat "$test_sign/openssl.log"; die "the throw-away certificate cannot be made"; }
cp "$stage/lumetra-upgrade.exe" "$stage/lumetra-upgrade-cli.exe" "$test_sign/"
test_setup="$test_sign/lumetra-upgrade-$version-setup.exe"
(
    export LUMETRA_SIGN_PKCS12="$test_sign/test.p12" LUMETRA_SIGN_PASSWORD_FILE="$test_sign/password"
    unset LUMETRA_SIGN_PASSWORD LUMETRA_SIGN_TIMESTAMP
    bash "$signer" "$test_sign/lumetra-upgrade.exe" && bash "$signer" "$test_sign/lumetra-upgrade-cli.exe" || exit 1
    if [ ! -f "$driver_dir/lumetra-winusb.cat" ]; then
        printf 'a stand-in for the signed catalog, for the installer check only\n' >"$driver_dir/lumetra-winusb.cat"
        stand_in_cat=1
    fi
    make_installer "$test_setup" -DWITH_DRIVER -DSIGN="bash $signer"
    [ -z "${stand_in_cat:-}" ] || rm -f "$driver_dir/lumetra-winusb.cat"
    bash "$signer" "$test_setup"
) || die "signing with the throw-away certificate failed"
# The password is in its file alone: in no log this run wrote.
if grep -rqF "$(cat "$test_sign/password")" "$build"/*.log "$build"/*/*.log "$test_sign"/*.log 2>/dev/null; then
    echo "windows.sh: the signing password appears in a log"; status=1
fi

# --- checks of the folder, the zip and the installer under Wine -------------------------------
log "checking the zip, the installer and the signatures"
bash "$top/windows/check_artefacts.sh" "$build" "$stage" "$build/$name.zip" "$setup" "$version" \
    "$test_setup" "$test_sign/cert.pem" || status=1

exit $status

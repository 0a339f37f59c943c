#!/usr/bin/env bash
# The Windows build on Debian 12, as root: installs the cross compiler and
# Wine, builds Qt for Windows x86_64 once into a cache outside the work tree,
# cross-builds libusb and dfu-util from Debian's source packages, prepares a
# fresh Wine prefix, then cross-builds the tool and runs its Windows tests
# under Wine.
#
#   bash scripts/windows.sh [BUILD_DIR]      (default build/windows)
#
# LUMETRA_JOBS (default: the number of cores) sets the build's parallelism;
# LUMETRA_WIN_CACHE (default /var/cache/lumetra-upgrade) the cache, whose
# entries are keyed by the versions and options that made them, so a change
# of any rebuilds that entry and nothing else.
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
          g++ make cmake pkg-config perl python3 xz-utils ca-certificates)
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
# (they would wait for a download). The server is started first and kept
# while the tests run, so that no test waits for Wine's services to start.
export WINEPREFIX="$build/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
# The DLLs the programs load: Qt's and the compiler's runtime.
gcc_runtime="$(dirname "$($triple-g++-posix -print-file-name=libstdc++-6.dll)")"
pthread_dir="$(dirname "$($triple-g++-posix -print-file-name=libwinpthread-1.dll)")"
winpath() { echo "Z:${1//\//\\}"; }
export WINEPATH="$(winpath "$qt_prefix/bin");$(winpath "$gcc_runtime");$(winpath "$pthread_dir")"

# --- the tool --------------------------------------------------------------------
log "configuring the Windows build in $build/cmake"
cmake -S "$top" -B "$build/cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
      -DLUMETRA_WIN_QT_PREFIX="$qt_prefix" \
      -DLUMETRA_DFU_UTIL_PROGRAM="$dfu_prefix/bin/dfu-util.exe" >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log"; die "configure failed"; }
status=0
# Until the frame and the command line are ported, what builds for Windows
# and its tests; the rest is built too, and what does not build yet is listed.
targets=(${LUMETRA_WIN_TARGETS:-lumetra_device lumetra_dfu_readers lumetra_resources
         tst_device_product tst_device_otp_info tst_device_fw_info
         tst_dfu_output tst_unit_identity tst_dfuse_file})
tests="${LUMETRA_WIN_TESTS:-^(tst_device_(product|otp_info|fw_info)|tst_dfu_output|tst_unit_identity|tst_dfuse_file)\$}"
log "building ${targets[*]}"
set +e
cmake --build "$build/cmake" -j "$jobs" --target "${targets[@]}" >"$build/build.log" 2>&1
rc=$?
set -e
grep -E "warning:|error:" "$build/build.log" || true
[ $rc -eq 0 ] || { echo "build failed (log: $build/build.log)"; status=1; }
if grep -q "warning:" "$build/build.log"; then echo "build has warnings"; status=1; fi
log "building the rest (not all of it builds for Windows yet)"
set +e
cmake --build "$build/cmake" -j "$jobs" -- -k >"$build/build-all.log" 2>&1
set -e
not_yet="$(grep -E '(error|fatal error):' "$build/build-all.log" | cut -d: -f1 | sort -u)"
[ -z "$not_yet" ] || { echo "not compiling for Windows yet (what depends on these was not tried):"; echo "$not_yet" | sed "s|^$top/|  |"; }

log "tests under Wine"
set +e
(cd "$build/cmake" && ctest --output-on-failure --no-tests=error --timeout 300 -R "$tests") 2>&1 \
    | tee "$build/ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
set -e
exit $status

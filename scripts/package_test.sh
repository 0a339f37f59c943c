#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree under build/package and
# checks it: lintian, the desktop entry and the AppStream metainfo, the files
# it must hold, and the unpacked program in simulator mode (window, B2 against
# older_revision, a clean end on SIGTERM). As root, and when no copy of the
# package is installed yet, it also installs the package with apt-get, runs
# the installed program the same way as an unprivileged user, and removes the
# package again. Exits non-zero when anything fails.
#
#   scripts/package_test.sh [BUILD_DIR]     (default build/package)
set -u
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
. scripts/deps.sh
lumetra_ensure_packages "${LUMETRA_PACKAGE_TOOLS[@]}" || exit 1

work="$(realpath -m "${1:-build/package}")"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

version="$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
arch="$(dpkg --print-architecture)"
deb="$work/lumetra-upgrade_${version}_${arch}.deb"
app_id="com.lumetra.upgrade"

# ------------------------------------------------------------ build

# dpkg-buildpackage puts its results beside the source directory, so the
# source is a copy inside the build directory (without earlier builds).
rm -rf "$work"
src="$work/lumetra-upgrade-$version"
mkdir -p "$src"
tar -C "$top" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$src" -xf -

if ! (cd "$src" && dpkg-checkbuilddeps) 2>/dev/null; then
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing the build dependencies of debian/control"
        DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q "$src" >"$work/build-dep.log" 2>&1 ||
            { cat "$work/build-dep.log"; echo "apt-get build-dep failed"; exit 1; }
    else
        (cd "$src" && dpkg-checkbuilddeps)
        echo "Run as root to install the build dependencies." >&2
        exit 1
    fi
fi

echo "=== package build ($work)"
if (cd "$src" && DEB_BUILD_OPTIONS="parallel=${LUMETRA_JOBS:-4}" dpkg-buildpackage -us -uc -b) \
        >"$work/dpkg-buildpackage.log" 2>&1 && [ -f "$deb" ]; then
    pass "dpkg-buildpackage -us -uc -b: $(basename "$deb")"
else
    tail -n 40 "$work/dpkg-buildpackage.log"
    fail "dpkg-buildpackage (log: $work/dpkg-buildpackage.log)"
    echo "package step: $failures failed"
    exit 1
fi

# ------------------------------------------------------------ static checks

lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1
lintian_rc=$?
sed -i '/running with root privileges is not recommended/d' "$work/lintian.log"
if [ $lintian_rc -eq 0 ] && ! grep -qE '^[EW]: ' "$work/lintian.log"; then
    pass "lintian: no errors, no warnings"
else
    cat "$work/lintian.log"
    fail "lintian"
fi

root="$work/unpacked"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"

required=(
    usr/bin/lumetra-upgrade
    usr/share/applications/$app_id.desktop
    usr/share/metainfo/$app_id.metainfo.xml
    usr/share/man/man1/lumetra-upgrade.1.gz
    usr/share/icons/hicolor/scalable/apps/$app_id.svg
    usr/share/doc/lumetra-upgrade/copyright
    usr/share/doc/lumetra-upgrade/changelog.gz
    usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh
    usr/share/lumetra-upgrade/simulator/firmware.bin
    usr/share/lumetra-upgrade/simulator/README.md
)
for size in 16 22 24 32 48 64 128 256; do
    required+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
for conf in "$top"/simulator/configs/*.conf; do
    required+=("usr/share/lumetra-upgrade/simulator/configs/$(basename "$conf")")
done
missing=0
for f in "${required[@]}"; do
    [ -f "$root/$f" ] || { echo "missing from the package: /$f"; missing=1; }
done
[ -x "$root/usr/bin/lumetra-upgrade" ] && [ -x "$root/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh" ] ||
    { echo "the program or the simulator script is not executable"; missing=1; }
cmp -s "$root/usr/share/lumetra-upgrade/simulator/firmware.bin" software/resources/firmware.bin ||
    { echo "the simulator's firmware image is not the carried one"; missing=1; }
[ $missing -eq 0 ] && pass "the package holds the ${#required[@]} required files" || fail "package contents"

fields="$(dpkg-deb -f "$deb" Version Depends)"
echo "$fields"
if grep -qx "Version: $version" <<<"$fields" && grep -qE '^Depends: .*libqt5widgets5.*dfu-util' <<<"$fields"; then
    pass "version $version (the CMake project version), Depends from dh_shlibdeps plus dfu-util"
else
    fail "Version or Depends"
fi

desktop-file-validate "$root/usr/share/applications/$app_id.desktop" &&
    pass "desktop-file-validate" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 &&
    pass "appstreamcli validate --no-net" || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "the metainfo does not name release $version"

man_warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/lumetra-upgrade.1.gz" 2>&1 >/dev/null)"
[ -z "$man_warnings" ] && pass "the manual page renders without warnings" || { echo "$man_warnings"; fail "manual page"; }

# The SVG and the largest PNG come from one list of shapes: they must agree.
if rsvg-convert -w 256 -h 256 -o "$work/icon-from-svg.png" "$root/usr/share/icons/hicolor/scalable/apps/$app_id.svg"; then
    rmse="$(compare -metric RMSE "$work/icon-from-svg.png" \
            "$root/usr/share/icons/hicolor/256x256/apps/$app_id.png" null: 2>&1 | sed -E 's/.*\((.*)\).*/\1/')"
    awk -v e="$rmse" 'BEGIN { exit !(e < 0.02) }' && pass "the SVG icon draws like the PNG (RMSE $rmse)" ||
        fail "the SVG icon differs from the PNG (RMSE $rmse)"
else
    fail "rsvg-convert cannot draw the SVG icon"
fi

# ------------------------------------------------------------ runs

# A virtual display of our own, without access control, so that an
# unprivileged user can show a window on it too.
xvfb_pid=""
start_display() {
    local fd_file="$work/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -ac 3>"$fd_file" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    local tries=0
    while [ ! -s "$fd_file" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
    [ -s "$fd_file" ] || { cat "$work/xvfb.log"; return 1; }
    export DISPLAY=":$(head -n 1 "$fd_file")"
}
user_boxes=()
stop_display() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
    [ ${#user_boxes[@]} -eq 0 ] || rm -rf "${user_boxes[@]}"
    user_boxes=()
}
trap stop_display EXIT

# run_program LABEL PROGRAM SIMULATOR_SCRIPT [USER]
# Starts the program with -s -l on a simulated unit with an older firmware,
# waits for its window and for B2, ends it with SIGTERM and checks the end.
run_program() {
    local label="$1" program="$2" script="$3" user="${4:-}"
    local box="$work/run-$label" as=()
    if [ -n "$user" ]; then
        # Somewhere the user can reach, whatever the modes above the clone.
        box="$(mktemp -d "${TMPDIR:-/tmp}/lumetra-package-XXXXXX")"
        chmod 711 "$box"
        user_boxes+=("$box")
    else
        rm -rf "$box"
    fi
    mkdir -p "$box/tmp" "$box/runtime"
    chmod 700 "$box/tmp" "$box/runtime"
    if [ -n "$user" ]; then
        chown "$user" "$box/tmp" "$box/runtime"
        as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --reset-env)
    fi
    # No DFU_UTIL_SIM_STATE: the simulator must find its default per-user place.
    local env=(env -u DFU_UTIL_SIM_STATE TMPDIR="$box/tmp" XDG_RUNTIME_DIR="$box/runtime"
               DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb DFU_UTIL_SIM_FAST=1 HOME="$box/runtime")
    if ! (cd / && "${as[@]}" "${env[@]}" "$script" --dfu-util-command setup_prepared_config older_revision); then
        fail "$label: the simulator cannot load older_revision"; return
    fi
    [ -f "$box/runtime/dfu-util-simulator/state" ] ||
        fail "$label: the simulator's state is not in the user's runtime directory"

    (cd / && exec "${as[@]}" "${env[@]}" "$program" -s -l) >"$box/stdout" 2>"$box/stderr" &
    local pid=$! tries=0 window="" b2=""
    while [ $tries -lt 600 ] && kill -0 "$pid" 2>/dev/null; do
        [ -n "$window" ] || window="$(xwininfo -root -tree 2>/dev/null | grep -F '"Lumetra Firmware Upgrade Tool"')"
        grep -q "SM_B: entered B2" "$box/stderr" && b2=1
        [ -n "$window" ] && [ -n "$b2" ] && break
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -n "$window" ] && pass "$label: the window is shown" || fail "$label: no window"
    [ -n "$b2" ] && pass "$label: B2 against older_revision" || fail "$label: B2 not reached"
    grep -qF "Start  \"$(dirname "$script")/dfu-util_simulator.sh\"" "$box/stderr" ||
        fail "$label: the program does not run the simulator at $(dirname "$script")"

    kill -TERM "$pid" 2>/dev/null
    local rc waited=0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 300 ]; do sleep 0.1; waited=$((waited + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "$label: still running 30 s after SIGTERM"
    fi
    wait "$pid"
    rc=$?
    if [ $rc -eq 0 ] && grep -q "app.exec() returns:  0" "$box/stderr" && grep -q "SM_A: Waiting in dtor" "$box/stderr"; then
        pass "$label: clean end on SIGTERM (exit 0)"
    else
        tail -n 20 "$box/stderr"
        fail "$label: no clean end on SIGTERM (exit $rc)"
    fi
    local left
    left="$(ls -A "$box/tmp")"
    [ -z "$left" ] && pass "$label: working directory gone" || fail "$label: left behind in TMPDIR: $left"
}

if start_display; then
    run_program unpacked "$root/usr/bin/lumetra-upgrade" "$root/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh"

    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: installing the package (needs root)"
    elif dpkg-query -W -f='${Status}' lumetra-upgrade 2>/dev/null | grep -q "install ok installed"; then
        echo "skipped: installing the package (lumetra-upgrade is installed already; not touching it)"
    else
        if DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/apt-install.log" 2>&1; then
            pass "apt-get install $(basename "$deb")"
            # As a user who can write nothing under /usr: the simulator's state
            # must go to that user's own directory.
            user=nobody
            id "$user" >/dev/null 2>&1 || user=""
            run_program installed /usr/bin/lumetra-upgrade /usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh $user
            [ -n "$user" ] || echo "note: no user 'nobody'; the installed program ran as root"
        else
            cat "$work/apt-install.log"
            fail "apt-get install"
        fi
        if DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q lumetra-upgrade >"$work/apt-remove.log" 2>&1 &&
                [ ! -e /usr/bin/lumetra-upgrade ] && [ ! -e /usr/share/lumetra-upgrade ]; then
            pass "package removed again"
        else
            cat "$work/apt-remove.log"
            fail "apt-get remove"
        fi
    fi
    stop_display
else
    fail "cannot start Xvfb"
fi

if [ $failures -eq 0 ]; then echo "package step: all checks passed"; else echo "package step: $failures failed"; fi
[ $failures -eq 0 ]

#!/usr/bin/env bash
# Builds the Debian package from a copy of the tree under build/package and
# checks it: lintian (pedantic), the desktop entry and the AppStream metainfo,
# the files it must hold, its Depends on the dfu-util the program is built and
# tested with, that the program holds no copy of dfu-util or libusb, --help
# and --version without a display, the unpacked program in real-device mode
# (it runs Debian's dfu-util) and in simulator mode (window, B2 against
# older_revision, a clean end on SIGTERM). As root, and when no copy of the
# package is installed yet, it also installs the package with apt-get, runs
# the installed program the same way as an unprivileged user, and purges the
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
# The dfu-util version the program is built and tested with, and the range of
# Debian versions that are that upstream version.
dfu_util_version="$(sed -n 's/^set(LUMETRA_DFU_UTIL_TESTED_VERSION "\(.*\)")/\1/p' cmake/dfu_util.cmake)"
dfu_util_next="$(awk -v v="$dfu_util_version" 'BEGIN { n = split(v, p, "."); p[n]++; s = p[1]; for (i = 2; i <= n; i++) s = s "." p[i]; print s }')"
dfu_util_depends="dfu-util (>= $dfu_util_version), dfu-util (<< $dfu_util_next~)"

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

lintian --pedantic --info --fail-on error,warning,pedantic "$deb" >"$work/lintian.log" 2>&1
lintian_rc=$?
sed -i '/running with root privileges is not recommended/d' "$work/lintian.log"
if [ $lintian_rc -eq 0 ] && ! grep -qE '^[EWIP]: ' "$work/lintian.log"; then
    pass "lintian --pedantic: no errors, warnings, pedantic or informational tags"
else
    cat "$work/lintian.log"
    fail "lintian"
fi

root="$work/unpacked"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"

required=(
    usr/bin/lumetra-upgrade
    usr/bin/lumetra-upgrade-cli
    usr/share/man/man1/lumetra-upgrade-cli.1.gz
    usr/share/doc/lumetra-upgrade/examples/60-lumetra-bench.rules
    usr/share/applications/$app_id.desktop
    usr/share/metainfo/$app_id.metainfo.xml
    usr/share/man/man1/lumetra-upgrade.1.gz
    usr/share/icons/hicolor/scalable/apps/$app_id.svg
    usr/share/doc/lumetra-upgrade/copyright
    usr/share/doc/lumetra-upgrade/changelog.gz
    usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh
    usr/libexec/lumetra-upgrade/dfu-util_simulator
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
sim_wrapper="$root/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh"
sim_program=/usr/libexec/lumetra-upgrade/dfu-util_simulator
[ -x "$root/usr/bin/lumetra-upgrade" ] && [ -x "$root/usr/bin/lumetra-upgrade-cli" ] && [ -x "$sim_wrapper" ] &&
    [ -x "$root$sim_program" ] ||
    { echo "the program or the simulator is not executable"; missing=1; }
cmp -s "$root/usr/share/lumetra-upgrade/simulator/firmware.bin" software/resources/firmware.bin ||
    { echo "the simulator's firmware image is not the carried one"; missing=1; }
[ $missing -eq 0 ] && pass "the package holds the ${#required[@]} required files" || fail "package contents"

# The simulator needs no bash: a POSIX sh wrapper that execs the compiled
# stand-in (an ELF file under libexec) by its absolute path, and no script
# of the package asks for bash.
if [ "$(head -n 1 "$sim_wrapper")" = "#!/bin/sh" ] && grep -qF "exec '$sim_program' \"\$@\"" "$sim_wrapper" &&
        [ "$(head -c 4 "$root$sim_program" | od -An -c | tr -d ' ')" = '177ELF' ] &&
        ! grep -rlsE '^#!.*bash' "$root/usr/share/lumetra-upgrade" "$root/usr/libexec/lumetra-upgrade" | grep -q .; then
    pass "the simulator: a sh wrapper that execs $sim_program, no bash"
else
    cat "$sim_wrapper"
    fail "the simulator's wrapper or stand-in"
fi

fields="$(dpkg-deb -f "$deb" Version Depends)"
echo "$fields"
if grep -qx "Version: $version" <<<"$fields" && grep -qE '^Depends: .*libqt5widgets5' <<<"$fields" &&
        grep -qF ", $dfu_util_depends" <<<"$fields" &&
        [ "$(grep -o 'dfu-util[^,]*' <<<"$fields" | wc -l)" -eq 2 ]; then
    pass "version $version (the CMake project version), Depends from dh_shlibdeps plus $dfu_util_depends"
else
    fail "Version or Depends (want $dfu_util_depends for the program)"
fi

# No copy of Debian's dfu-util or libusb inside the program: none of a few
# varied blocks of either file occurs in it (a carried copy is stored
# unchanged but for dfu-util's run path, so nearly every block would be
# found; blocks of few byte values, such as padding, prove nothing).
libusb_file="$(ldd /usr/bin/dfu-util | sed -n 's/^[[:space:]]*libusb-1\.0[^ ]* => \([^ ]*\).*/\1/p')"
embedded="$(python3 - "$root/usr/bin/lumetra-upgrade" /usr/bin/dfu-util "$libusb_file" <<'PY'
import sys
program = open(sys.argv[1], 'rb').read()
for path in sys.argv[2:]:
    data = open(path, 'rb').read()
    size, step = 128, len(data) // 32
    blocks = [data[at:at + size] for at in range(0, len(data) - size, step)]
    blocks = [b for b in blocks if len(set(b)) >= 48]
    found = sum(1 for b in blocks if b in program)
    if found or len(blocks) < 8:
        print(f"{path}: {found} of {len(blocks)} varied blocks found")
PY
)"
if [ -n "$libusb_file" ] && [ -z "$embedded" ]; then
    pass "the program holds no copy of /usr/bin/dfu-util or $libusb_file"
else
    echo "$embedded"
    fail "the program holds a copy of dfu-util or libusb (libusb: ${libusb_file:-not found})"
fi

desktop-file-validate "$root/usr/share/applications/$app_id.desktop" &&
    pass "desktop-file-validate" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 &&
    pass "appstreamcli validate --no-net" || { cat "$work/appstream.log"; fail "appstreamcli validate"; }
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "the metainfo does not name release $version"

man_warnings="$(for page in lumetra-upgrade lumetra-upgrade-cli; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null; done)"
[ -z "$man_warnings" ] && pass "the manual pages render without warnings" || { echo "$man_warnings"; fail "manual page"; }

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

# check_answers LABEL PROGRAM [USER]
# --help and --version, without a display: parsed before Qt opens one.
check_answers() {
    local label="$1" program="$2" user="${3:-}" as=() out rc
    [ -z "$user" ] || as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --reset-env)
    out="$(cd / && "${as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
           "$program" --help 2>"$work/answer.err")"
    rc=$?
    if [ $rc -eq 0 ] && [ ! -s "$work/answer.err" ] && [ "$(head -n 1 <<<"$out")" = "Usage: lumetra-upgrade [options]" ] &&
            grep -q -- "--use-simulator" <<<"$out" && grep -q -- "--no-use-simulator" <<<"$out" &&
            grep -q -- "--use-log-window" <<<"$out"; then
        pass "$label: --help without a display"
    else
        echo "$out"; cat "$work/answer.err"
        fail "$label: --help without a display (exit $rc)"
    fi
    out="$(cd / && "${as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
           "$program" --version 2>"$work/answer.err")"
    rc=$?
    local expected="lumetra-upgrade $version
Firmware carried: Vanta-7, revision C3
dfu-util $dfu_util_version: the installed /usr/bin/dfu-util, the version this tool was built and tested with"
    if [ $rc -eq 0 ] && [ ! -s "$work/answer.err" ] && [ "$(head -n 3 <<<"$out")" = "$expected" ] &&
            [ "$(wc -l <<<"$out")" -eq 4 ] &&
            tail -n 1 <<<"$out" | grep -qE '^libusb [0-9]+\.[0-9]+\.[0-9]+: the installed /[^ ]*libusb-1\.0\.so\.0, which dfu-util loads$'; then
        pass "$label: --version without a display"
        sed 's/^/    /' <<<"$out"
    else
        echo "$out"; cat "$work/answer.err"
        fail "$label: --version without a display (exit $rc)"
    fi
}

# In real-device mode (no unit) the self-test runs Debian's dfu-util by its
# path and passes; nothing of dfu-util is extracted.
check_real_device() {
    local program="$1" box="$work/run-real" pid tries=0
    rm -rf "$box"
    mkdir -p "$box/tmp"
    mkdir -p "$box/runtime"
    chmod 700 "$box/runtime"
    (cd / && exec env TMPDIR="$box/tmp" XDG_RUNTIME_DIR="$box/runtime" XDG_STATE_HOME="$box/state" \
        QT_QPA_PLATFORM=offscreen "$program") \
        >"$box/stdout" 2>"$box/stderr" &
    pid=$!
    while [ $tries -lt 600 ] && kill -0 "$pid" 2>/dev/null && ! grep -q "Starting sm_A" "$box/stderr"; do
        sleep 0.1
        tries=$((tries + 1))
    done
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
    if grep -qF 'Start  "/usr/bin/dfu-util" ("-V")' "$box/stderr" &&
            grep -qF 'Result of execution test: status was ok and output: "as expected"' "$box/stderr" &&
            grep -qF 'Not extracted  "dfu-util" (not carried: this build runs the installed dfu-util)' "$box/stderr" &&
            [ -z "$(ls -A "$box/tmp")" ]; then
        pass "real-device mode: the self-test runs /usr/bin/dfu-util and passes"
    else
        tail -n 30 "$box/stderr"
        fail "real-device mode: the self-test does not pass with /usr/bin/dfu-util"
    fi
}

# The unpacked tree is not installed: its wrapper (checked above) is pointed
# at the unpacked stand-in for the runs from the unpacked tree.
sed -i "s|'$sim_program'|'$root$sim_program'|" "$sim_wrapper"

check_answers unpacked "$root/usr/bin/lumetra-upgrade"
check_real_device "$root/usr/bin/lumetra-upgrade"

# The command line needs no display and no widget library: --version, and a
# whole simulated upgrade with the unpacked simulator.
check_cli() {
    local program="$1" script="$2" box="$work/run-cli" out rc
    rm -rf "$box"
    mkdir -p "$box/tmp" "$box/state" "$box/runtime"
    chmod 700 "$box/runtime"
    out="$(cd / && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version 2>&1)"
    if [ "$(head -n 1 <<<"$out")" = "lumetra-upgrade-cli $version" ]; then
        pass "command line: --version without a display"
    else
        echo "$out"; fail "command line: --version"
    fi
    if readelf -d "$program" | grep -qE 'libQt5(Widgets|Gui)|libX11'; then
        fail "command line: linked with a widget or display library"
    else
        pass "command line: no widget or display library"
    fi
    (cd / && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DFU_UTIL_SIM_STATE="$box/state" \
        DFU_UTIL_SIM_FAST=1 TMPDIR="$box/tmp" XDG_RUNTIME_DIR="$box/runtime" \
        "$script" --dfu-util-command setup_prepared_config older_revision >/dev/null &&
     env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DFU_UTIL_SIM_STATE="$box/state" \
        DFU_UTIL_SIM_FAST=1 TMPDIR="$box/tmp" XDG_RUNTIME_DIR="$box/runtime" \
        "$program" upgrade --simulator --json) >"$box/stdout" 2>"$box/stderr"
    rc=$?
    if [ $rc -eq 0 ] && grep -q '"result":"verified"' "$box/stdout" && [ -z "$(ls -A "$box/tmp")" ]; then
        pass "command line: a simulated upgrade, verified (exit 0)"
    else
        cat "$box/stderr"; fail "command line: simulated upgrade (exit $rc)"
    fi
}
check_cli "$root/usr/bin/lumetra-upgrade-cli" "$root/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh"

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
    # A bash first in PATH that notes being run: simulator mode must not need one.
    mkdir -p "$box/nobash"
    printf '#!/bin/sh\n: >"%s/bash-ran"\nexit 1\n' "$box" >"$box/nobash/bash"
    chmod 755 "$box/nobash" "$box/nobash/bash"
    [ -z "$user" ] || chown "$user" "$box"
    # No DFU_UTIL_SIM_STATE: the simulator must find its default per-user place.
    local env=(env -u DFU_UTIL_SIM_STATE PATH="$box/nobash:/usr/bin:/bin" TMPDIR="$box/tmp" XDG_RUNTIME_DIR="$box/runtime"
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
    [ ! -e "$box/bash-ran" ] && pass "$label: simulator mode ran no bash" || fail "$label: simulator mode ran bash"
    local left
    left="$(ls -A "$box/tmp")"
    [ -z "$left" ] && pass "$label: working directory gone" || fail "$label: left behind in TMPDIR: $left"
    # The one file the tool keeps: this run's log, in the user's own state folder.
    if ls "$box/runtime/.local/state/lumetra-upgrade/"lumetra-upgrade-*.txt >/dev/null 2>&1 &&
            grep -q "SM_A: Waiting in dtor" "$box/runtime/.local/state/lumetra-upgrade/"lumetra-upgrade-*.txt; then
        pass "$label: the run's log is kept in ~/.local/state/lumetra-upgrade"
    else
        fail "$label: no log file in ~/.local/state/lumetra-upgrade"
    fi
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
            check_answers installed /usr/bin/lumetra-upgrade $user
            [ -n "$user" ] || echo "note: no user 'nobody'; the installed program ran as root"
        else
            cat "$work/apt-install.log"
            fail "apt-get install"
        fi
        if DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q lumetra-upgrade >"$work/apt-remove.log" 2>&1 &&
                [ ! -e /usr/bin/lumetra-upgrade ] && [ ! -e /usr/share/lumetra-upgrade ]; then
            pass "package purged again"
        else
            cat "$work/apt-remove.log"
            fail "apt-get remove --purge"
        fi
    fi
    stop_display
else
    fail "cannot start Xvfb"
fi

if [ $failures -eq 0 ]; then echo "package step: all checks passed"; else echo "package step: $failures failed"; fi
[ $failures -eq 0 ]

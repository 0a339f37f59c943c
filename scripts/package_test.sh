#!/usr/bin/env bash
# Builds the Debian packages (lumetra-upgrade-cli, the command line and the
# simulator; lumetra-upgrade, the window) from a copy of the tree under
# build/package, which runs the headless test suite, and checks them: lintian
# (pedantic), the desktop entry and both AppStream metainfo files, the files
# each must hold, their Depends (the dfu-util the programs are built and
# tested with, libusb, fonts-inter for the window, QtCore alone for the
# command line), that no program holds a copy of dfu-util, libusb or the
# faces, the manual pages, --help and --version without a display, the
# unpacked programs in real-device mode (they run Debian's dfu-util) and in
# simulator mode (window, B2 against older_revision, a clean end on SIGTERM;
# a whole upgrade from the command line). As root, and when neither package
# is installed yet, it also installs, runs (as an unprivileged user) and
# purges the command line alone and both together, upgrades from the single
# package of 1.0, and runs the autopkgtest (the null runner). Exits non-zero
# when anything fails.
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
cli_deb="$work/lumetra-upgrade-cli_${version}_${arch}.deb"
app_id="com.lumetra.upgrade"
inter=/usr/share/fonts/opentype/inter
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
# As in a build chroot: no runtime directory, a home that does not exist.
build_start=$SECONDS
if (cd "$src" && env -u XDG_RUNTIME_DIR HOME=/nonexistent DEB_BUILD_OPTIONS="parallel=${LUMETRA_JOBS:-4}" \
        dpkg-buildpackage -us -uc -b) >"$work/dpkg-buildpackage.log" 2>&1 && [ -f "$deb" ] && [ -f "$cli_deb" ]; then
    pass "dpkg-buildpackage -us -uc -b: $(basename "$cli_deb") $(basename "$deb") ($((SECONDS - build_start)) s)"
else
    tail -n 40 "$work/dpkg-buildpackage.log"
    fail "dpkg-buildpackage (log: $work/dpkg-buildpackage.log)"
    echo "package step: $failures failed"
    exit 1
fi

# The headless suite ran in the build, in the package's configuration: every
# test passed, among them the window's labels with the installed faces.
suite="$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$work/dpkg-buildpackage.log" | tail -n 1)"
if [ -n "$suite" ] && grep -q " 0 tests failed" <<<"$suite" &&
        grep -qE "Test +#[0-9]+: tst_main_window \.+ +Passed" "$work/dpkg-buildpackage.log" &&
        grep -qE "Test +#[0-9]+: tst_fonts \.+ +Passed" "$work/dpkg-buildpackage.log"; then
    pass "the build ran the suite: $suite ($(grep -oE "Total Test time \(real\) = +[0-9.]+ sec" "$work/dpkg-buildpackage.log"))"
else
    fail "the build's test suite: ${suite:-did not run}"
fi

# ------------------------------------------------------------ static checks

lintian --pedantic --info --fail-on error,warning,pedantic "$cli_deb" "$deb" >"$work/lintian.log" 2>&1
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
dpkg-deb -x "$cli_deb" "$root" && dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"

# What each package holds; together they hold no other file.
cli_files=(
    usr/bin/lumetra-upgrade-cli
    usr/share/man/man1/lumetra-upgrade-cli.1.gz
    usr/share/metainfo/$app_id.cli.metainfo.xml
    usr/share/doc/lumetra-upgrade-cli/examples/60-lumetra-bench.rules
    usr/share/doc/lumetra-upgrade-cli/copyright
    usr/share/doc/lumetra-upgrade-cli/changelog.gz
    usr/share/lintian/overrides/lumetra-upgrade-cli
    usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh
    usr/libexec/lumetra-upgrade/dfu-util_simulator
    usr/share/lumetra-upgrade/simulator/firmware.bin
    usr/share/lumetra-upgrade/simulator/README.md
)
for conf in "$top"/simulator/configs/*.conf; do
    cli_files+=("usr/share/lumetra-upgrade/simulator/configs/$(basename "$conf")")
done
window_files=(
    usr/bin/lumetra-upgrade
    usr/share/applications/$app_id.desktop
    usr/share/metainfo/$app_id.metainfo.xml
    usr/share/man/man1/lumetra-upgrade.1.gz
    usr/share/icons/hicolor/scalable/apps/$app_id.svg
    usr/share/doc/lumetra-upgrade/copyright
    usr/share/doc/lumetra-upgrade/changelog.gz
)
for size in 16 22 24 32 48 64 128 256; do
    window_files+=("usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
done
required=("${cli_files[@]}" "${window_files[@]}")
missing=0
for pkg in cli window; do
    if [ $pkg = cli ]; then file="$cli_deb"; want=("${cli_files[@]}"); else file="$deb"; want=("${window_files[@]}"); fi
    held="$(dpkg-deb -c "$file" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)"
    extra="$(comm -23 <(echo "$held") <(printf '%s\n' "${want[@]}" | sort))"
    lacking="$(comm -13 <(echo "$held") <(printf '%s\n' "${want[@]}" | sort))"
    [ -z "$extra" ] || { echo "$(basename "$file") holds more:"; echo "$extra"; missing=1; }
    [ -z "$lacking" ] || { echo "missing from $(basename "$file"):"; echo "$lacking"; missing=1; }
done
sim_wrapper="$root/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh"
sim_program=/usr/libexec/lumetra-upgrade/dfu-util_simulator
[ -x "$root/usr/bin/lumetra-upgrade" ] && [ -x "$root/usr/bin/lumetra-upgrade-cli" ] && [ -x "$sim_wrapper" ] &&
    [ -x "$root$sim_program" ] ||
    { echo "the program or the simulator is not executable"; missing=1; }
cmp -s "$root/usr/share/lumetra-upgrade/simulator/firmware.bin" software/resources/firmware.bin ||
    { echo "the simulator's firmware image is not the carried one"; missing=1; }
[ $missing -eq 0 ] && pass "the packages hold ${#cli_files[@]} and ${#window_files[@]} files, as listed" ||
    fail "package contents"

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

# The faces the window is laid out for: the versions of fonts-inter that hold
# the files the source tree carries (the build refuses others).
inter_depends="fonts-inter (>= 4.0~beta7+ds-1), fonts-inter (<< 4.0~beta8)"
fields="$(dpkg-deb -f "$deb" Version Depends)"
cli_fields="$(dpkg-deb -f "$cli_deb" Version Depends Breaks Replaces)"
echo "$cli_fields"
echo "$fields"
if grep -qx "Version: $version" <<<"$fields" && grep -qE '^Depends: .*libqt[56]widgets[56]' <<<"$fields" &&
        grep -qF ", lumetra-upgrade-cli (= $version), $dfu_util_depends, libusb-1.0-0, $inter_depends" <<<"$fields" &&
        [ "$(grep -o 'dfu-util[^,]*' <<<"$fields" | wc -l)" -eq 2 ]; then
    pass "lumetra-upgrade $version: Depends from dh_shlibdeps, the command line, $dfu_util_depends, libusb, $inter_depends"
else
    fail "lumetra-upgrade: Version or Depends"
fi
if grep -qx "Version: $version" <<<"$cli_fields" && grep -qE '^Depends: .*libqt(5core5a|6core6)' <<<"$cli_fields" &&
        ! grep -qE 'libqt[56](gui|widgets)|libx11|fonts-' <<<"$cli_fields" &&
        grep -qF ", $dfu_util_depends, libusb-1.0-0" <<<"$cli_fields" &&
        grep -qx "Breaks: lumetra-upgrade (<< $version~)" <<<"$cli_fields" &&
        grep -qx "Replaces: lumetra-upgrade (<< $version~)" <<<"$cli_fields"; then
    pass "lumetra-upgrade-cli $version: QtCore alone, $dfu_util_depends, libusb, Breaks/Replaces lumetra-upgrade (<< $version~)"
else
    fail "lumetra-upgrade-cli: Version, Depends, Breaks or Replaces"
fi

# No copy of Debian's dfu-util or libusb inside the program: none of a few
# varied blocks of either file occurs in it (a carried copy is stored
# unchanged but for dfu-util's run path, so nearly every block would be
# found; blocks of few byte values, such as padding, prove nothing).
libusb_file="$(ldd /usr/bin/dfu-util | sed -n 's/^[[:space:]]*libusb-1\.0[^ ]* => \([^ ]*\).*/\1/p')"
embedded="$(python3 - "$root/usr/bin/lumetra-upgrade" "$root/usr/bin/lumetra-upgrade-cli" -- /usr/bin/dfu-util \
             "$libusb_file" "$inter/Inter-Regular.otf" "$inter/Inter-Bold.otf" <<'PY'
import sys
split = sys.argv.index('--')
program = b''.join(open(p, 'rb').read() for p in sys.argv[1:split])
for path in sys.argv[split + 1:]:
    data = open(path, 'rb').read()
    size, step = 128, len(data) // 32
    blocks = [data[at:at + size] for at in range(0, len(data) - size, step)]
    blocks = [b for b in blocks if len(set(b)) >= 48]
    found = sum(1 for b in blocks if b in program)
    if found or len(blocks) < 8:
        print(f"{path}: {found} of {len(blocks)} varied blocks found")
PY
)"
if [ -n "$libusb_file" ] && [ -z "$embedded" ] && ! find "$root" -name '*.otf' -o -name '*.ttf' | grep -q .; then
    pass "the programs hold no copy of /usr/bin/dfu-util, $libusb_file or the Inter faces; no font file"
else
    echo "$embedded"
    fail "a copy of dfu-util, libusb or a face (libusb: ${libusb_file:-not found})"
fi

desktop-file-validate "$root/usr/share/applications/$app_id.desktop" &&
    pass "desktop-file-validate" || fail "desktop-file-validate"
for id in $app_id $app_id.cli; do
    appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" >"$work/appstream.log" 2>&1 &&
        pass "appstreamcli validate --no-net $id" || { cat "$work/appstream.log"; fail "appstreamcli validate $id"; }
    grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$id.metainfo.xml" ||
        fail "the metainfo $id does not name release $version"
done
# Each component names its own program and kind.
grep -q '<component type="desktop-application">' "$root/usr/share/metainfo/$app_id.metainfo.xml" &&
    grep -q '<binary>lumetra-upgrade</binary>' "$root/usr/share/metainfo/$app_id.metainfo.xml" &&
    grep -q '<component type="console-application">' "$root/usr/share/metainfo/$app_id.cli.metainfo.xml" &&
    grep -q '<binary>lumetra-upgrade-cli</binary>' "$root/usr/share/metainfo/$app_id.cli.metainfo.xml" &&
    pass "the metainfo: the window a desktop application, the command line a console application" ||
    fail "the metainfo's types or binaries"

man_warnings="$(for page in lumetra-upgrade lumetra-upgrade-cli; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null; done)"
[ -z "$man_warnings" ] && pass "the manual pages render without warnings" || { echo "$man_warnings"; fail "manual page"; }
# The package carries no dfu-util: nothing of it runs from the working directory.
man_text="$(for page in lumetra-upgrade lumetra-upgrade-cli; do
    LC_ALL=C.UTF-8 MANWIDTH=1000 man -l "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null; done)"
if ! grep -qiE "carried dfu-util|noexec" <<<"$man_text" && grep -q "60-lumetra-bench.rules" <<<"$man_text" &&
        grep -qF "/usr/share/doc/lumetra-upgrade-cli/examples/60-lumetra-bench.rules" <<<"$man_text"; then
    pass "the manual pages name no carried dfu-util and the bench rule where the package puts it"
else
    grep -iE "carried dfu-util|noexec|60-lumetra-bench" <<<"$man_text"
    fail "the manual pages' words on dfu-util or the bench rule"
fi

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
# check_cli LABEL PROGRAM SIMULATOR_SCRIPT [USER]
check_cli() {
    local label="$1" program="$2" script="$3" user="${4:-}" box out rc as=()
    if [ -n "$user" ]; then
        box="$(mktemp -d "${TMPDIR:-/tmp}/lumetra-package-XXXXXX")"
        chmod 711 "$box"
        mkdir -p "$box/tmp" "$box/state" "$box/runtime"
        chown "$user" "$box/tmp" "$box/state" "$box/runtime"
        as=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --reset-env)
    else
        box="$work/run-cli-$label"
        rm -rf "$box"
        mkdir -p "$box/tmp" "$box/state" "$box/runtime"
    fi
    chmod 700 "$box/runtime"
    local env=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DFU_UTIL_SIM_STATE="$box/state"
               DFU_UTIL_SIM_FAST=1 TMPDIR="$box/tmp" XDG_RUNTIME_DIR="$box/runtime" HOME="$box/runtime")
    out="$(cd / && "${as[@]}" "${env[@]}" "$program" --version 2>&1)"
    if [ "$(head -n 1 <<<"$out")" = "lumetra-upgrade-cli $version" ]; then
        pass "$label command line: --version without a display"
    else
        echo "$out"; fail "$label command line: --version"
    fi
    if readelf -d "$program" | grep -qE 'libQt[56](Widgets|Gui)|libX11'; then
        fail "$label command line: linked with a widget or display library"
    else
        pass "$label command line: no widget or display library"
    fi
    (cd / && "${as[@]}" "${env[@]}" "$script" --dfu-util-command setup_prepared_config older_revision >/dev/null &&
     "${as[@]}" "${env[@]}" "$program" upgrade --simulator --json) >"$box/stdout" 2>"$box/stderr"
    rc=$?
    if [ $rc -eq 0 ] && grep -q '"result":"verified"' "$box/stdout" && [ -z "$(ls -A "$box/tmp")" ]; then
        pass "$label command line${user:+ as $user}: a simulated upgrade, verified (exit 0)"
    else
        cat "$box/stderr"; fail "$label command line${user:+ as $user}: simulated upgrade (exit $rc)"
    fi
    [ -z "$user" ] || rm -rf "$box"
}
check_cli unpacked "$root/usr/bin/lumetra-upgrade-cli" "$root/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh"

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

# apt_get LOG ARGUMENTS...
apt_get() {
    local log="$work/$1"; shift
    DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
}

# Nothing of either package is left: no file, no status entry.
nothing_left() {
    local label="$1" left=""
    for f in /usr/bin/lumetra-upgrade /usr/bin/lumetra-upgrade-cli /usr/share/lumetra-upgrade \
             /usr/libexec/lumetra-upgrade /usr/share/doc/lumetra-upgrade /usr/share/doc/lumetra-upgrade-cli \
             /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
             /usr/share/metainfo/$app_id.cli.metainfo.xml; do
        [ ! -e "$f" ] || left="$left $f"
    done
    local known
    known="$(dpkg-query -W -f='${Package}: ${Status}\n' lumetra-upgrade lumetra-upgrade-cli 2>/dev/null |
             grep -v ' not-installed$')"
    [ -z "$known" ] || left="$left ($known)"
    [ -z "$left" ] && pass "$label: nothing left" || fail "$label: left behind:$left"
}

# The single package of 1.0 as it was laid out: both programs, the simulator,
# the bench rule under its own doc directory. Made from the new files, so
# that its files are where the new packages put theirs.
make_old_package() {
    local old="$work/old-1.0"
    rm -rf "$old"
    cp -a "$root" "$old"
    rm -rf "$old/usr/share/doc/lumetra-upgrade-cli" "$old/usr/share/metainfo/$app_id.cli.metainfo.xml"
    mkdir -p "$old/usr/share/doc/lumetra-upgrade/examples" "$old/DEBIAN"
    cp "$root/usr/share/doc/lumetra-upgrade-cli/examples/60-lumetra-bench.rules" "$old/usr/share/doc/lumetra-upgrade/examples/"
    mv "$old/usr/share/lintian/overrides/lumetra-upgrade-cli" "$old/usr/share/lintian/overrides/lumetra-upgrade"
    sed -i "s|'$root$sim_program'|'$sim_program'|" "$old/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh"
    cat >"$old/DEBIAN/control" <<CONTROL
Package: lumetra-upgrade
Version: 1.0
Architecture: $arch
Maintainer: Lumetra Firmware Team <firmware@lumetra.example>
Depends: $(dpkg-deb -f "$deb" Depends | sed 's/, lumetra-upgrade-cli ([^)]*)//; s/, fonts-inter[^,]*//g')
Description: firmware upgrade tool for the Vanta-7 studio flash unit
 The single package of version 1.0, for the upgrade test.
CONTROL
    dpkg-deb --root-owner-group --build "$old" "$work/lumetra-upgrade_1.0_$arch.deb" >/dev/null
}

install_checks() {
    # As a user who can write nothing under /usr: the simulator's state
    # must go to that user's own directory.
    local user=nobody
    id "$user" >/dev/null 2>&1 || { user=""; echo "note: no user 'nobody'; the installed programs run as root"; }
    local sim=/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh

    # A bench: the command line alone, without the window.
    if apt_get apt-install-cli.log install "$cli_deb"; then
        pass "apt-get install $(basename "$cli_deb") alone"
        dpkg-query -W -f='${Status}' lumetra-upgrade 2>/dev/null | grep -q "install ok installed" &&
            fail "installing the command line installed the window"
        check_cli installed /usr/bin/lumetra-upgrade-cli "$sim" $user
    else
        fail "apt-get install $(basename "$cli_deb")"
    fi
    apt_get apt-purge-cli.log remove --purge lumetra-upgrade-cli && pass "lumetra-upgrade-cli purged" ||
        fail "apt-get remove --purge lumetra-upgrade-cli"
    nothing_left "the command line alone"

    # Both: the window pulls in the command line; purging the window leaves
    # the command line working.
    if apt_get apt-install.log install "$deb" "$cli_deb"; then
        pass "apt-get install both packages"
        run_program installed /usr/bin/lumetra-upgrade "$sim" $user
        check_answers installed /usr/bin/lumetra-upgrade $user
        check_cli installed /usr/bin/lumetra-upgrade-cli "$sim" $user
    else
        fail "apt-get install both packages"
    fi
    if apt_get apt-purge-window.log remove --purge lumetra-upgrade && [ ! -e /usr/bin/lumetra-upgrade ] &&
            [ ! -e /usr/share/applications/$app_id.desktop ] && [ ! -e /usr/share/doc/lumetra-upgrade ]; then
        pass "lumetra-upgrade purged, the command line stays"
        check_cli "window purged" /usr/bin/lumetra-upgrade-cli "$sim" $user
    else
        fail "apt-get remove --purge lumetra-upgrade"
    fi
    apt_get apt-purge.log remove --purge lumetra-upgrade-cli && pass "lumetra-upgrade-cli purged" ||
        fail "apt-get remove --purge lumetra-upgrade-cli"
    nothing_left "both packages"

    # An upgrade from the single package of 1.0: its files move to the command
    # line's package (Breaks/Replaces), the bench rule to that package's
    # doc directory.
    make_old_package
    if apt_get apt-install-old.log install "$work/lumetra-upgrade_1.0_$arch.deb" &&
            apt_get apt-upgrade.log install "$deb" "$cli_deb"; then
        if [ "$(dpkg-query -S /usr/bin/lumetra-upgrade-cli 2>/dev/null)" = "lumetra-upgrade-cli: /usr/bin/lumetra-upgrade-cli" ] &&
                [ "$(dpkg-query -W -f='${Version}' lumetra-upgrade)" = "$version" ] &&
                [ ! -e /usr/share/doc/lumetra-upgrade/examples ]; then
            pass "upgrade from the single package of 1.0: its files now belong to lumetra-upgrade-cli"
        else
            fail "upgrade from 1.0: files not taken over"
        fi
        check_cli upgraded /usr/bin/lumetra-upgrade-cli "$sim" $user
    else
        fail "upgrade from the single package of 1.0"
    fi
    apt_get apt-purge-upgraded.log remove --purge lumetra-upgrade lumetra-upgrade-cli ||
        fail "apt-get remove --purge after the upgrade"
    nothing_left "after the upgrade"

    # The package's own tests (debian/tests), installed here by autopkgtest's
    # null runner, which leaves the packages installed: purged after.
    local adt_src="$work/autopkgtest-source" adt_start=$SECONDS
    rm -rf "$adt_src" "$work/autopkgtest"
    mkdir -p "$adt_src"
    cp -a "$src/debian" "$adt_src/"
    if autopkgtest --output-dir "$work/autopkgtest" "$cli_deb" "$deb" "$adt_src/" -- null \
            >"$work/autopkgtest.log" 2>&1; then
        pass "autopkgtest (null runner): $(grep -cE '^[a-z-]+ +PASS' "$work/autopkgtest/summary") tests passed ($((SECONDS - adt_start)) s)"
    else
        tail -n 40 "$work/autopkgtest.log"
        fail "autopkgtest (log: $work/autopkgtest.log)"
    fi
    apt_get apt-purge-adt.log remove --purge lumetra-upgrade lumetra-upgrade-cli ||
        fail "apt-get remove --purge after autopkgtest"
    nothing_left "after autopkgtest"
}

if start_display; then
    run_program unpacked "$root/usr/bin/lumetra-upgrade" "$root/usr/share/lumetra-upgrade/simulator/dfu-util_simulator.sh"

    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: installing the packages (needs root)"
    elif dpkg-query -W -f='${Status}\n' lumetra-upgrade lumetra-upgrade-cli 2>/dev/null | grep -q "install ok installed"; then
        echo "skipped: installing the packages (one is installed already; not touching it)"
    else
        install_checks
    fi
    stop_display
else
    fail "cannot start Xvfb"
fi

if [ $failures -eq 0 ]; then echo "package step: all checks passed"; else echo "package step: $failures failed"; fi
[ $failures -eq 0 ]

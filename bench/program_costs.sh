#!/usr/bin/env bash
# What the whole program costs, measured as processes under Xvfb beside plain
# yardsticks, in one run with interleaved rounds:
#
#  1. start-up: exec to the window mapped, and peak memory (VmHWM) one second
#     later, for the program (-s and real mode) and for a minimal Qt Widgets
#     window that this script builds (Qt's defaults, and with
#     QT_XCB_GL_INTEGRATION=none);
#  2. idle in real mode with no unit: CPU of the program (alone and with its
#     children) and of a shell loop running the same listing every 500 ms, side
#     by side over the same seconds;
#  3. a whole simulated upgrade from the click on the install button to the
#     "B6" state ("Done. Disconnect USB cable."), against a shell script that
#     runs the same dfu-util command lines with the same waits. Time in children
#     is taken from the children themselves (the simulated dfu-util stamps
#     its start and end, what it runs and the moments of a write into
#     CHILD_STAMPS), the fixed waits (500 ms scan, 1000 ms poll, and a click
#     that waits for a poll) are subtracted, and what is left is each side's
#     own share; then where the time goes, phase by phase: the click to the
#     first dfu-util run, the preparation (to the write's start), the erase,
#     the write, the leave to the unit's return, from there to the
#     read-back's start, the read-back, the comparison and the verdict's state.
#     Also the program's peak memory over the upgrade;
#  4. the same for the command line's "upgrade --simulator" with the
#     simulator in fast mode (DFU_UTIL_SIM_FAST=1), from the write it asks for
#     itself, against the script with the command line's waits (250 ms scan).
#
#   bench/program_costs.sh [--program PATH] [--cli PATH] [--baseline PATH] [--baseline-cli PATH] [--quick]
#
#   --program PATH  measure this lumetra-upgrade (default: build build/normal)
#   --cli PATH      and this lumetra-upgrade-cli (default: build/normal's)
#   --baseline PATH, --baseline-cli PATH
#                   measure another build's programs too, in the same
#                   interleaved rounds (before and after a change); build
#                   them with -DSIMULATOR_DIR=<this tree's build/normal/simulator>
#                   so that their simulated units stamp their runs too, or
#                   the breakdown has no phases for them
#   --quick         few and short rounds, to try the script out
#   ROUNDS_START (21), ROUNDS_IDLE (3), IDLE_SECONDS (60), ROUNDS_UPGRADE (7),
#   ROUNDS_CLI (7) in the environment set the rounds.
#
# Needs the build's packages and xdotool, libxcb1-dev (installed when missing,
# as root); takes about 15 minutes with the default rounds (more with a
# baseline). Other load
# on the machine shows in the figures: the rounds are interleaved so that it
# falls on both sides alike, and min-max shows how much there was.
set -eu
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
program=""
cli=""
baseline=""
baseline_cli=""
rounds_start="${ROUNDS_START:-21}"
rounds_idle="${ROUNDS_IDLE:-3}"
idle_seconds="${IDLE_SECONDS:-60}"
rounds_upgrade="${ROUNDS_UPGRADE:-7}"
rounds_cli="${ROUNDS_CLI:-7}"
while [ $# -gt 0 ]; do
    case "$1" in
        --program) program="$(realpath "$2")"; shift 2 ;;
        --cli) cli="$(realpath "$2")"; shift 2 ;;
        --baseline) baseline="$(realpath "$2")"; shift 2 ;;
        --baseline-cli) baseline_cli="$(realpath "$2")"; shift 2 ;;
        --quick) rounds_start=5; rounds_idle=1; idle_seconds=10; rounds_upgrade=2; rounds_cli=2; shift ;;
        -h|--help) sed -n '2,46p' "$0"; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 64 ;;
    esac
done

# shellcheck source=../scripts/deps.sh
. "$top/scripts/deps.sh"
lumetra_ensure_packages xdotool libxcb1-dev || exit 1
if [ -z "$program" ] || [ -z "$cli" ]; then
    cmake -S "$top" -B "$top/build/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$top/build/normal" --target lumetra-upgrade lumetra-upgrade-cli dfu-util_simulator -j 4 >/dev/null
    [ -n "$program" ] || program="$top/build/normal/software/frame/lumetra-upgrade"
    [ -n "$cli" ] || cli="$top/build/normal/software/cli/lumetra-upgrade-cli"
fi
for p in "$program" "$cli" $baseline $baseline_cli; do
    [ -x "$p" ] || { echo "no program at $p" >&2; exit 1; }
done
sim="$top/build/normal/simulator/dfu-util_simulator.sh"
image="$top/software/resources/firmware.bin"

work="$(mktemp -d)"
xvfb_pid=""
probe_pid=""
cleanup() {
    [ -z "$probe_pid" ] || kill "$probe_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Building the yardsticks ..." >&2
cc -O2 -o "$work/launch_probe" "$top/bench/launch_probe.c" -lxcb
# The yardstick window with the Qt the measured program runs on (5 or 6).
qt_major="$(readelf -d "$program" | sed -n 's/.*\[libQt\([0-9]\)Widgets\.so.*/\1/p' | head -n 1)"
# shellcheck disable=SC2046
g++ -O2 -fPIC -o "$work/minimal_window" "$top/bench/minimal_window.cpp" \
    $(pkg-config --cflags --libs "Qt${qt_major:-5}Widgets")

# A display of our own; Xvfb picks a free number and writes it to fd 5.
exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 -u 5 display || { echo "Xvfb did not start" >&2; exit 1; }
exec 5<&-
export DISPLAY=":$display"
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" XDG_STATE_HOME="$work/state" QT_QPA_PLATFORM=xcb LC_ALL=C
# The programs decide about OpenGL themselves, whatever this shell has set.
unset QT_XCB_GL_INTEGRATION DFU_UTIL_SIM_FAST
results="$work/results"
: >"$results"

wait_for() {   # file, extended regex, seconds: waits until a line matches
    local i=0
    until grep -qE "$2" "$1" 2>/dev/null; do
        sleep 0.02
        i=$((i + 1))
        [ $i -lt $(($3 * 50)) ] || { echo "timed out waiting for /$2/ in $1" >&2; return 1; }
    done
}

# Starts launch_probe in the background with the given command; sets
# probe_pid, pid (the program) and probe_out.
launch() {   # name, launch_probe arguments...
    local name="$1"; shift
    probe_out="$work/probe.$name"
    "$work/launch_probe" "$@" >"$probe_out" 2>/dev/null &
    probe_pid=$!
    wait_for "$probe_out" '^pid ' 10
    pid="$(awk '/^pid /{print $2}' "$probe_out")"
}

finish() {   # ends the program started by launch
    kill -KILL "$pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
    probe_pid=""
}

hwm_kb() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }
cpu_ticks() {   # own and own+children, in clock ticks
    awk '{ sub(/^.*\) /, ""); print $12 + $13, $12 + $13 + $14 + $15 }' "/proc/$1/stat"
}
hz="$(getconf CLK_TCK)"
own_cpu_us() {   # all threads of the process, from schedstat (nanoseconds) where present
    if [ -r "/proc/$1/schedstat" ]; then
        cat /proc/"$1"/task/*/schedstat | awk '{ t += $1 } END { printf "%d\n", t / 1000 }'
    else
        cpu_ticks "$1" | awk -v hz="$hz" '{ printf "%d\n", $1 * 1000000 / hz }'
    fi
}

sim_state() {   # dir, configuration: a fresh simulated unit
    rm -rf "$1"
    mkdir -m 700 "$1"
    DFU_UTIL_SIM_STATE="$1" "$sim" --dfu-util-command setup_prepared_config "$2" >/dev/null
}

# ---- 1. start-up -----------------------------------------------------------
startup_round() {   # kind
    local kind="$1" tmp="$work/tmp"
    rm -rf "$tmp"
    mkdir "$tmp"
    case "$kind" in
        program_s)    launch "$kind" -- env TMPDIR="$tmp" DFU_UTIL_SIM_STATE="$work/sim-start" "$program" -s ;;
        program_real) launch "$kind" -- env TMPDIR="$tmp" "$program" ;;
        baseline_s)    launch "$kind" -- env TMPDIR="$tmp" DFU_UTIL_SIM_STATE="$work/sim-start" "$baseline" -s ;;
        baseline_real) launch "$kind" -- env TMPDIR="$tmp" "$baseline" ;;
        minimal)      launch "$kind" -- "$work/minimal_window" ;;
        minimal_nogl) launch "$kind" -- env QT_XCB_GL_INTEGRATION=none "$work/minimal_window" ;;
    esac
    wait_for "$probe_out" '^mapped ' 30
    sleep 1
    echo "start_ms $kind $(awk '/^mapped /{print $4}' "$probe_out")" >>"$results"
    echo "start_hwm $kind $(hwm_kb "$pid")" >>"$results"
    finish
}

sim_state "$work/sim-start" no_unit
kinds=(program_s minimal program_real minimal_nogl)
[ -z "$baseline" ] || kinds+=(baseline_s baseline_real)
echo "Start-up: $rounds_start rounds ..." >&2
for ((r = 0; r < rounds_start; r++)); do
    for ((k = 0; k < ${#kinds[@]}; k++)); do
        startup_round "${kinds[$(((k + r) % ${#kinds[@]}))]}"
    done
done

# ---- 2. idle in real mode, no unit -----------------------------------------
idle_round() {
    local tmp="$work/tmp" dir loop p0 p1 l0 l1
    rm -rf "$tmp"
    mkdir "$tmp"
    launch idle -- env TMPDIR="$tmp" "$program"
    wait_for "$probe_out" '^mapped ' 30
    dir="$(dirname "$(find "$tmp" -name dfu-util -type f | head -n 1)")"
    # The same carried dfu-util and libusb, run by a shell.
    TMPDIR="$work" bash "$top/bench/listing_loop.sh" "$dir" >/dev/null 2>&1 &
    loop=$!
    sleep 3
    p0="$(cpu_ticks "$pid")"
    l0="$(cpu_ticks "$loop")"
    sleep "$idle_seconds"
    p1="$(cpu_ticks "$pid")"
    l1="$(cpu_ticks "$loop")"
    kill "$loop"
    wait "$loop" 2>/dev/null || true
    finish
    # percent of one core
    awk -v a="$p0" -v b="$p1" -v c="$l0" -v d="$l1" -v hz="$hz" -v s="$idle_seconds" 'BEGIN {
        split(a, x, " "); split(b, y, " "); split(c, u, " "); split(d, v, " ")
        f = 100 / (hz * s)
        printf "idle program_alone %.4f\nidle program_children %.4f\nidle shell_children %.4f\n",
               (y[1] - x[1]) * f, (y[2] - x[2]) * f, (v[2] - u[2]) * f
    }' >>"$results"
}
echo "Idle: $rounds_idle rounds of $idle_seconds s ..." >&2
for ((r = 0; r < rounds_idle; r++)); do
    idle_round
done

# ---- 3. a whole simulated upgrade ------------------------------------------
# Splits [t0, t1] into the children's time, the fixed waits and the rest, and
# into its phases. A gap between two children that holds a wait is counted as
# 500 or 1000 ms of wait (250 and 500 for the command line); a gap from t0 to
# the first child of more than 20 ms is a click that waited for a poll.
account() {   # stamps file, parent pid, t0, compared, t1, kind, scan wait in ms
    awk -v parent="$2" -v t0="$3" -v tc="$4" -v t1="$5" -v kind="$6" -v scan="$7" '
        $2 == parent && $3 == "S" { s[$1] = $4; name[$1] = $5 }
        $2 == parent && $3 == "E" { e[$1] = $4 }
        $2 == parent && $3 == "M" { m[$5] = $4 }
        END {
            n = 0
            for (p in s) if ((p in e) && s[p] >= t0 && e[p] <= t1) { n++; st[n] = s[p]; en[n] = e[p]; nm[n] = name[p] }
            for (i = 2; i <= n; i++) for (j = i; j > 1 && st[j] < st[j-1]; j--) {
                x = st[j]; st[j] = st[j-1]; st[j-1] = x; x = en[j]; en[j] = en[j-1]; en[j-1] = x
                x = nm[j]; nm[j] = nm[j-1]; nm[j-1] = x }
            child = 0; wait = 0; prev = t0
            for (i = 1; i <= n; i++) {
                gap = st[i] - prev
                if (i == 1 && gap > 20000) wait += gap
                else if (gap >= 2 * scan * 1000 - 2000) wait += 2 * scan * 1000
                else if (gap >= scan * 1000 - 2000) wait += scan * 1000
                child += en[i] - st[i]; prev = en[i]
            }
            # The phases: the write, its moments, and the read-back after the return.
            for (i = 1; i <= n; i++) if (nm[i] ~ /^download_FW/) { ws = st[i]; break }
            for (i = 1; i <= n; i++) if (nm[i] ~ /^upload_FW:[0-9]+$/ && nm[i] != "upload_FW:2048" && st[i] > m["back"]) {
                rs = st[i]; re = en[i]; break }
            total = t1 - t0
            printf "up_total %s %.3f\nup_children %s %.3f\nup_waits %s %.3f\nup_own %s %.3f\nup_count %s %d\n",
                   kind, total / 1e6, kind, child / 1e6, kind, wait / 1e6, kind, (total - child - wait) / 1e3, kind, n
            if (n == 0 || ws == "" || rs == "") exit
            printf "bd_first %s %.1f\nbd_prep %s %.1f\nbd_erase %s %.1f\nbd_write %s %.1f\n", kind, (st[1] - t0) / 1e3,
                   kind, (ws - st[1]) / 1e3, kind, (m["erased"] - ws) / 1e3, kind, (m["written"] - m["erased"]) / 1e3
            printf "bd_leave %s %.1f\nbd_return %s %.1f\nbd_readback %s %.1f\nbd_compare %s %.1f\nbd_state %s %.1f\n",
                   kind, (m["back"] - m["written"]) / 1e3, kind, (rs - m["back"]) / 1e3, kind, (re - rs) / 1e3,
                   kind, (tc - re) / 1e3, kind, (t1 - tc) / 1e3
        }' "$1"
}

# The arrival time of the first line of a log that matches, after a time.
logged() {   # log, extended regex, [after]
    awk -v after="${3:-0}" -v re="$2" '$1 >= after && $0 ~ re { print $1; exit }' "$1"
}

upgrade_program() {   # kind, program
    local kind="$1" prog="$2" tmp="$work/tmp" log="$work/log" stamps="$work/stamps" wid c0 c1 t0 tc t1
    rm -rf "$tmp"
    mkdir "$tmp"
    : >"$stamps"
    sim_state "$work/sim-up" older_revision
    launch upgrade --log "$log" -- env TMPDIR="$tmp" DFU_UTIL_SIM_STATE="$work/sim-up" \
        CHILD_STAMPS="$stamps" "$prog" -s
    wait_for "$probe_out" '^mapped ' 30
    wait_for "$log" 'entered B2' 60
    wid="$(awk '/^mapped /{print $2}' "$probe_out")"
    c0="$(own_cpu_us "$pid")"
    # The middle of the install button (207, 417, 250 x 40 in the window).
    xdotool mousemove --window "$wid" 332 437 click 1
    wait_for "$log" 'entered B6' 120
    c1="$(own_cpu_us "$pid")"
    echo "up_hwm $kind $(hwm_kb "$pid")" >>"$results"
    finish
    t0="$(logged "$log" 'Install clicked')"
    tc="$(logged "$log" 'Uploaded FW matches' "$t0")"
    t1="$(logged "$log" 'entered B6' "$t0")"
    account "$stamps" "$pid" "$t0" "$tc" "$t1" "$kind" 500 >>"$results"
    echo "up_cpu $kind $(((c1 - c0) / 1000))" >>"$results"
}

upgrade_shell() {   # kind, scan wait in s, [fast]
    local kind="$1" dir="$work/shell-files" stamps="$work/stamps" out="$work/shell.out" spid t0 t1
    rm -rf "$dir"
    mkdir "$dir"
    : >"$stamps"
    sim_state "$work/sim-up" older_revision
    DFU_UTIL_SIM_STATE="$work/sim-up" CHILD_STAMPS="$stamps" SCAN_WAIT="$2" DFU_UTIL_SIM_FAST="${3:-}" \
        bash "$top/bench/upgrade_by_shell.sh" "$sim" "$image" "$dir" >"$out" &
    spid=$!
    wait "$spid" || { echo "the shell upgrade failed" >&2; return 1; }
    t0="$(awk '/^start /{print $2}' "$out")"
    t1="$(awk '/^done /{print $2}' "$out")"
    account "$stamps" "$spid" "$t0" "$t1" "$t1" "$kind" "$(awk -v w="$2" 'BEGIN { print w * 1000 }')" >>"$results"
    echo "up_cpu $kind $(awk '/^start /{a=$3} /^done /{b=$3} END { print (b - a) / 1000 }' "$out")" >>"$results"
}

ups=(program)
[ -z "$baseline" ] || ups+=(baseline)
ups+=(shell)
run_upgrade() {
    case "$1" in
        program) upgrade_program program "$program" ;;
        baseline) upgrade_program baseline "$baseline" ;;
        shell) upgrade_shell shell 0.5 ;;
    esac
}
echo "Simulated upgrade: $rounds_upgrade rounds ..." >&2
for ((r = 0; r < rounds_upgrade; r++)); do
    for ((k = 0; k < ${#ups[@]}; k++)); do
        run_upgrade "${ups[$(((k + r) % ${#ups[@]}))]}"
    done
done

# ---- 4. the command line's simulated upgrade, fast mode --------------------
upgrade_cli() {   # kind, program
    local kind="$1" prog="$2" tmp="$work/tmp" log="$work/log" stamps="$work/stamps" t0 tc t1 ts
    rm -rf "$tmp"
    mkdir "$tmp"
    : >"$stamps"
    sim_state "$work/sim-up" older_revision
    launch cli --log "$log" -- env TMPDIR="$tmp" DFU_UTIL_SIM_STATE="$work/sim-up" DFU_UTIL_SIM_FAST=1 \
        CHILD_STAMPS="$stamps" "$prog" upgrade --simulator --verbose
    wait_for "$probe_out" '^exit ' 120
    wait "$probe_pid" 2>/dev/null || true
    probe_pid=""
    ts="$(awk '/^pid /{print $3}' "$probe_out")"
    t0="$(logged "$log" 'sig_DoDownload')"
    tc="$(logged "$log" 'Uploaded FW matches' "$t0")"
    t1="$(logged "$log" 'entered B6' "$t0")"
    echo "cli_asked $kind $(awk -v a="$ts" -v b="$t0" 'BEGIN { printf "%.1f", (b - a) / 1e3 }')" >>"$results"
    account "$stamps" "$pid" "$t0" "$tc" "$t1" "$kind" 250 >>"$results"
}
clis=(cli)
[ -z "$baseline_cli" ] || clis+=(baseline_cli)
clis+=(shell_fast)
run_cli() {
    case "$1" in
        cli) upgrade_cli cli "$cli" ;;
        baseline_cli) upgrade_cli baseline_cli "$baseline_cli" ;;
        shell_fast) upgrade_shell shell_fast 0.25 1 ;;
    esac
}
echo "Command line, simulated upgrade in fast mode: $rounds_cli rounds ..." >&2
for ((r = 0; r < rounds_cli; r++)); do
    for ((k = 0; k < ${#clis[@]}; k++)); do
        run_cli "${clis[$(((k + r) % ${#clis[@]}))]}"
    done
done

# ---- the table -------------------------------------------------------------
awk -v program="$program" -v baseline="$baseline" -v cli="$cli" -v baseline_cli="$baseline_cli" -v rs="$rounds_start" \
    -v ri="$rounds_idle" -v is="$idle_seconds" -v ru="$rounds_upgrade" -v rc="$rounds_cli" '
    { key = $1 " " $2; v[key, ++n[key]] = $3 }
    function med(key,   m, i, j, x, a) {
        m = n[key]; for (i = 1; i <= m; i++) a[i] = v[key, i]
        for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j] < a[j-1]; j--) { x = a[j]; a[j] = a[j-1]; a[j-1] = x }
        lo = a[1]; hi = a[m]
        return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    function cell(key, scale, fmt,   m) {
        if (!(key in n)) return sprintf("%-24s", "-")
        m = med(key) * scale
        return sprintf("%-24s", sprintf(fmt " (" fmt "-" fmt ")", m, lo * scale, hi * scale))
    }
    function upgrades(title, rounds, list,   us, k, i, f, fs, labels) {
        printf "%s, %d rounds each, interleaved: median (min-max)\n", title, rounds
        printf "  %-14s %-24s %-24s %-24s %-24s %-24s %s\n", "", "total, s", "in children, s", "fixed waits, s", "own share, ms", "own CPU, ms", "children"
        k = split(list, us, " ")
        for (i = 1; i <= k; i++)
            printf "  %-14s %s %s %s %s %s %s\n", us[i], cell("up_total " us[i], 1, "%.2f"), cell("up_children " us[i], 1, "%.2f"),
                   cell("up_waits " us[i], 1, "%.2f"), cell("up_own " us[i], 1, "%.1f"), cell("up_cpu " us[i], 1, "%.0f"), cell("up_count " us[i], 1, "%d")
        printf "  where it goes, ms:\n"
        split("first prep erase write leave return readback compare state", fs, " ")
        labels["first"] = "click to the first dfu-util run"; labels["prep"] = "preparation (to the write'"'"'s start)"
        labels["erase"] = "erase"; labels["write"] = "write"; labels["leave"] = "leave to the unit'"'"'s return"
        labels["return"] = "return to the read-back'"'"'s start"; labels["readback"] = "read-back"
        labels["compare"] = "compare"; labels["state"] = "verdict to its state"
        printf "  %-38s", ""
        for (i = 1; i <= k; i++) printf " %-24s", us[i]
        printf "\n"
        for (f = 1; f <= 9; f++) {
            printf "  %-38s", labels[fs[f]]
            for (i = 1; i <= k; i++) printf " %s", cell("bd_" fs[f] " " us[i], 1, "%.1f")
            printf "\n"
        }
    }
    END {
        mib = 1 / 1024
        printf "Program: %s\n", program
        if (baseline != "") printf "Baseline: %s\n", baseline
        printf "\nStart-up, %d interleaved rounds: median (min-max)\n", rs
        printf "  %-34s %-24s %s\n", "", "exec to mapped, ms", "VmHWM after 1 s, MiB"
        split("program_s minimal program_real minimal_nogl baseline_s baseline_real", ks, " ")
        names["program_s"] = "program -s"; names["program_real"] = "program, real mode"
        names["minimal"] = "minimal Qt window, Qt defaults"; names["minimal_nogl"] = "minimal Qt window, GL off"
        names["baseline_s"] = "baseline -s"; names["baseline_real"] = "baseline, real mode"
        for (i = 1; i <= 6; i++)
            if (("start_ms " ks[i]) in n)
                printf "  %-34s %s %s\n", names[ks[i]], cell("start_ms " ks[i], 1, "%.1f"), cell("start_hwm " ks[i], mib, "%.1f")
        printf "  ratio program -s / minimal (Qt defaults): %.2f  (target <= 1)\n", med("start_ms program_s") / med("start_ms minimal")
        printf "  ratio program, real mode / minimal, GL off: %.2f (target <= 1.5), memory %.2f (target <= 1.3)\n",
               med("start_ms program_real") / med("start_ms minimal_nogl"), med("start_hwm program_real") / med("start_hwm minimal_nogl")
        if (baseline != "")
            printf "  ratio baseline, real mode / minimal, GL off: %.2f, memory %.2f\n",
                   med("start_ms baseline_real") / med("start_ms minimal_nogl"), med("start_hwm baseline_real") / med("start_hwm minimal_nogl")
        printf "\n"

        printf "Idle in real mode, no unit, %d rounds of %d s side by side: CPU, %% of one core\n", ri, is
        printf "  %-34s %s\n", "program alone", cell("idle program_alone", 1, "%.3f")
        printf "  %-34s %s\n", "program with children", cell("idle program_children", 1, "%.3f")
        printf "  %-34s %s\n", "shell loop with children", cell("idle shell_children", 1, "%.3f")
        printf "  ratio program with children / shell loop: %.2f  (target <= 1.1)\n\n", med("idle program_children") / med("idle shell_children")

        upgrades("Simulated upgrade, click to \"Done\"", ru, baseline != "" ? "program baseline shell" : "program shell")
        printf "  ratio own share program / shell: %.2f  (target <= 1)\n", med("up_own program") / med("up_own shell")
        printf "  peak memory over the upgrade (VmHWM), MiB: program %s (target <= 1.3 x minimal, GL off: %.1f)\n",
               cell("up_hwm program", mib, "%.1f"), 1.3 * med("start_hwm minimal_nogl") * mib
        if (baseline != "") printf "  %43s baseline %s\n", "", cell("up_hwm baseline", mib, "%.1f")
        printf "\n"
        printf "Command line: %s\n", cli
        if (baseline_cli != "") printf "Baseline: %s\n", baseline_cli
        printf "  start to the write it asks for, ms: %s", cell("cli_asked cli", 1, "%.1f")
        if (baseline_cli != "") printf " (baseline %s)", cell("cli_asked baseline_cli", 1, "%.1f")
        printf "\n"
        upgrades("Command line, upgrade --simulator in fast mode, from the write asked for to \"Done\"", rc,
                 baseline_cli != "" ? "cli baseline_cli shell_fast" : "cli shell_fast")
    }' "$results"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite with
# Qt 5 in a normal and in an AddressSanitizer + UndefinedBehaviorSanitizer
# build, and with Qt 6 in a normal build; builds and checks the Debian
# packages, runs the fuzz targets, and the Windows build under Wine with its
# zip and installer (scripts/windows.sh). Exits non-zero when anything fails.
set -u
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
. scripts/deps.sh
lumetra_ensure_packages || exit 1

jobs="${LUMETRA_JOBS:-$(nproc 2>/dev/null || echo 2)}"   # LUMETRA_JOBS caps it on a shared machine
status=0
sum_passed=0
sum_failed=0

run_suite() {   # name, build dir, extra cmake arguments...
    local name="$1" dir="$2"; shift 2
    echo "=== $name build ($dir)"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; echo "configure failed ($name)"; status=1; return; }
    cmake --build "$dir" -j "$jobs" 2>&1 | tee "$dir.build.log" | grep -E "warning:|error:|Error " 
    if [ "${PIPESTATUS[0]}" -ne 0 ]; then echo "build failed ($name)"; status=1; return; fi
    if grep -q "warning:" "$dir.build.log"; then echo "build has warnings ($name)"; status=1; fi
    echo "=== $name tests"
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$dir.ctest.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    local line total failed
    line="$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$dir.ctest.log" | tail -n 1)"
    if [ -z "$line" ]; then echo "no test ran ($name)"; status=1; return; fi
    failed="$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')"
    total="$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')"
    sum_failed=$((sum_failed + failed)); sum_passed=$((sum_passed + total - failed))
}

# The fuzz targets, built with clang when clang and its libFuzzer runtime
# are there: each runs over its seed corpus once and for a fixed number of
# mutations, so a decoder fault fails the suite.
fuzz_suite() {
    local probe='extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }'
    if ! command -v clang++ >/dev/null \
        || ! echo "$probe" | clang++ -x c++ -fsanitize=fuzzer - -o build/fuzz-probe 2>/dev/null; then
        echo "=== fuzz: skipped (no clang++ with libFuzzer)"
        return
    fi
    rm -f build/fuzz-probe
    run_suite fuzz build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DLUMETRA_QT_MAJOR=5 -DLUMETRA_FUZZ=ON
}

mkdir -p build
run_suite normal build/normal -DLUMETRA_QT_MAJOR=5
# The Debian package, once (the sanitizer build is not packaged): built from a
# copy of the tree under build/package, checked, run unpacked and installed.
package_start=$SECONDS
LUMETRA_JOBS="$jobs" bash scripts/package_test.sh build/package || status=1
echo "package step: $((SECONDS - package_start)) s"
run_suite sanitizer build/sanitize -DLUMETRA_QT_MAJOR=5 -DLUMETRA_SANITIZE=ON
# Qt 6 beside Qt 5, from the same tree: its normal build only (the sanitizer
# and fuzz builds test what does not depend on the Qt version, and take time).
run_suite "Qt 6" build/qt6 -DLUMETRA_QT_MAJOR=6
fuzz_suite

# Windows: cross-built with MinGW-w64, tested under Wine, packed and checked
# (root only: it installs packages and keeps Qt for Windows in a cache).
windows_suite() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "=== windows: skipped (scripts/windows.sh needs root)"
        return
    fi
    echo "=== windows build (build/windows)"
    local windows_start=$SECONDS
    LUMETRA_JOBS="$jobs" bash scripts/windows.sh build/windows 2>&1 | tee build/windows.log
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    echo "windows step: $((SECONDS - windows_start)) s"
    local line total failed
    line="$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" build/windows/ctest.log 2>/dev/null | tail -n 1)"
    if [ -z "$line" ]; then echo "no Windows test ran"; status=1; return; fi
    failed="$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')"
    total="$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')"
    sum_failed=$((sum_failed + failed)); sum_passed=$((sum_passed + total - failed))
}
windows_suite
[ $status -eq 0 ] || [ $sum_failed -gt 0 ] || sum_failed=1   # a build failure counts
echo "All builds: $sum_passed passed, $sum_failed failed"
echo "$sum_passed passed, $sum_failed failed"
exit $status

#!/usr/bin/env bash
# Makes the fixtures of tests/dfu/fixtures again: boots the virtual unit's
# guest with only tests/virtual-unit/guest/dfu_fixtures.sh, which runs the real
# dfu-util against the emulated boot loader, and writes each case's files
# (NAME.args, .stdout, .stderr, .exit, .chunks) from the serial console.
#
#   tools/make_dfu_fixtures.sh [--build DIR] [--out DIR] [--force]
#
# --build is a configured normal build (default build/normal; its
# virtual-unit-cache holds the guest's kernel); --out the fixture directory
# (default tests/dfu/fixtures). A case whose exit code is not the one it is
# made for fails the run and nothing is written, unless --force. Cases made
# by hand (see the fixture README) are left alone.
set -u
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$top/build/normal" out="$top/tests/dfu/fixtures" force=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --force) force=1; shift ;;
        *) echo "make_dfu_fixtures.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -f "$build/CMakeCache.txt" ] || { echo "make_dfu_fixtures.sh: $build is not a configured build" >&2; exit 2; }
build="$(cd "$build" && pwd)"

cmake --build "$build" --target vunit_bootloader vunit_capture -j2 >/dev/null ||
    { echo "make_dfu_fixtures.sh: building the guest's programs failed" >&2; exit 1; }
bin() { find "$build/tests/virtual-unit" -maxdepth 1 -type f -name "$1" | head -n 1; }

work="$build/virtual-unit-fixtures"
mkdir -p "$work"
echo "dfu_fixtures sh /vu/dfu_fixtures.sh" >"$work/fixtures.list"
vu="$top/tests/virtual-unit"
bash "$vu/scripts/run_guest.sh" --work "$work" --cache "$build/virtual-unit-cache" --source "$top" \
    --tests "$work/fixtures.list" --only dfu_fixtures --timeout 900 \
    --bin "$(bin vunit_bootloader)" --bin "$(bin vunit_capture)" \
    --data "$vu/scenarios" --data "$top/software/resources/firmware.bin" \
    --data "$top/software/resources/firmware.dfu" \
    --data "$vu/guest/dfu_fixtures.sh" --data "$vu/guest/other_dfu.sh"
guest=$?
# The cases' own lines (ok / FAIL), then the files.
tr -d '\r' <"$work/console.log" | sed -n 's/^VU: | \(ok   .*\|FAIL .*\|note: .*\|[0-9]* failed cases\)$/\1/p'
if [ $guest -ne 0 ] && [ $force -eq 0 ]; then
    echo "make_dfu_fixtures.sh: the guest run failed; nothing written (--force writes anyway)" >&2
    exit 1
fi
mkdir -p "$out"
python3 - "$work/console.log" "$out" <<'PY' || exit 1
import base64, os, sys
log, out = sys.argv[1], sys.argv[2]
name, chunks, count = None, [], 0
for raw in open(log, "rb").read().decode("utf-8", "replace").replace("\r", "").split("\n"):
    if not raw.startswith("VU: | "):
        continue
    line = raw[6:]
    if line.startswith("FIXTURE ") and name is None:
        name, chunks = line[8:], []
    elif line == "FIXTURE-END" and name is not None:
        with open(os.path.join(out, name), "wb") as f:
            f.write(base64.b64decode("".join(chunks)))
        name, count = None, count + 1
    elif name is not None:
        chunks.append(line)
if count == 0:
    sys.exit("make_dfu_fixtures.sh: no fixture in the console log")
print(f"{count} files written to {out}")
PY
exit $guest

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/) from the
project's own fixtures, the carried files and what the simulated dfu-util
prints. Run from anywhere; rewrites the seed files it owns."""
import os
import struct
import subprocess
import tempfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.normpath(os.path.join(here, "..", ".."))
resources = os.path.join(top, "software", "resources")
# The build tree's simulator (LUMETRA_BUILD_DIR, default build/normal).
simulator = os.path.join(os.environ.get("LUMETRA_BUILD_DIR", os.path.join(top, "build", "normal")),
                         "simulator", "dfu-util_simulator.sh")
dfu_fixtures = os.path.join(top, "tests", "dfu", "fixtures")


def write(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def sim(state, *args):
    env = dict(os.environ, DFU_UTIL_SIM_STATE=state, DFU_UTIL_SIM_FAST="1")
    return subprocess.run([simulator, "--dfu-util-command", *args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def sim_reads(config):
    """The listing, OTP area and first 2048 flash bytes of a simulated unit."""
    with tempfile.TemporaryDirectory() as state:
        sim(state, "setup_prepared_config", config)
        listing = sim(state, "list", "-d", "0483", "-l")
        reads = []
        for alt, where in (("2", "0x1FFF7800:512"), ("0", "0x08000000:2048")):
            path = os.path.join(state, "read.bin")
            sim(state, "upload_OTP" if alt == "2" else "upload_FW",
                "-d", "0483", "-a", alt, "-s", where, "-U", path)
            data = b""
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                os.remove(path)
            reads.append(data)
        return listing, reads[0], reads[1]


# ---------------------------------------------------------------- listing

unit = [
    'Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=3, name="@Device Feature/0xFFFF0000/01*004 e", serial="315A28A0B956"',
    'Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=2, name="@OTP Memory /0x1FFF7800/01*512 e,01*016 e", serial="315A28A0B956"',
    'Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=1, name="@Option Bytes  /0x1FFFC000/01*016 e", serial="315A28A0B956"',
    'Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=0, name="@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", serial="315A28A0B956"',
]
write("fuzz_listing", "empty", "")
write("fuzz_listing", "one_unit", "\n".join(unit) + "\n")
write("fuzz_listing", "one_unit_crlf", "\r\n".join(unit) + "\r\n")
write("fuzz_listing", "three_lines", "\n".join(unit[:3]) + "\n")
write("fuzz_listing", "two_units", "\n".join(unit + [l.replace("315A28A0B956", "3267349C3131") for l in unit]) + "\n")
write("fuzz_listing", "serial_unknown", "\n".join(l.replace('"315A28A0B956"', '"UNKNOWN"') for l in unit) + "\n")
write("fuzz_listing", "mixed_case", "\n".join(unit[:2] + [l.lower() for l in unit[2:]]) + "\n")
write("fuzz_listing", "other_devices",
      'Found Runtime: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path="1-1", alt=0, name="x", serial="AA"\n'
      'Found DFU: [1d50:6017] ver=0100, devnum=6, cfg=1, intf=0, path="1-2", alt=0, name="x", serial="BB"\n'
      ' ' + unit[0] + "\n")

# ---------------------------------------------------------------- OTP area

MARK = bytes([0x11, 0x47, 0x23, 0x01])


def otp_record(code, ext=b"\xff\xff\xff", extra=bytes(8)):
    return MARK + bytes([code]) + ext + extra


def otp_area(*records):
    area = bytearray(b"\xff" * 512)
    for at, rec in records:
        area[at:at + len(rec)] = rec
    return bytes(area)


write("fuzz_otp_info", "erased", b"\xff" * 512)
write("fuzz_otp_info", "zeros", bytes(512))
write("fuzz_otp_info", "code4", otp_area((0, otp_record(4))))
write("fuzz_otp_info", "two_records", otp_area((0, otp_record(3)), (16, otp_record(4))))
write("fuzz_otp_info", "misplaced_last", otp_area((0, otp_record(4)), (8, MARK)))
write("fuzz_otp_info", "unknown_code", otp_area((0, otp_record(7))))
write("fuzz_otp_info", "code_ff", otp_area((0, otp_record(0xFF))))
write("fuzz_otp_info", "ext_set", otp_area((0, otp_record(4, b"\x01\xff\xff"))))
write("fuzz_otp_info", "short_last_slot", b"\xff" * 496 + otp_record(4)[:10])

# ---------------------------------------------------------------- firmware block

BEGIN = bytes([0x12, 0x47, 0x23, 0x01])
END = bytes([0x13, 0x47, 0x23, 0x01])


def field(text):
    return text + bytes(32 - len(text))


def fw_block(code, name, rev, pairs=(), ext=b"\xff\xff\xff"):
    block = BEGIN + bytes([code]) + ext + field(name) + field(rev)
    for k, v in pairs:
        block += field(k) + field(v)
    return block + END


def placed(at, part, size=2048):
    data = bytearray(b"\xff" * max(size, at + len(part)))
    data[at:at + len(part)] = part
    return bytes(data)


with open(os.path.join(resources, "firmware.bin"), "rb") as f:
    carried = f.read(2048)
fw_seeds = {
    "carried_firmware": carried,
    "erased": b"\xff" * 2048,
    "no_details": placed(0, fw_block(4, b"Vanta-7", b"C3")),
    "too_late": placed(1950, BEGIN + b"\xff" * 146 + END),
    "end_before_begin": placed(100, END + b"\xff" * 100 + BEGIN),
    "distance_172": placed(0, BEGIN + b"\xff" * 168 + END),
    "second_key_empty": placed(0, fw_block(4, b"V", b"C3", [(b"a", b"1"), (b"", b"2"), (b"c", b"3")])),
    "long_name": placed(0, fw_block(4, b"", b"C3")[:8] + b"N" * 32 + field(b"C3") + END),
    "unknown_code": placed(0, fw_block(7, b"X", b"C3")),
    "utf8_fields": placed(0, fw_block(4, "Vanta-7 \u00e9\u20ac".encode(), "r\u00e9v".encode(),
                                       [("k\u00fc".encode(), b"v")])),
}
for name, data in fw_seeds.items():
    write("fuzz_fw_info", name, data)
    at = data.find(BEGIN)
    if at >= 0:
        write("fuzz_fw_info_deep", name, data[at + 4:])

# ---------------------------------------------------------------- product bytes

for name, data in {
    "code4": "04ffffff04ffffff", "code4_ext": "0401ffff04ffffff", "unknown_pair": "07ffffff09ffffff",
    "invalid": "00ffffff", "undefined": "ffffffff", "code140": "8cffffff8c000000",
    "odd_type": "04ffffff04ffffff07",
}.items():
    write("fuzz_product_info", name, bytes.fromhex(data))

# ---------------------------------------------------------------- layout file

with open(os.path.join(resources, "settings_GUI.json"), "rb") as f:
    write("fuzz_settings_gui", "carried_settings_GUI.json", f.read())
for name, text in {
    "empty_object": "{}",
    "not_json": "labels: nonsense",
    "top_level_array": '[{"id": "x", "text": "t"}]',
    "wrong_types": '{"labels": {"id": "x"}, "circles": 3}',
    "not_objects": '{"labels": [1, "x", null], "circles": [true, {}]}',
    "all_label_keys": '{"labels": [{"id": "a", "position": {"x": 3, "y": 4}, "size": 12, '
                      '"font": "Serif", "create": true, "white": true, "text": "T %1"}]}',
    "label_wrong_types": '{"labels": [{"id": 5, "position": [1, 2], "size": "big", "font": true, '
                         '"create": "yes", "white": 1, "text": 7}]}',
    "circle_keys": '{"circles": [{"name": "c", "center": {"x": 1, "y": 2}, "radius": 3, '
                   '"pen_width": 4, "color": "#60FF4040"}]}',
    "duplicate_ids": '{"labels": [{"id": "a", "text": "1"}, {"id": "a", "text": "2"}]}',
    "raw_line_feeds": '{"labels": [{"id": "a", "text": "one\ntwo\\nthree \\"q\\" \\\\"}]}',
    "duplicate_key": '{"labels": {"a": 1}, "labels": [{"id": "b"}]}',
}.items():
    write("fuzz_settings_gui", name + ".json", text)

# ---------------------------------------------------------------- simulated units

for config in ("older_revision", "two_units", "three_lines", "serial_unknown",
               "blank_otp", "other_product", "erased_flash", "foreign_firmware", "unknown_product"):
    listing, otp, flash = sim_reads(config)
    write("fuzz_listing", "sim_" + config, listing)
    if otp:
        write("fuzz_otp_info", "sim_" + config, otp)
    if flash:
        write("fuzz_fw_info", "sim_" + config, flash)
        at = flash.find(BEGIN)
        if at >= 0:
            write("fuzz_fw_info_deep", "sim_" + config, flash[at + 4:])

# ---------------------------------------------------------------- real dfu-util output


def fixture(name, kind):
    with open(os.path.join(dfu_fixtures, name + "." + kind), "rb") as f:
        return f.read()


# The progress reader's first byte chooses the chunk size.
for name, chunk in (("download_typical", 61), ("download_instant", 7), ("readback_typical", 59),
                    ("download_write_fails", 1), ("download_erase_fails", 13), ("download_vanishes", 80),
                    ("download_leave_unanswered", 33), ("readback_vanishes", 2), ("otp_read", 60),
                    ("download_no_unit", 5)):
    write("fuzz_progress", name, bytes([chunk - 1]) + fixture(name, "stdout"))
for name in ("unknown_option", "upload_two_devices", "download_write_fails", "otp_read_fails",
             "download_no_unit", "list_serial_unknown", "otp_read", "download_claimed"):
    write("fuzz_failure_reason", name, fixture(name, "stderr"))
for name in ("list_unit", "list_other_board", "list_text_serial"):
    write("fuzz_memory_map", name, fixture(name, "stdout"))
write("fuzz_memory_map", "other_chips", "\n".join([
    "@Device Feature/0xFFFF0000/01*004 e",
    "@OTP Memory /0x1FFF7000/01*0001Ke",
    "@Option Bytes  /0x1FFF7800/01*040 e",
    "@Internal Flash  /0x08000000/0512*02Kg",
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg",
    "@Flash /0x08000000/02*016Ka/0x90000000/02*001Mg",
    "@SRAM /0x20000000/04*004g",
    "@X /0x08000000/01*016Kgx,01*016Kg",
]) + "\n")

# ---------------------------------------------------------------- DfuSe files


def dfuse_file(data, address=0x08000000, alt=0, name=b"ST..."):
    """As dfuse-pack writes one element: prefix, target, element, suffix."""
    element = struct.pack("<II", address, len(data)) + data
    target = b"Target" + bytes([alt]) + struct.pack("<I", 1) + name.ljust(255, b"\0") \
        + struct.pack("<II", len(element), 1) + element
    body = b"DfuSe\x01" + struct.pack("<I", 11 + len(target) + 16) + b"\x01" + target
    suffix = struct.pack("<HHHH", 0, 0xdf11, 0x0483, 0x011a) + b"UFD\x10"
    crc = zlib.crc32(body + suffix) ^ 0xffffffff
    return body + suffix + struct.pack("<I", crc)


with open(os.path.join(resources, "firmware.bin"), "rb") as f:
    image_head = f.read(1024)
write("fuzz_dfuse_file", "carried_head", dfuse_file(image_head))
write("fuzz_dfuse_file", "broken_crc", dfuse_file(image_head)[:-1] + b"\0")
write("fuzz_dfuse_file", "other_address", dfuse_file(bytes(64), address=0x08004000))
with open(os.path.join(resources, "firmware.dfu"), "rb") as f:
    carried_dfuse = f.read()
write("fuzz_dfuse_file", "carried_cut", carried_dfuse[:2048] + carried_dfuse[-16:])

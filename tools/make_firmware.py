#!/usr/bin/env python3
"""Writes the raw flash image "firmware.bin" that the upgrade tool carries.

The image is a stand-in firmware for the Vanta-7 (product type code 4): a
Cortex-M vector table, the firmware information block right behind it, and a
fixed pseudo-random fill up to 788000 bytes. The output is the same on every
run, so a regenerated file can be compared byte for byte with the committed one.

    python3 tools/make_firmware.py software/resources/firmware.bin
"""

import hashlib
import struct
import sys

IMAGE_SIZE = 788000
FLASH_BASE = 0x08000000
VECTOR_COUNT = 107            # 16 core exceptions + 91 interrupts
BLOCK_OFFSET = VECTOR_COUNT * 4  # 428: the block follows the vector table
BEGIN_MARKER = bytes([0x12, 0x47, 0x23, 0x01])
END_MARKER = bytes([0x13, 0x47, 0x23, 0x01])
FIELD = 32

PRODUCT_CODE = 4
NAME = "Vanta-7"
REVISION = "C3"
DETAILS = [
    ("Creation date", "2023-05-17"),
    ("Creation time", "14:32:08"),
    ("FW hash", "3f9a1c2e7b40d5"),
    ("Core hash", "a81e09c4f27d3b"),
    ("Light engine hash", "5c27e8b1d094af"),
    ("Panel hash", "e4d1763a0bc952"),
    ("Bootstrap hash", "0b96f4ad218ce7"),
    ("Version tag", "v3.2.0-C3"),
    ("Compiler version", "arm-none-eabi-gcc 10.3.1"),
]
END_OFFSET = BLOCK_OFFSET + 72 + 64 * len(DETAILS)  # 1076


def fill(size, seed=b"lumetra firmware fill"):
    """SHA-256 in counter mode: stable across Python versions and platforms."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(seed + struct.pack("<I", counter)).digest()
        counter += 1
    return out[:size]


def text_field(text):
    raw = text.encode("utf-8")
    if len(raw) >= FIELD:
        raise ValueError("text field too long: %r" % text)
    return raw + bytes(FIELD - len(raw))


def vector_table():
    """Initial stack pointer, then Thumb handler addresses; reserved slots 0."""
    reserved = {7, 8, 9, 10, 13}
    words = [0x20030000]
    handler = FLASH_BASE + 0x2000
    for i in range(1, VECTOR_COUNT):
        if i in reserved:
            words.append(0)
        else:
            words.append(handler | 1)
            handler += 0x40
    return struct.pack("<%dI" % VECTOR_COUNT, *words)


def info_block():
    block = bytearray(BEGIN_MARKER)
    block += bytes([PRODUCT_CODE, 0xFF, 0xFF, 0xFF])
    block += text_field(NAME)
    block += text_field(REVISION)
    for key, value in DETAILS:
        block += text_field(key) + text_field(value)
    block += END_MARKER
    return block


def build():
    image = fill(IMAGE_SIZE)
    table = vector_table()
    image[0:len(table)] = table
    block = info_block()
    image[BLOCK_OFFSET:BLOCK_OFFSET + len(block)] = block
    # The block is found by the first occurrence of each marker, so the fill
    # must hold neither of them anywhere else.
    for marker, where in ((BEGIN_MARKER, BLOCK_OFFSET), (END_MARKER, END_OFFSET)):
        first = image.find(marker)
        again = image.find(marker, first + 1)
        if first != where or again != -1:
            raise RuntimeError("marker %s misplaced: %d, %d" % (marker.hex(), first, again))
    assert len(image) == IMAGE_SIZE
    return bytes(image)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_firmware.py OUTPUT\n")
        return 2
    with open(argv[1], "wb") as out:
        out.write(build())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

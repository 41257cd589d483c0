#!/usr/bin/env python3
"""Writes the sixteen menu images of Vellora.bundle: for each action a ".png" of 29x29
pixels and an "@2x.png" of 58x58 pixels, a filled disc in the action's colour with a
white ring, on a transparent background. Standard library only (zlib for PNG)."""

import os
import struct
import sys
import zlib

# Base name and colour (RGB) of each action, in the order of the action table.
ACTIONS = [
    ("Twitter", (29, 161, 242)),
    ("Facebook", (59, 89, 152)),
    ("SinaWeibo", (230, 22, 45)),
    ("TencentWeibo", (32, 140, 205)),
    ("Mail", (52, 120, 246)),
    ("Message", (76, 217, 100)),
    ("Notes", (255, 204, 0)),
    ("Reminders", (255, 59, 48)),
]


def coverage(distance, radius):
    """How much of a pixel at `distance` from the centre lies inside a disc of `radius`."""
    return max(0.0, min(1.0, radius - distance + 0.5))


def pixels(size, colour):
    centre = (size - 1) / 2.0
    outer = size / 2.0 - 0.5
    ring = outer * 0.62
    rows = []
    for y in range(size):
        row = bytearray([0])  # filter type None
        for x in range(size):
            distance = ((x - centre) ** 2 + (y - centre) ** 2) ** 0.5
            alpha = coverage(distance, outer)
            # A white ring between 0.62 and 0.78 of the radius.
            white = coverage(distance, ring + outer * 0.16) - coverage(distance, ring)
            r, g, b = (round(c + (255 - c) * white) for c in colour)
            row += bytes((r, g, b, round(alpha * 255)))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size, colour):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels(size, colour), 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "Vellora.bundle")
    os.makedirs(folder, exist_ok=True)
    for name, colour in ACTIONS:
        for suffix, size in ((".png", 29), ("@2x.png", 58)):
            with open(os.path.join(folder, name + suffix), "wb") as out:
                out.write(png(size, colour))


if __name__ == "__main__":
    main()

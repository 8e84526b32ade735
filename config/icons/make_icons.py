"""Draws the bundle icons (the accent-coloured disc of the window icon) into this folder:
32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico. Run by hand when the art changes."""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def disc(size):
    rows = []
    c = size / 2.0
    for y in range(size):
        row = bytearray([0])  # PNG filter: none
        for x in range(size):
            r = math.hypot(x + 0.5 - c, y + 0.5 - c)
            edge = min(max(size * 15 / 32 - r, 0.0), 1.0)
            hole = r < size * 4 / 32
            row += bytes([0xFF, 0x6A, 0x3D, 0 if hole else round(edge * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(disc(size), 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    p32, p128, p256 = png(32), png(128), png(256)
    (HERE / "32x32.png").write_bytes(p32)
    (HERE / "128x128.png").write_bytes(p128)
    (HERE / "128x128@2x.png").write_bytes(p256)
    (HERE / "icon.ico").write_bytes(ico([(32, p32), (128, p128), (256, p256)]))
    (HERE / "icon.icns").write_bytes(icns([(b"icp5", p32), (b"ic07", p128), (b"ic08", p256)]))


if __name__ == "__main__":
    main()

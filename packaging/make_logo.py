#!/usr/bin/env python3
"""Draws src/ui/assets/velmoran_logo_1024.png: an indigo tile with a white "V" and an amber
citation mark, on a transparent canvas with a margin (the program crops the margin itself).
Standard library only; run from the repository root."""

import math
import struct
import zlib

SIZE = 1024
TILE = (112, 112, 912, 912)  # left, top, right, bottom
RADIUS = 190
TOP = (0x63, 0x66, 0xF1)
BOTTOM = (0x43, 0x38, 0xCA)
ACCENT = (0xF5, 0x9E, 0x0B)


def rounded_rect_distance(x, y):
    cx = (TILE[0] + TILE[2]) / 2
    cy = (TILE[1] + TILE[3]) / 2
    hx = (TILE[2] - TILE[0]) / 2 - RADIUS
    hy = (TILE[3] - TILE[1]) / 2 - RADIUS
    qx = abs(x - cx) - hx
    qy = abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - RADIUS


def segment_distance(x, y, ax, ay, bx, by, half_width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t) - half_width


def coverage(distance):
    return max(0.0, min(1.0, 0.5 - distance))


def blend(dst, src, alpha):
    # dst and src are (r, g, b, a) with straight alpha in 0..1.
    out_a = alpha + dst[3] * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    return tuple((src[i] * alpha + dst[i] * dst[3] * (1 - alpha)) / out_a for i in range(3)) + (out_a,)


def pixel(x, y):
    color = (0.0, 0.0, 0.0, 0.0)
    tile = coverage(rounded_rect_distance(x, y))
    if tile > 0:
        t = (y - TILE[1]) / (TILE[3] - TILE[1])
        gradient = tuple(TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3))
        color = blend(color, gradient, tile)
        v = min(segment_distance(x, y, 318, 300, 512, 716, 58), segment_distance(x, y, 706, 300, 512, 716, 58))
        white = coverage(v) * tile
        if white > 0:
            color = blend(color, (255.0, 255.0, 255.0), white)
        dot = coverage(math.hypot(x - 742, y - 712) - 52) * tile
        if dot > 0:
            color = blend(color, ACCENT, dot)
    return color


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            r, g, b, a = pixel(x + 0.5, y + 0.5)
            rows += bytes((round(r), round(g), round(b), round(a * 255)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open("src/ui/assets/velmoran_logo_1024.png", "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()

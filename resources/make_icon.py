#!/usr/bin/env python3
"""Draws the product icon: a cream "T" wound with gold thread on a teal disc.

Writes a 512x512 8-bit RGB PNG (colour type 2, no alpha) using only the standard library.
Shapes are signed distance functions; pixels near an edge are supersampled on a 4x4 grid.

    python3 resources/make_icon.py [output.png] [--size N]
"""

import math
import os
import struct
import sys
import zlib

SIZE = 512
SUBSAMPLES = 4

BACKGROUND = (0x1D, 0x20, 0x45)  # deep indigo
DISC = (0x2A, 0x7C, 0x7D)  # teal
LETTER = (0xF7, 0xEF, 0xDE)  # cream
THREAD = (0xF2, 0xA3, 0x3A)  # gold


def rounded_rect(x0, y0, x1, y1, radius):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius

    def sd(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius

    return sd


def circle(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) - radius


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def stroke(points, half_width):
    """A polyline with round caps and joins."""
    segments = list(zip(points, points[1:]))
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    box = (min(xs) - half_width, min(ys) - half_width, max(xs) + half_width, max(ys) + half_width)

    def sd(x, y):
        # Far from the box the exact distance does not matter, only its sign and size.
        dx = max(box[0] - x, 0.0, x - box[2])
        dy = max(box[1] - y, 0.0, y - box[3])
        if dx > 4 or dy > 4:
            return math.hypot(dx, dy) + 4
        best = float("inf")
        for (ax, ay), (bx, by) in segments:
            ex, ey = bx - ax, by - ay
            t = ((x - ax) * ex + (y - ay) * ey) / (ex * ex + ey * ey)
            t = min(max(t, 0.0), 1.0)
            best = min(best, math.hypot(x - ax - t * ex, y - ay - t * ey))
        return best - half_width

    return sd


def cubic(p0, p1, p2, p3, steps=48):
    out = []
    for i in range(steps + 1):
        t = i / steps
        u = 1 - t
        out.append(
            tuple(u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d
                  for a, b, c, d in zip(p0, p1, p2, p3)))
    return out


def layers():
    """Shapes in painting order, each with its colour; coordinates on a 512 grid."""
    disc = circle(256, 256, 218)
    letter = union(
        rounded_rect(118, 128, 394, 210, 22),  # cross bar
        rounded_rect(213, 128, 299, 404, 22),  # stem
    )
    bands = union(
        rounded_rect(198, 262, 314, 290, 14),
        rounded_rect(198, 310, 314, 338, 14),
    )
    # The loose end of the thread leaves the lower band and sweeps out to the disc's rim.
    tail = stroke(cubic((300, 324), (364, 324), (334, 414), (392, 400)), 13)
    return [(disc, DISC), (letter, LETTER), (union(bands, tail), THREAD)]


def render(size):
    scale = SIZE / size
    shapes = layers()
    # Beyond this distance (in 512-grid units) from every edge a pixel is a single colour.
    margin = 1.5 * scale
    offsets = [((i + 0.5) / SUBSAMPLES - 0.5) * scale for i in range(SUBSAMPLES)]
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            x, y = (px + 0.5) * scale, (py + 0.5) * scale
            distances = [sd(x, y) for sd, _ in shapes]
            if all(abs(d) > margin for d in distances):
                colour = BACKGROUND
                for d, (_, c) in zip(distances, shapes):
                    if d < 0:
                        colour = c
                row += bytes(colour)
                continue
            total = [0, 0, 0]
            for oy in offsets:
                for ox in offsets:
                    colour = BACKGROUND
                    for sd, c in shapes:
                        if sd(x + ox, y + oy) < 0:
                            colour = c
                    for k in range(3):
                        total[k] += colour[k]
            n = SUBSAMPLES * SUBSAMPLES
            row += bytes(round(t / n) for t in total)
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    # Filter type 1 (Sub) per row: flat areas become runs of zeros that deflate well.
    raw = bytearray()
    for row in rows:
        raw.append(1)
        prev = bytes(3)
        for i in range(0, len(row), 3):
            cur = row[i:i + 3]
            raw += bytes((c - p) & 0xFF for c, p in zip(cur, prev))
            prev = cur
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main(argv):
    output = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tamsel.png")
    size = SIZE
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--size":
            size = int(args.pop(0))
        else:
            output = arg
    with open(output, "wb") as f:
        f.write(png(render(size), size))


if __name__ == "__main__":
    main(sys.argv[1:])

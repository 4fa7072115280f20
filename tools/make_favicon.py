#!/usr/bin/env python3
"""Draws corvid's icon, a perched crow in one colour on a transparent ground,
and writes it as a 32x32, 32-bit ICO file (internal/server/favicon.ico by
default). The build embeds that file; run this again after changing the
drawing and check the result in.

  tools/make_favicon.py [--out FILE] [--png PREVIEW.png]
"""

import argparse
import math
import os
import struct
import zlib

SIZE = 32
SUBSAMPLES = 4  # per axis, for soft edges
COLOUR = (0x2F, 0x3A, 0x8F)  # red, green, blue


def ellipse(cx, cy, rx, ry, angle=0.0):
    cos, sin = math.cos(math.radians(angle)), math.sin(math.radians(angle))

    def inside(x, y):
        dx, dy = x - cx, y - cy
        u = dx * cos + dy * sin
        v = -dx * sin + dy * cos
        return (u / rx) ** 2 + (v / ry) ** 2 <= 1.0

    return inside


def polygon(*points):
    def inside(x, y):
        hit = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                hit = not hit
            j = i
        return hit

    return inside


def segment(x0, y0, x1, y1, width):
    half = width / 2.0

    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half

    return inside


# The crow faces left: heavy beak, round head, body sloping down to a long
# wedge tail, two legs gripping a short branch. Coordinates are in pixels,
# y grows downwards.
SHAPES = [
    ellipse(9.8, 9.6, 4.4, 3.7, -8),                    # head, flat crown
    polygon((6.5, 6.9), (0.3, 11.0), (1.2, 11.6), (7.8, 12.6)),  # heavy beak
    ellipse(12.8, 13.6, 4.2, 4.6, 40),                   # throat and breast
    ellipse(17.6, 16.8, 10.0, 5.0, 30),                  # body and folded wing
    polygon((22.0, 15.2), (25.5, 15.5), (31.6, 26.0), (29.2, 27.6)),  # long tail
    segment(15.5, 20.5, 14.6, 26.5, 1.5),                # legs
    segment(18.8, 21.5, 18.8, 26.5, 1.5),
    segment(5.0, 27.3, 27.0, 27.3, 1.8),                 # branch
]
HOLES = [
    ellipse(9.4, 8.9, 0.9, 0.9),                        # eye
]


def coverage(px, py):
    hits = 0
    for sy in range(SUBSAMPLES):
        for sx in range(SUBSAMPLES):
            x = px + (sx + 0.5) / SUBSAMPLES
            y = py + (sy + 0.5) / SUBSAMPLES
            if any(h(x, y) for h in HOLES):
                continue
            if any(s(x, y) for s in SHAPES):
                hits += 1
    return hits / (SUBSAMPLES * SUBSAMPLES)


def draw():
    """Alpha values, top row first."""
    return [[round(255 * coverage(x, y)) for x in range(SIZE)] for y in range(SIZE)]


def ico(alpha):
    red, green, blue = COLOUR
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(alpha):  # bottom row first
        bits = 0
        for x, a in enumerate(row):
            pixels += bytes((blue, green, red, a)) if a else bytes(4)
            if a == 0:  # mask bit set: transparent
                bits |= 1 << (SIZE - 1 - x)
        mask += bits.to_bytes(SIZE // 8, "big")
    image = (
        struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, len(pixels), 8504, 8504, 0, 0)
        + pixels
        + mask
    )
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return header + entry + image


def png(alpha, scale=8):
    """An enlarged preview on a chequered ground, for looking at the drawing."""
    red, green, blue = COLOUR
    raw = bytearray()
    for y in range(SIZE * scale):
        raw.append(0)
        for x in range(SIZE * scale):
            a = alpha[y // scale][x // scale] / 255.0
            ground = 255 if ((x // 16) + (y // 16)) % 2 == 0 else 215
            for c in (red, green, blue):
                raw.append(round(c * a + ground * (1 - a)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    side = SIZE * scale
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + chunk(b"IEND", b"")
    )


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Writes corvid's icon.")
    parser.add_argument("--out", default=os.path.join(root, "internal", "server", "favicon.ico"))
    parser.add_argument("--png", help="also write an enlarged preview to this PNG file")
    args = parser.parse_args()

    alpha = draw()
    data = ico(alpha)
    assert len(data) == 4286, len(data)
    with open(args.out, "wb") as f:
        f.write(data)
    if args.png:
        with open(args.png, "wb") as f:
            f.write(png(alpha))


if __name__ == "__main__":
    main()

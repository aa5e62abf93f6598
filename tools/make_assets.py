#!/usr/bin/env python3
"""Draws the pictures the companion ships: hero portraits, drone pictures and player
avatars. Everything is drawn here from simple shapes, so the files are this project's own.
Writes PNG files into src/assets/images (or the folder given) with only the standard
library; the output is the same on every run.

    python3 tools/make_assets.py [out_dir]
"""
import math
import os
import random
import struct
import sys
import zlib

HEROES = {
    "tank": [30002, 30005, 30006, 30010, 40006, 40008, 40009, 40010, 40011, 40012, 40020,
             50006, 50007, 50008, 50009, 50010, 50011, 50012, 50024],
    "missile": [30003, 40007, 40013, 40014, 40018, 50013, 50014, 50015, 50016, 50022],
    "aircraft": [30004, 40015, 40016, 40017, 40019, 50017, 50018, 50019, 50020, 50021],
}
CLASS_COLOUR = {"tank": (216, 165, 32), "missile": (146, 92, 230), "aircraft": (47, 159, 211)}
DARK = (21, 27, 40)


def png(width, height, pixel):
    """PNG bytes of an RGB picture; pixel(x, y) gives (r, g, b)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def hero_portrait(hero_id, colour):
    rng = random.Random(hero_id)
    size = 96
    rays = rng.randint(3, 7)
    twist = rng.random() * math.pi
    ring = rng.uniform(0.45, 0.7)
    accent = mix(colour, (255, 255, 255), rng.uniform(0.2, 0.5))

    def pixel(x, y):
        u, v = (x - size / 2) / (size / 2), (y - size / 2) / (size / 2)
        base = mix(colour, DARK, (x + y) / (2 * size) * 1.1)
        r = math.hypot(u, v)
        a = math.atan2(v, u)
        # A faceless emblem: a head-and-shoulders shape over a star of rays.
        if math.hypot(u, v + 0.22) < 0.3 or (v > 0.25 and abs(u) < 0.75 - (v - 0.25) * 0.2 and r < 0.95):
            return mix(base, (255, 255, 255), 0.35)
        if abs(r - ring) < 0.04:
            return accent
        if r < 0.95 and math.cos(rays * a + twist) > 0.92:
            return mix(base, accent, 0.5)
        return base

    return png(size, size, pixel)


def drone_picture(model):
    w, h = 120, 80
    colour = mix((90, 200, 160), (230, 90, 60), (model - 1) / 5)
    rotors = [(-0.6, -0.5), (0.6, -0.5), (-0.6, 0.5), (0.6, 0.5)][: 2 + (model + 1) // 2]

    def pixel(x, y):
        u, v = (x - w / 2) / (h / 2), (y - h / 2) / (h / 2)
        base = mix((30, 38, 56), DARK, y / h)
        if abs(u) < 0.35 and abs(v) < 0.2:
            return colour
        for rx, ry in rotors:
            d = math.hypot(u - rx * 1.4, v - ry)
            if abs(d - 0.28) < 0.05:
                return (220, 225, 235)
            if d < 0.06 or (abs((u - rx * 1.4) * ry - (v - ry) * rx) < 0.03 and d < 0.9):
                return mix(colour, (255, 255, 255), 0.3)
        if abs(v) < 0.03 * model and abs(u) < 0.15:
            return (255, 255, 255)
        return base

    return png(w, h, pixel)


def avatar(n, size):
    rng = random.Random(1000 + n)
    bg = (rng.randint(40, 200), rng.randint(40, 200), rng.randint(40, 200))
    fg = mix(bg, (255, 255, 255), 0.55)

    def pixel(x, y):
        u, v = (x - size / 2) / (size / 2), (y - size / 2) / (size / 2)
        if math.hypot(u, v + 0.18) < 0.36:
            return fg
        if v > 0.3 and math.hypot(u, (v - 1.0) * 1.3) < 0.8:
            return fg
        return mix(bg, DARK, (u + v + 2) / 5)

    return png(size, size, pixel)


def app_icon(size):
    """The companion's own browser-tab icon: a green watching eye on a dark rounded square."""
    green = (61, 220, 132)
    bg = (15, 20, 28)

    def pixel(x, y):
        u, v = (x + 0.5 - size / 2) / (size / 2), (y + 0.5 - size / 2) / (size / 2)
        corner = max(abs(u), abs(v)) > 0.78 and math.hypot(abs(u) - 0.78, abs(v) - 0.78) > 0.22 and abs(u) > 0.78 and abs(v) > 0.78
        if corner:
            return bg
        square = (23, 30, 41)
        # The eye: the overlap of two circles, an iris ring and a pupil.
        upper, lower = math.hypot(u, v - 0.75) < 1.2, math.hypot(u, v + 0.75) < 1.2
        r = math.hypot(u, v)
        if r < 0.16:
            return bg
        if r < 0.42:
            return green
        if upper and lower:
            return mix(green, (255, 255, 255), 0.55) if r < 0.5 else (223, 230, 239)
        return square

    return png(size, size, pixel)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src", "assets", "images")
    os.makedirs(out, exist_ok=True)
    files = {}
    for hero_class, ids in HEROES.items():
        for hero_id in ids:
            files[f"{hero_id}.png"] = hero_portrait(hero_id, CLASS_COLOUR[hero_class])
    for model in range(1, 7):
        files[f"td{model}.png"] = drone_picture(model)
    for n in range(1, 26):
        files[f"player_head_{n}.png"] = avatar(n, 64)
    for n in (1, 3, 25):
        files[f"player_head_{n}_big.png"] = avatar(n, 128)
    files["player_head_observer.png"] = avatar(99, 64)
    files["favicon.png"] = app_icon(32)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(files)} pictures to {out}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the 32 x 32 window icon (a blue disc with a white refresh arrow) as resources/icons/kontovia.ico."""
import math
import pathlib
import struct

SIZE = 32


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    if r > 15.5:
        return (0, 0, 0, 0)
    alpha = 255 if r < 14.8 else int(255 * (15.5 - r) / 0.7)
    blue = (0x1f, 0x5f, 0xb0)
    angle = math.degrees(math.atan2(-dy, dx)) % 360
    # A ring from 40 to 340 degrees with an arrow head at its start: "update".
    on_ring = 6.5 <= r <= 10 and 40 <= angle <= 330
    hx, hy = cx + 8.25 * math.cos(math.radians(40)), cy - 8.25 * math.sin(math.radians(40))
    head = abs(x - hx) + abs(y - (hy + 2)) <= 4.5 and y >= hy - 2
    if on_ring or head:
        return (255, 255, 255, alpha)
    return (*blue, alpha)


def ico_bytes():
    rows = []
    for y in reversed(range(SIZE)):  # BMP rows run bottom-up
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            rows.append(struct.pack('<BBBB', b, g, r, a))
    xor = b''.join(rows)
    and_mask = b'\x00' * (SIZE * 4)  # 32 bits a row, all opaque; alpha decides
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    image = header + xor + and_mask
    directory = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 32, len(image), 22)
    return directory + image


if __name__ == '__main__':
    target = pathlib.Path(__file__).resolve().parent.parent / 'resources' / 'icons' / 'kontovia.ico'
    target.write_bytes(ico_bytes())
    print(target)

#!/usr/bin/env python3
"""Draws the Kontovia updater icon (a blue disc with a white refresh arrow):
resources/icons/kontovia.ico, the 32 x 32 window icon compiled into the programs as a Qt resource,
and resources/icons/kontovia-exe.ico, the same drawing in the sizes Windows shows for a program
file (Explorer, task bar, shortcuts), linked into kv_updater_2.exe and kv_updater_2_cli.exe."""
import math
import pathlib
import struct
import zlib

GRID = 32  # the drawing is defined on a 32 x 32 grid
EXE_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def pixel(x, y, soft_edge=True):
    cx = cy = (GRID - 1) / 2
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    if r > 15.5:
        return (0, 0, 0, 0)
    # At 32 x 32 the disc's edge fades over its last 0.7 pixels; other sizes smooth it by sampling.
    alpha = 255 if r < 14.8 or not soft_edge else int(255 * (15.5 - r) / 0.7)
    blue = (0x1f, 0x5f, 0xb0)
    angle = math.degrees(math.atan2(-dy, dx)) % 360
    # A ring from 40 to 340 degrees with an arrow head at its start: "update".
    on_ring = 6.5 <= r <= 10 and 40 <= angle <= 330
    hx, hy = cx + 8.25 * math.cos(math.radians(40)), cy - 8.25 * math.sin(math.radians(40))
    head = abs(x - hx) + abs(y - (hy + 2)) <= 4.5 and y >= hy - 2
    if on_ring or head:
        return (255, 255, 255, alpha)
    return (*blue, alpha)


def scaled_pixel(x, y, size):
    """The drawing at another size: 4 x 4 samples of the grid per pixel, colours weighted by alpha."""
    if size == GRID:
        return pixel(x, y)
    samples = 4
    total = [0, 0, 0, 0]
    for sy in range(samples):
        for sx in range(samples):
            gx = (x + (sx + 0.5) / samples) * GRID / size - 0.5
            gy = (y + (sy + 0.5) / samples) * GRID / size - 0.5
            r, g, b, a = pixel(gx, gy, soft_edge=False)
            total[0] += r * a
            total[1] += g * a
            total[2] += b * a
            total[3] += a
    if total[3] == 0:
        return (0, 0, 0, 0)
    return (round(total[0] / total[3]), round(total[1] / total[3]), round(total[2] / total[3]),
            round(total[3] / samples ** 2))


def bmp_image(size):
    rows = []
    for y in reversed(range(size)):  # BMP rows run bottom-up
        for x in range(size):
            r, g, b, a = scaled_pixel(x, y, size)
            rows.append(struct.pack('<BBBB', b, g, r, a))
    xor = b''.join(rows)
    and_mask = b'\x00' * (((size + 31) // 32) * 4 * size)  # rows of whole 32-bit words, all opaque; alpha decides
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
    return header + xor + and_mask


def png_image(size):
    """256 x 256 is kept as PNG, as Windows expects for that size."""
    raw = b''.join(b'\x00' + b''.join(struct.pack('BBBB', *scaled_pixel(x, y, size)) for x in range(size))
                   for y in range(size))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def ico_bytes(sizes):
    images = [png_image(s) if s >= 256 else bmp_image(s) for s in sizes]
    directory = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, image in zip(sizes, images):
        directory += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + b''.join(images)


if __name__ == '__main__':
    icons = pathlib.Path(__file__).resolve().parent.parent / 'resources' / 'icons'
    for name, sizes in (('kontovia.ico', (GRID,)), ('kontovia-exe.ico', EXE_SIZES)):
        (icons / name).write_bytes(ico_bytes(sizes))
        print(icons / name)

"""The reference encoder the tests compare the agent with: PNG files written from pixels,
the printing rule (which dot is dark), rows of dots packed one bit a dot, and the ESC/POS
raster and TSPL bitmap streams the agent sends for them. Used by the end-to-end tests and
by the render fixture generator (tests/data/render/make_fixtures.py).
"""

from __future__ import annotations

import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunk(kind, data):
    """One PNG chunk: length, type, data, CRC."""
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_chunks(width, height, depth, colour_type, idat, interlace=False, extra=b""):
    """A PNG file of one IDAT chunk (already compressed); `extra` chunks go before it."""
    return (PNG_SIGNATURE
            + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0,
                                             1 if interlace else 0))
            + extra + png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b""))


def png(width, height, pixel):
    """An 8-bit RGBA PNG; pixel(x, y) gives (r, g, b, a)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))
    return png_chunks(width, height, 8, 6, zlib.compress(bytes(raw), 6))


def dark16(r, g, b, a):
    """The printing rule on straight 16-bit samples: the grey level of the premultiplied
    colour is below 128."""
    r, g, b = r * a // 65535, g * a // 65535, b * a // 65535
    return ((19595 * r + 38470 * g + 7471 * b + 32768) >> 24) < 128


def dark(px):
    """The printing rule for an 8-bit (r, g, b, a) pixel."""
    return dark16(*(v * 257 for v in px))


def pack_rows(dark_rows):
    """Rows of booleans packed one bit a dot, most significant bit leftmost, 1 for dark."""
    out = bytearray()
    for row in dark_rows:
        line = bytearray((len(row) + 7) // 8)
        for x, d in enumerate(row):
            if d:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def pack(width, height, is_dark):
    """pack_rows of is_dark(x, y) over the image: (bytes, bytes a row)."""
    return pack_rows([[is_dark(x, y) for x in range(width)] for y in range(height)]), (width + 7) // 8


def escpos(data, wb, height):
    """The ESC/POS stream of a packed bitmap: initialise, raster bands of at most 255 rows
    (GS v 0), four line feeds and the cut."""
    out = bytearray(b"\x1b@\x1b2")
    y = 0
    while True:
        rows = min(255, height - y)
        out += bytes([0x1D, 0x76, 0x30, 0, wb & 0xFF, wb >> 8, rows & 0xFF, rows >> 8])
        out += data[y * wb:(y + rows) * wb]
        y += rows
        if y >= height:
            break
    return bytes(out + b"\n\n\n\n\x1dV\x00")


def invert(data):
    return bytes(b ^ 0xFF for b in data)


def tspl_page(wb, height, data):
    """One TSPL page of a packed bitmap (TSPL takes 1 for a white dot)."""
    return b"CLS\r\n" + f"BITMAP 0,0,{wb},{height},0,".encode() + invert(data) + b"\r\nPRINT 1\r\n"

#!/usr/bin/env python3
"""Turns printer command streams back into commands and images, for assertions in tests.

Two languages are understood:

ESC/POS (receipt printers), binary:
  ESC @                      -> Command("init")
  ESC 2                      -> Command("default_line_spacing")
  GS v 0 m xL xH yL yH data  -> Command("raster", mode=m, width_bytes=, height=, image=Bitmap)
  LF                         -> Command("feed")            (one per line feed byte)
  GS V m [n]                 -> Command("cut", mode=m[, feed=n])
  ESC p m t1 t2              -> Command("pulse", pin=m, on=t1, off=t2)
  ESC B n t                  -> Command("buzzer", count=n, duration=t)

TSPL (label printers), text lines ended by CR LF, BITMAP carrying binary data:
  SIZE 50 mm, 30 mm          -> Command("size", width_mm=50, height_mm=30)
  GAP 2 mm, 0 mm             -> Command("gap", gap_mm=2, offset_mm=0)
  DIRECTION 1                -> Command("direction", value=1)
  REFERENCE 0, 0             -> Command("reference", x=0, y=0)
  CLS                        -> Command("cls")
  BITMAP x,y,wb,h,mode,data  -> Command("bitmap", x=, y=, width_bytes=, height=, mode=, image=Bitmap)
  PRINT n[,m]                -> Command("print", copies=n[, sets=m])
  SOUND level,interval       -> Command("sound", level=, interval=)
  any other line             -> Command("other", text=line)

Images are Bitmap objects whose rows hold 1 for a printed (dark) dot and 0 for paper,
whatever the language's own bit sense (ESC/POS: 1 prints; TSPL BITMAP: 0 prints).
Bitmap.save_png() writes a PNG when PIL is available.

Anything the decoder does not recognise, or a stream cut short, raises DecodeError with
the byte offset: a test that decodes a stream therefore also checks that it is well formed.

As a module:
    from stream_decode import decode
    s = decode(data)            # language detected from the first byte
    s.names()                   # ["init", "default_line_spacing", "raster", ...]
    s.images()                  # the Bitmaps of raster and bitmap commands, in order
    s.first("raster").image.rows

Command line:
    stream_decode.py FILE [--language escpos|tspl] [--png-dir DIR] [--show-images]
"""

from __future__ import annotations

import argparse
import re
import struct
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path

ESC, GS, LF = 0x1B, 0x1D, 0x0A


class DecodeError(ValueError):
    def __init__(self, message, offset):
        super().__init__(f"{message} at byte {offset}")
        self.offset = offset


@dataclass
class Bitmap:
    """A one-bit image: rows of 0/1 values, 1 for a printed dot."""

    width: int                # in dots (width_bytes * 8, padding included)
    height: int
    rows: list                # list of lists of int
    raw: bytes = b""          # the data bytes as they were in the stream

    def row_text(self, y, dark="#", light="."):
        return "".join(dark if v else light for v in self.rows[y])

    def ascii(self, dark="#", light="."):
        return "\n".join(self.row_text(y, dark, light) for y in range(self.height))

    def dark_count(self):
        return sum(sum(r) for r in self.rows)

    def pixel(self, x, y):
        return self.rows[y][x]

    def save_png(self, path):
        """Writes the bitmap as a PNG (black dots on white). Needs PIL."""
        from PIL import Image  # imported here: the decoder itself needs only the standard library

        img = Image.new("1", (max(self.width, 1), max(self.height, 1)), 1)
        px = img.load()
        for y, row in enumerate(self.rows):
            for x, v in enumerate(row):
                if v:
                    px[x, y] = 0
        img.save(path)


def _bitmap(data, width_bytes, height, dark_bit):
    rows = []
    for y in range(height):
        row = []
        for b in data[y * width_bytes:(y + 1) * width_bytes]:
            for bit in range(7, -1, -1):
                v = (b >> bit) & 1
                row.append(1 if v == dark_bit else 0)
        rows.append(row)
    return Bitmap(width_bytes * 8, height, rows, bytes(data))


@dataclass
class Command:
    name: str
    offset: int
    args: dict = field(default_factory=dict)
    image: Bitmap | None = None

    def __getattr__(self, key):
        try:
            return self.__dict__["args"][key]
        except KeyError:
            raise AttributeError(key) from None

    def describe(self):
        parts = [self.name]
        parts += [f"{k}={v}" for k, v in self.args.items()]
        if self.image is not None:
            parts.append(f"image={self.image.width}x{self.image.height}")
        return " ".join(parts)


@dataclass
class Stream:
    language: str
    commands: list

    def names(self):
        return [c.name for c in self.commands]

    def images(self):
        return [c.image for c in self.commands if c.image is not None]

    def all(self, name):
        return [c for c in self.commands if c.name == name]

    def first(self, name):
        for c in self.commands:
            if c.name == name:
                return c
        raise KeyError(name)

    def describe(self):
        return "\n".join(c.describe() for c in self.commands)


# --- ESC/POS -----------------------------------------------------------------------


def decode_escpos(data: bytes) -> Stream:
    data = bytes(data)
    out = []
    i = 0
    n = len(data)

    def need(count, what):
        if i + count > n:
            raise DecodeError(f"{what} cut short", i)

    while i < n:
        b = data[i]
        start = i
        if b == LF:
            out.append(Command("feed", start))
            i += 1
        elif b == ESC:
            need(2, "ESC command")
            c = data[i + 1]
            if c == 0x40:
                out.append(Command("init", start))
                i += 2
            elif c == 0x32:
                out.append(Command("default_line_spacing", start))
                i += 2
            elif c == 0x70:
                need(5, "ESC p")
                out.append(Command("pulse", start, {"pin": data[i + 2], "on": data[i + 3],
                                                    "off": data[i + 4]}))
                i += 5
            elif c == 0x42:
                need(4, "ESC B")
                out.append(Command("buzzer", start, {"count": data[i + 2], "duration": data[i + 3]}))
                i += 4
            else:
                raise DecodeError(f"unknown command ESC 0x{c:02X}", start)
        elif b == GS:
            need(2, "GS command")
            c = data[i + 1]
            if c == 0x76:
                need(8, "GS v 0 header")
                if data[i + 2] != 0x30:
                    raise DecodeError(f"unknown command GS v 0x{data[i + 2]:02X}", start)
                mode = data[i + 3]
                wb = data[i + 4] | (data[i + 5] << 8)
                h = data[i + 6] | (data[i + 7] << 8)
                i += 8
                size = wb * h
                need(size, f"raster data ({size} bytes)")
                img = _bitmap(data[i:i + size], wb, h, dark_bit=1)
                out.append(Command("raster", start, {"mode": mode, "width_bytes": wb, "height": h},
                                   img))
                i += size
            elif c == 0x56:
                need(3, "GS V")
                m = data[i + 2]
                args = {"mode": m}
                i += 3
                if m in (65, 66, 97, 98, 103, 104):
                    need(1, "GS V feed")
                    args["feed"] = data[i]
                    i += 1
                out.append(Command("cut", start, args))
            else:
                raise DecodeError(f"unknown command GS 0x{c:02X}", start)
        else:
            raise DecodeError(f"unexpected byte 0x{b:02X}", start)
    return Stream("escpos", out)


# --- TSPL --------------------------------------------------------------------------

_NUM = r"\s*(-?\d+)\s*"
_TSPL_LINES = [
    ("size", re.compile(rf"SIZE{_NUM}mm\s*,{_NUM}mm"), ("width_mm", "height_mm")),
    ("gap", re.compile(rf"GAP{_NUM}mm\s*,{_NUM}mm"), ("gap_mm", "offset_mm")),
    ("direction", re.compile(rf"DIRECTION{_NUM}(?:,{_NUM})?"), ("value", "mirror")),
    ("reference", re.compile(rf"REFERENCE{_NUM},{_NUM}"), ("x", "y")),
    ("cls", re.compile(r"CLS\s*"), ()),
    ("print", re.compile(rf"PRINT{_NUM}(?:,{_NUM})?"), ("copies", "sets")),
    ("sound", re.compile(rf"SOUND{_NUM},{_NUM}"), ("level", "interval")),
]
_BITMAP_HEAD = re.compile(rb"BITMAP\s*(-?\d+)\s*,\s*(-?\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,")


def decode_tspl(data: bytes, *, strict_crlf=True) -> Stream:
    data = bytes(data)
    out = []
    i = 0
    n = len(data)
    while i < n:
        start = i
        if data.startswith(b"BITMAP", i):
            m = _BITMAP_HEAD.match(data, i)
            if not m:
                raise DecodeError("malformed BITMAP header", start)
            x, y, wb, h, mode = (int(v) for v in m.groups())
            i = m.end()
            size = wb * h
            if i + size > n:
                raise DecodeError(f"BITMAP data ({size} bytes) cut short", i)
            img = _bitmap(data[i:i + size], wb, h, dark_bit=0)
            i += size
            if data.startswith(b"\r\n", i):
                i += 2
            elif strict_crlf or i < n:
                raise DecodeError("BITMAP data not followed by CR LF", i)
            out.append(Command("bitmap", start, {"x": x, "y": y, "width_bytes": wb, "height": h,
                                                 "mode": mode}, img))
            continue
        end = data.find(b"\r\n", i)
        if end < 0:
            if strict_crlf:
                raise DecodeError("command not ended by CR LF", start)
            end = n
        line = data[i:end]
        i = min(end + 2, n)
        try:
            text = line.decode("ascii")
        except UnicodeDecodeError:
            raise DecodeError("binary bytes outside a BITMAP", start) from None
        for name, rx, keys in _TSPL_LINES:
            mm = rx.fullmatch(text)
            if mm:
                args = {k: int(v) for k, v in zip(keys, mm.groups()) if v is not None}
                out.append(Command(name, start, args))
                break
        else:
            out.append(Command("other", start, {"text": text}))
    return Stream("tspl", out)


# --- both ----------------------------------------------------------------------------


def detect(data: bytes) -> str:
    if not data:
        return "escpos"
    b = data[0]
    if b in (ESC, GS, LF):
        return "escpos"
    if 0x41 <= b <= 0x5A:
        return "tspl"
    raise DecodeError(f"cannot tell the language from the first byte 0x{b:02X}", 0)


def decode(data: bytes, language: str | None = None) -> Stream:
    """Decodes a whole stream; the language is detected from the first byte unless given."""
    language = language or detect(data)
    if language == "escpos":
        return decode_escpos(data)
    if language == "tspl":
        return decode_tspl(data)
    raise ValueError(f"unknown language {language!r}")


def decode_dots_png(data: bytes) -> Bitmap:
    """A picture of dots, as the agent serves a job's pages: a 1-bit greyscale PNG, not
    interlaced, black for a printed dot. Returns a Bitmap exactly as wide as the picture.
    Any other PNG, or a damaged one, raises ValueError."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, header, idat = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if len(body) != length or zlib.crc32(kind + body) != struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]:
            raise ValueError(f"damaged chunk {kind!r}")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + length
    if header is None:
        raise ValueError("no IHDR")
    width, height, depth, colour, _, _, interlace = header
    if (depth, colour, interlace) != (1, 0, 0):
        raise ValueError(f"not a 1-bit grey picture: depth {depth}, colour type {colour}, interlace {interlace}")
    raw = zlib.decompress(idat)
    stride = (width + 7) // 8
    if len(raw) != height * (stride + 1):
        raise ValueError(f"{len(raw)} bytes of rows for {width} x {height}")
    rows, prior = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 1] if i else 0
            up, corner = prior[i], prior[i - 1] if i else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
            elif kind != 0:
                raise ValueError(f"filter type {kind} in row {y}")
        rows.append([1 - ((line[x // 8] >> (7 - x % 8)) & 1) for x in range(width)])
        prior = line
    return Bitmap(width, height, rows)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Decode an ESC/POS or TSPL stream into commands.")
    ap.add_argument("file")
    ap.add_argument("--language", choices=["escpos", "tspl"])
    ap.add_argument("--png-dir", help="write each image as image-N.png into this folder")
    ap.add_argument("--show-images", action="store_true", help="print images as # and . rows")
    args = ap.parse_args(argv)
    data = Path(args.file).read_bytes()
    try:
        stream = decode(data, args.language)
    except DecodeError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    print(f"language {stream.language}, {len(stream.commands)} commands, {len(data)} bytes")
    for c in stream.commands:
        print(f"{c.offset:8d}  {c.describe()}")
        if args.show_images and c.image is not None:
            print(c.image.ascii())
    if args.png_dir:
        Path(args.png_dir).mkdir(parents=True, exist_ok=True)
        for k, img in enumerate(stream.images(), 1):
            img.save_png(Path(args.png_dir) / f"image-{k}.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())

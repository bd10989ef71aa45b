#!/usr/bin/python3
"""Makes the image fixtures of the render tests (run from anywhere; writes beside itself).

Most PNGs come from the small encoder below, which writes every colour type, bit depth,
tRNS form and Adam7 interlacing exactly as asked; a few drawn ones come from Pillow. For
each fixture whose expected dots are known without resampling, NAME.bits holds the packed
bitmap by the printing rule, computed here from the source samples (not by the code under
test): (w + 7) // 8 bytes a row, most significant bit leftmost, 1 where the grey level of
the alpha-premultiplied 16-bit colour, (19595 R + 38470 G + 7471 B + 32768) >> 24, is
below 128.
"""
import os
import random
import struct
import sys
import zlib

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from reference import dark16 as dark, pack_rows as pack, png_chunk as chunk, png_chunks  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def scanline(pixels, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for px in pixels for s in px)
    if depth == 8:
        return bytes(s for px in pixels for s in px)
    out, acc, bits = bytearray(), 0, 0
    for px in pixels:
        for s in px:
            acc = (acc << depth) | s
            bits += depth
            if bits == 8:
                out.append(acc)
                acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def encode_png(rows, ctype, depth, palette=None, trns=None, interlace=False):
    """rows: list of rows of sample tuples (one tuple a pixel)."""
    height, width = len(rows), len(rows[0])
    if interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            sub = [row[x0::dx] for row in rows[y0::dy]]
            if not sub or not sub[0]:
                continue
            raw += b"".join(b"\x00" + scanline(r, depth) for r in sub)
    else:
        raw = b"".join(b"\x00" + scanline(r, depth) for r in rows)
    extra = b""
    if palette is not None:
        extra += chunk(b"PLTE", bytes(c for entry in palette for c in entry))
    if trns is not None:
        if ctype == 3:
            data = bytes(trns)
        elif ctype == 0:
            data = struct.pack(">H", trns)
        else:
            data = struct.pack(">HHH", *trns)
        extra += chunk(b"tRNS", data)
    return png_chunks(width, height, depth, ctype, zlib.compress(raw, 9), interlace, extra)


def to16(v, depth):
    if depth == 16:
        return v
    return (v * 255 // ((1 << depth) - 1)) * 257


def straight_rgba16(px, ctype, depth, palette, trns):
    if ctype == 3:
        r, g, b = palette[px[0]]
        a = trns[px[0]] if trns is not None and px[0] < len(trns) else 255
        return r * 257, g * 257, b * 257, a * 257
    if ctype == 0:
        v = to16(px[0], depth)
        a = 0 if trns is not None and px[0] == trns else 65535
        return v, v, v, a
    if ctype == 2:
        r, g, b = (to16(s, depth) for s in px)
        a = 0 if trns is not None and tuple(px) == tuple(trns) else 65535
        return r, g, b, a
    if ctype == 4:
        v, a = to16(px[0], depth), to16(px[1], depth)
        return v, v, v, a
    return tuple(to16(s, depth) for s in px)


def dark_on_page(r, g, b, a):
    """The same pixel after a copy onto an 8-bit premultiplied label page."""
    return dark(*(((c * a // 65535) >> 8) * 257 for c in (r, g, b)), 65535)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def fixture(name, rows, ctype, depth, palette=None, trns=None, interlace=False):
    write(name + ".png", encode_png(rows, ctype, depth, palette, trns, interlace))
    dots = [[dark(*straight_rgba16(px, ctype, depth, palette, trns)) for px in row] for row in rows]
    write(name + ".bits", pack(dots))


def pil_fixture(name, image):
    image.save(os.path.join(HERE, name + ".png"))
    rgba = image.convert("RGBA")  # straight 8-bit, as the file holds it
    w, h = rgba.size
    px = rgba.load()
    dots = [[dark(*(c * 257 for c in px[x, y])) for x in range(w)] for y in range(h)]
    write(name + ".bits", pack(dots))


def g(*vals):
    return [(v,) for v in vals]


# --- Dithering: each mode written out plainly, on 16-bit grey (0 black, 65535 white). ---
# The error is carried in whole numbers and divided with truncation toward zero.

def tdiv(a, d):
    q = abs(a) // d
    return q if a >= 0 else -q


def dither_floyd_steinberg(grey):
    h, w = len(grey), len(grey[0])
    err0, err1, out = [0] * (w + 4), [0] * (w + 4), []
    for y in range(h):
        row = [False] * w
        step = 1 if y % 2 == 0 else -1
        for i in range(w):
            x = i if step == 1 else w - 1 - i
            e = x + 2
            level = grey[y][x] + tdiv(err0[e], 16)
            row[x] = level < 32768
            error = level - (0 if row[x] else 65535)
            err0[e + step] += error * 7
            err1[e - step] += error * 3
            err1[e] += error * 5
            err1[e + step] += error
        err0, err1 = err1, [0] * (w + 4)
        out.append(row)
    return out


def dither_atkinson(grey):
    h, w = len(grey), len(grey[0])
    err0, err1, err2, out = [0] * (w + 4), [0] * (w + 4), [0] * (w + 4), []
    for y in range(h):
        row = [False] * w
        for x in range(w):
            e = x + 2
            level = grey[y][x] + tdiv(err0[e], 8)
            row[x] = level < 32768
            error = level - (0 if row[x] else 65535)
            for target, at in ((err0, e + 1), (err0, e + 2), (err1, e - 1), (err1, e), (err1, e + 1), (err2, e)):
                target[at] += error
        err0, err1, err2 = err1, err2, [0] * (w + 4)
        out.append(row)
    return out


BAYER = [[0, 32, 8, 40, 2, 34, 10, 42], [48, 16, 56, 24, 50, 18, 58, 26], [12, 44, 4, 36, 14, 46, 6, 38],
         [60, 28, 52, 20, 62, 30, 54, 22], [3, 35, 11, 43, 1, 33, 9, 41], [51, 19, 59, 27, 49, 17, 57, 25],
         [15, 47, 7, 39, 13, 45, 5, 37], [63, 31, 55, 23, 61, 29, 53, 21]]


def dither_ordered(grey):
    return [[v < (BAYER[y % 8][x % 8] * 2 + 1) * 512 for x, v in enumerate(row)] for y, row in enumerate(grey)]


def dither_fixture(name, grey, depth):
    """A greyscale PNG of the levels (16-bit, or 8-bit as levels * 257) and, per
    dithering mode, NAME.MODE.bits."""
    scale = 1 if depth == 16 else 257
    fixture(name, [g(*(v // scale for v in row)) for row in grey], 0, depth)
    for mode, rule in (("floyd-steinberg", dither_floyd_steinberg), ("atkinson", dither_atkinson),
                       ("ordered", dither_ordered)):
        write(name + "." + mode + ".bits", pack(rule(grey)))


def main():
    rnd = random.Random(20250301)

    # Every colour type and bit depth, rows 10 pixels wide (two bytes a row, 6 padding
    # bits), with values on both sides of the threshold.
    fixture("grey1", [g(0, 1, 0, 1, 1, 0, 0, 1, 0, 1), g(1, 1, 1, 1, 0, 0, 0, 0, 1, 0)], 0, 1)
    fixture("grey2", [g(0, 1, 2, 3, 3, 2, 1, 0, 1, 2), g(2, 2, 1, 1, 0, 3, 0, 3, 1, 2)], 0, 2)
    # 4-bit: 7 -> 119 prints, 8 -> 136 does not.
    fixture("grey4", [g(0, 7, 8, 15, 6, 9, 7, 8, 1, 14), g(8, 8, 7, 7, 15, 0, 3, 12, 7, 8)], 0, 4)
    fixture("grey8", [g(0, 127, 128, 255, 126, 129, 64, 200, 127, 128),
                      g(128, 127, 200, 64, 129, 126, 255, 128, 127, 0),
                      g(*([127] * 10)), g(*([128] * 10))], 0, 8)
    fixture("grey16", [g(32767, 32768, 0, 65535, 32512, 33023, 32895, 32640, 1, 65534),
                       g(32768, 32767, 65535, 0, 32768, 32767, 40000, 20000, 32767, 32768)], 0, 16)
    # tRNS: the transparent value prints black whatever its grey.
    fixture("grey8_trns", [g(255, 254, 0, 128, 127, 255, 200, 100, 255, 129),
                           g(129, 255, 255, 128, 127, 1, 254, 253, 0, 255)], 0, 8, trns=255)
    fixture("grey16_trns", [g(40000, 40001, 39999, 65535, 0, 40000, 32768, 32767, 40000, 50000)], 0, 16,
            trns=40000)
    fixture("grey_alpha8", [[(255, 0), (255, 255), (255, 128), (255, 127), (0, 0), (0, 255), (128, 255),
                             (127, 255), (255, 200), (200, 160)],
                            [(255, 127), (255, 128), (254, 130), (254, 129), (10, 0), (255, 1), (255, 254),
                             (128, 254), (129, 255), (0, 128)]], 4, 8)
    fixture("grey_alpha16", [[(65535, 32767), (65535, 32768), (65535, 0), (65535, 65535), (0, 65535),
                              (32768, 65535), (32767, 65535), (65535, 32800), (40000, 53687), (40000, 53684)]],
            4, 16)
    # Pure red has grey 76 and prints, yellow 226 and does not.
    colours8 = [(255, 0, 0), (255, 255, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0),
                (127, 127, 127), (128, 128, 128), (255, 0, 255), (0, 255, 255)]
    fixture("rgb8", [colours8, colours8[::-1]], 2, 8)
    fixture("rgb8_trns", [colours8, [(255, 255, 255)] * 5 + colours8[:5]], 2, 8, trns=(255, 255, 255))
    # 16-bit colour where cutting to 8 bits would change the answer: (65535, 22440, 0) is
    # dark, (65535, 22441, 0) is not, though both read 87 in 8 bits.
    colours16 = [(65535, 22440, 0), (65535, 22441, 0), (0, 0, 65535), (65535, 65535, 0), (32767, 32767, 32767),
                 (32768, 32768, 32768), (0, 43950, 65535), (0, 43951, 65535), (65535, 65535, 65535), (0, 0, 0)]
    fixture("rgb16", [colours16, colours16[::-1]], 2, 16)
    fixture("rgb16_trns", [colours16], 2, 16, trns=(65535, 65535, 65535))
    rgba8 = [(255, 255, 255, 0), (255, 255, 255, 255), (255, 255, 255, 128), (255, 255, 255, 127),
             (255, 0, 0, 255), (255, 255, 0, 255), (255, 255, 0, 140), (255, 255, 0, 144), (0, 0, 0, 0),
             (255, 0, 0, 0)]
    fixture("rgba8", [rgba8, rgba8[::-1]], 6, 8)
    rgba16 = [(65535, 65535, 65535, 32767), (65535, 65535, 65535, 32768), (65535, 65535, 65535, 0),
              (65535, 22441, 0, 65535), (65535, 22440, 0, 65535), (65535, 65535, 0, 36000),
              (65535, 65535, 0, 37200), (0, 0, 0, 65535), (65535, 65535, 65535, 65535), (100, 100, 100, 0)]
    fixture("rgba16", [rgba16, rgba16[::-1]], 6, 16)
    palette = [(255, 255, 255), (0, 0, 0), (255, 0, 0), (255, 255, 0), (128, 128, 128), (127, 127, 127),
               (255, 255, 255), (255, 255, 255)]
    # Entry 6 is fully transparent white, entry 7 half transparent white.
    trns = [255, 255, 255, 255, 255, 255, 0, 127]
    fixture("palette8_trns", [g(0, 1, 2, 3, 4, 5, 6, 7, 6, 0), g(7, 6, 5, 4, 3, 2, 1, 0, 0, 6)], 3, 8,
            palette=palette, trns=trns)
    fixture("palette4", [g(0, 1, 2, 3, 4, 5, 6, 7, 3, 2), g(5, 4, 0, 0, 1, 1, 7, 7, 2, 3)], 3, 4,
            palette=palette)
    fixture("palette2_trns", [g(0, 1, 2, 3, 3, 2, 1, 0, 2, 3)], 3, 2, palette=palette[:4], trns=[255, 255, 0])
    fixture("palette1", [g(0, 1, 1, 0, 1, 0, 0, 1, 1, 1)], 3, 1, palette=[(250, 250, 250), (3, 3, 3)])
    # Adam7: 13 x 11 so every pass has pixels and some are ragged.
    fixture("rgba8_interlaced",
            [[(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), rnd.choice((0, 255, rnd.randrange(256))))
              for _ in range(13)] for _ in range(11)], 6, 8, interlace=True)
    fixture("grey16_interlaced", [g(*[rnd.choice((32767, 32768, rnd.randrange(65536))) for _ in range(13)])
                                  for _ in range(11)], 0, 16, interlace=True)
    fixture("palette2_interlaced", [g(*[rnd.randrange(4) for _ in range(9)]) for _ in range(7)], 3, 2,
            palette=palette[:4], trns=[255, 0], interlace=True)

    # Translucent colours whose answer changes when the premultiplied components are cut
    # to the 8 bits of a label page: NAME.bits by the rule as decoded, NAME.pagebits as
    # they print on a label page that takes the image unscaled (a 1 mm label: 8 dots).
    page = [(251, 173, 11, 183), (69, 186, 35, 243), (0, 193, 188, 241), (213, 220, 234, 148),
            (141, 184, 10, 215), (224, 210, 49, 166), (255, 255, 255, 255), (0, 0, 0, 255)]
    fixture("page8", [page, page[::-1]] * 4, 6, 8)
    write("page8.pagebits", pack([[dark_on_page(*(c * 257 for c in px)) for px in row]
                                  for row in [page, page[::-1]] * 4]))

    # A receipt as Pillow draws one: text, rules, a grey ramp, 576 x 300 (no scaling on
    # 80 mm paper; two raster commands).
    receipt = Image.new("RGB", (576, 300), "white")
    d = ImageDraw.Draw(receipt)
    for i in range(12):
        d.text((20, 10 + 22 * i), f"Item {i:02d}  ca phe sua da x{i + 1}   {(i + 1) * 25000:>9,} d", fill="black")
    d.line((0, 280, 575, 280), fill="black", width=3)
    for x in range(256):
        d.line((300 + x, 120, 300 + x, 160), fill=(x, x, x))
    d.ellipse((420, 180, 560, 270), outline=(200, 30, 30), width=6)
    pil_fixture("receipt_576x300", receipt)

    # A 50 x 30 mm label as the web application draws it: RGBA with a transparent band.
    label = Image.new("RGBA", (400, 240), (255, 255, 255, 255))
    d = ImageDraw.Draw(label)
    d.rectangle((0, 0, 399, 40), fill=(0, 0, 0, 255))
    d.text((12, 60), "BANH MI THIT 35,000", fill=(0, 0, 0, 255))
    d.rectangle((10, 100, 390, 130), fill=(255, 255, 255, 0))
    d.rectangle((10, 150, 200, 230), fill=(230, 40, 40, 255))
    d.rectangle((210, 150, 390, 230), fill=(250, 230, 60, 255))
    pil_fixture("label_400x240", label)

    # Shapes for the layout cases (dots follow from the geometry; no .bits needed).
    write("stripes_8x255.png", encode_png([g(*([0 if y % 3 == 0 else 255] * 8)) for y in range(255)], 0, 8))
    write("stripes_8x256.png", encode_png([g(*([0 if y % 3 == 0 else 255] * 8)) for y in range(256)], 0, 8))
    write("black_500x20.png", encode_png([g(*([0] * 500)) for _ in range(20)], 0, 1))
    write("halves_1000x500.png", encode_png([[(0, 0, 0)] * 500 + [(255, 255, 255)] * 500] * 500, 2, 8))
    write("gradient_384x40.png", encode_png([g(*[x * 255 // 383 for x in range(384)]) for _ in range(40)], 0, 8))
    write("wide_10000x1.png", encode_png([g(*([0] * 10000))], 0, 1))
    write("tall_1x30000.png", encode_png([g(0) for _ in range(30000)], 0, 1))
    write("black_400x240.png", encode_png([g(*([0] * 400)) for _ in range(240)], 0, 1))
    write("black_400x300.png", encode_png([g(*([0] * 400)) for _ in range(300)], 0, 1))
    write("black_400x100.png", encode_png([g(*([0] * 400)) for _ in range(100)], 0, 1))
    write("transparent_400x240.png", encode_png([[(255, 255, 255, 0)] * 400 for _ in range(240)], 6, 8))
    write("white_384x50.png", encode_png([g(*([1] * 384)) for _ in range(50)], 0, 1))
    write("checker_480x320.png",
          encode_png([g(*[((x // 40) + (y // 40)) % 2 for x in range(480)]) for y in range(320)], 0, 1))

    # Files that are no PNG, or a damaged or oversized one.
    write("garbage.png", bytes(rnd.randrange(256) for _ in range(700)))
    write("empty.png", b"")
    jpeg = Image.new("RGB", (16, 16), "red")
    jpeg.save(os.path.join(HERE, "jpeg_named.png"), format="JPEG")
    good = encode_png([g(*[(x * y) % 256 for x in range(64)]) for y in range(64)], 0, 8)
    idat = good.index(b"IDAT")
    write("truncated.png", good[: idat + 40])
    flipped = bytearray(good)
    flipped[idat + 20] ^= 0x55
    write("bad_crc.png", bytes(flipped))
    write("header_cut.png", good[:20])
    write("no_iend.png", good[: good.index(b"IEND") - 4])
    sig_ihdr = lambda w, h: b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    write("huge_100000x100000.png", sig_ihdr(100000, 100000) + chunk(b"IEND", b""))
    write("many_pixels_20000x20000.png", sig_ihdr(20000, 20000) + chunk(b"IEND", b""))
    write("side_32769x1.png", sig_ihdr(32769, 1) + chunk(b"IEND", b""))
    # The widest image allowed.
    write("wide_32768x1.png", encode_png([g(*([0] * 32768))], 0, 1))

    # Dithering: a ramp from white to black, a photo-like radial gradient with grain, and
    # anti-aliased text.
    dither_fixture("dither_ramp", [[65535 - x * 65535 // 63 for x in range(64)] for _ in range(8)], 16)
    grain = random.Random(20261216)
    dither_fixture("dither_photo", [[max(0, min(65535, int(65535 * (((x - 20) ** 2 + (y - 16) ** 2) ** 0.5) / 28)
                                                + grain.randrange(-3000, 3001)))
                                     for x in range(41)] for y in range(33)], 16)
    text = Image.new("L", (90, 22), 255)
    ImageDraw.Draw(text).text((2, 2), "Phở 45.000đ", fill=0,
                              font=ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 14))
    dither_fixture("dither_text", [[text.getpixel((x, y)) * 257 for x in range(90)] for y in range(22)], 8)


if __name__ == "__main__":
    main()

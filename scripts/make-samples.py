#!/usr/bin/env python3
"""Makes the agent's built-in test pages: calibration images drawn at the printers' own
dot size (8 dots a millimetre), so that a test print reaches the head without scaling.

  receipt-576.png  80 mm paper (K80, K76): 576 dots wide
  receipt-384.png  58 mm paper (K58): 384 dots wide
  label-50x30.png  400 x 240 dots
  label-60x40.png  480 x 320 dots

Each holds a millimetre ruler across the whole printable width (longer ticks every 5 and
10 mm, numbers every 10 mm), marks on the first and the last dot column, the paper size
and the agent's version in large print, a Vietnamese sample text, and grey ramps that show
how the slot turns grey into dots. Labels have a 1-dot border one dot inside their edge.
The images are 8-bit greyscale, black on white, without alpha.

  make-samples.py --version 2.2.6 --out DIR   writes the four files into DIR
  make-samples.py --check                     only checks that Pillow and the fonts exist

The output depends only on the version, this script, Pillow and the fonts: the same
inputs give the same bytes (no time stamps or other metadata are written).
"""
import argparse
import os
import sys

DOTS_PER_MM = 8
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
FONT_REGULAR = os.path.join(FONT_DIR, "DejaVuSans.ttf")
FONT_BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")
SAMPLE_TEXT = "Phiếu in thử – Tiếng Việt: ă â đ ê ô ơ ư, Cảm ơn quý khách!"

BLACK = 0
WHITE = 255


def check():
    """None when everything needed is there, else what is missing."""
    try:
        import PIL  # noqa: F401
        from PIL import Image, ImageDraw, ImageFont  # noqa: F401
    except ImportError as e:
        return f"Pillow is missing ({e}); install the Debian package python3-pil"
    for f in (FONT_REGULAR, FONT_BOLD):
        if not os.path.isfile(f):
            return f"the font {f} is missing; install the Debian package fonts-dejavu-core"
    return None


def font(bold, size):
    from PIL import ImageFont
    return ImageFont.truetype(FONT_BOLD if bold else FONT_REGULAR, size)


def wrap(draw, text, fnt, width):
    """Greedy line breaking at spaces to fit `width` dots."""
    lines, line = [], ""
    for word in text.split(" "):
        candidate = word if not line else line + " " + word
        if line and draw.textlength(candidate, font=fnt) > width:
            lines.append(line)
            line = word
        else:
            line = candidate
    if line:
        lines.append(line)
    return lines


def fit(draw, text, bold, size, width):
    """The largest font up to `size` whose line fits `width` dots."""
    while size > 8 and draw.textlength(text, font=font(bold, size)) > width:
        size -= 1
    return font(bold, size)


def line_height(fnt):
    ascent, descent = fnt.getmetrics()
    return ascent + descent


def ruler(draw, x0, x1, y, down=True, numbers=True):
    """A millimetre ruler from column x0 to column x1 (both inside the image), its base line
    on row y, the ticks pointing down (or up). Millimetre m sits on column m * 8. Returns
    the first row below it."""
    sign = 1 if down else -1
    draw.line([(x0, y), (x1, y)], fill=BLACK)
    nfont = font(False, 12)
    bottom = y
    for mm in range(0, x1 // DOTS_PER_MM + 1):
        x = mm * DOTS_PER_MM
        if x < x0 or x > x1:
            continue
        length = 16 if mm % 10 == 0 else 11 if mm % 5 == 0 else 6
        draw.line([(x, y), (x, y + sign * length)], fill=BLACK)
        if down:
            bottom = max(bottom, y + length)
        if numbers and mm % 10 == 0:
            label = str(mm)
            w = draw.textlength(label, font=nfont)
            tx = min(max(x - w / 2, x0 + 2), x1 - 1 - w)
            ty = y + 18 if down else y - 18 - line_height(nfont)
            draw.text((round(tx), ty), label, font=nfont, fill=BLACK)
            if down:
                bottom = max(bottom, ty + line_height(nfont))
    return bottom + 2


def edge_marks(draw, width, y0, y1):
    """Marks on the first and the last dot column: a 1-dot line in the column itself and an
    arrow beside it pointing at it."""
    for x, inward in ((0, 1), (width - 1, -1)):
        draw.line([(x, y0), (x, y1)], fill=BLACK)
        mid = (y0 + y1) // 2
        tip = x + inward * 2
        draw.polygon([(tip, mid), (tip + inward * 8, mid - 5), (tip + inward * 8, mid + 5)], fill=BLACK)


def grey_ramps(draw, x0, x1, y, smooth_h, steps_h, steps=16):
    """A smooth ramp from white to black, then `steps` even steps, between columns x0 and
    x1. Returns the first row below them."""
    span = x1 - x0
    for x in range(x0, x1 + 1):
        level = round(WHITE - (WHITE - BLACK) * (x - x0) / span)
        draw.line([(x, y), (x, y + smooth_h - 1)], fill=level)
    y += smooth_h + 2
    for i in range(steps):
        a = x0 + round(span * i / steps)
        b = x0 + round(span * (i + 1) / steps) - 1
        level = round(WHITE - (WHITE - BLACK) * i / (steps - 1))
        draw.rectangle([(a, y), (b, y + steps_h - 1)], fill=level)
    draw.rectangle([(x0, y), (x1, y + steps_h - 1)], outline=BLACK)
    return y + steps_h


def centred(draw, width, y, text, fnt):
    w = draw.textlength(text, font=fnt)
    draw.text((round((width - w) / 2), y), text, font=fnt, fill=BLACK)
    return y + line_height(fnt)


def receipt(width, version):
    from PIL import Image, ImageDraw
    paper = "K58" if width == 384 else "K80/K76"  # 576 dots on 80 and 76 mm paper alike
    height = 2000  # cut to the content at the end
    img = Image.new("L", (width, height), WHITE)
    d = ImageDraw.Draw(img)
    margin = 6
    inner = width - 2 * margin

    y = 4
    top = y
    y = ruler(d, 0, width - 1, y)
    edge_marks(d, width, top, y)
    y += 10

    y = centred(d, width, y, f"{paper} · {width} dots", fit(d, f"{paper} · {width} dots", True, 44, inner)) + 4
    y = centred(d, width, y, f"{width // DOTS_PER_MM} mm in được", font(False, 22)) + 4
    title = f"Quelta Printer {version}"
    y = centred(d, width, y, title, fit(d, title, True, 36, inner)) + 12

    body = font(False, 22)
    for line in wrap(d, SAMPLE_TEXT, body, inner):
        d.text((margin, y), line, font=body, fill=BLACK)
        y += line_height(body) + 2
    y += 12

    d.text((margin, y), "Thang xám", font=font(False, 18), fill=BLACK)
    y += line_height(font(False, 18)) + 4
    y = grey_ramps(d, 0, width - 1, y, 40, 40) + 14

    # The same ruler upside down at the foot, with the edge marks again: both ends of the
    # head at the start and the end of the page.
    base = y + 34
    ruler(d, 0, width - 1, base, down=False)
    edge_marks(d, width, base - 16, base)
    return img.crop((0, 0, width, base + 12))


def label(wmm, hmm, version):
    from PIL import Image, ImageDraw
    width, height = wmm * DOTS_PER_MM, hmm * DOTS_PER_MM
    img = Image.new("L", (width, height), WHITE)
    d = ImageDraw.Draw(img)
    # The border, one dot inside the edge.
    d.rectangle([(1, 1), (width - 2, height - 2)], outline=BLACK)
    margin = 6
    inner = width - 2 * margin

    y = 2
    y = ruler(d, 2, width - 3, y)
    edge_marks(d, width, 3, y)
    y += 2

    size = f"{wmm} × {hmm} mm"
    y = centred(d, width, y, size, fit(d, size, True, 44 if hmm >= 40 else 36, inner)) + 2
    title = f"Quelta Printer {version}"
    y = centred(d, width, y, title, fit(d, title, True, 28 if hmm >= 40 else 22, inner)) + 6

    body = font(False, 20 if hmm >= 40 else 17)
    lines = wrap(d, SAMPLE_TEXT, body, inner)
    for line in lines:
        d.text((margin, y), line, font=body, fill=BLACK)
        y += line_height(body) + 2

    ramp_h = 22 if hmm >= 40 else 14
    grey_ramps(d, 3, width - 4, height - 4 - 2 * ramp_h - 2, ramp_h, ramp_h)
    if y > height - 4 - 2 * ramp_h - 2:
        raise SystemExit(f"label {wmm}x{hmm}: the content does not fit ({y} rows)")
    return img


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--version")
    ap.add_argument("--out")
    args = ap.parse_args()
    problem = check()
    if problem:
        sys.stderr.write(f"make-samples.py: {problem}\n")
        return 1
    if args.check:
        return 0
    if not args.version or not args.out:
        ap.error("--version and --out are needed")
    os.makedirs(args.out, exist_ok=True)
    images = {
        "receipt-576.png": receipt(576, args.version),
        "receipt-384.png": receipt(384, args.version),
        "label-50x30.png": label(50, 30, args.version),
        "label-60x40.png": label(60, 40, args.version),
    }
    for name, img in images.items():
        path = os.path.join(args.out, name)
        tmp = path + ".tmp"
        img.save(tmp, format="PNG", optimize=True)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Makes the benchmark images (large: generated at bench time, never committed).

    make_bench_fixtures.py DIR

receipt_576x2000.png   a receipt already 576 dots wide (RGB, antialiased text)
web_1152x4000.png      a receipt rendered by a browser at device scale 2 (RGBA)
logo_1000x500.png      a colour logo
label_400x240.png      a 50 x 30 mm label at its own size (RGBA)
label_800x480.png      the same label drawn at twice the size
"""
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def font(size):
    try:
        return ImageFont.truetype(FONT, size)
    except OSError:
        return ImageFont.load_default()


def receipt(width, height, scale, mode):
    rnd = random.Random(42)
    img = Image.new(mode, (width, height), (255, 255, 255, 255) if mode == "RGBA" else "white")
    d = ImageDraw.Draw(img)
    big, small = font(28 * scale), font(20 * scale)
    y = 20 * scale
    d.text((width // 2, y), "QUELTA COFFEE", font=big, fill="black", anchor="mt")
    y += 50 * scale
    d.text((width // 2, y), "12 Nguyen Hue, Q1, TP HCM  -  0901 234 567", font=small, fill="black", anchor="mt")
    y += 40 * scale
    d.line((0, y, width, y), fill="black", width=2 * scale)
    y += 16 * scale
    n = 1
    while y < height - 300 * scale:
        qty = rnd.randint(1, 4)
        price = rnd.randint(15, 95) * 1000
        d.text((12 * scale, y), f"{n:2d}. Ca phe sua da size L", font=small, fill="black")
        d.text((width - 12 * scale, y), f"{qty} x {price:,}", font=small, fill=(40, 40, 40), anchor="ra")
        y += 30 * scale
        if n % 7 == 0:
            d.line((0, y, width, y), fill=(128, 128, 128), width=scale)
            y += 10 * scale
        n += 1
    d.line((0, y, width, y), fill="black", width=3 * scale)
    y += 20 * scale
    d.text((12 * scale, y), "TONG CONG", font=big, fill="black")
    d.text((width - 12 * scale, y), "1,234,000 d", font=big, fill="black", anchor="ra")
    y += 60 * scale
    cell = 6 * scale
    x0 = width // 2 - 25 * cell // 2
    for cy in range(25):
        for cx in range(25):
            if rnd.random() < 0.5:
                d.rectangle((x0 + cx * cell, y + cy * cell, x0 + (cx + 1) * cell - 1, y + (cy + 1) * cell - 1),
                            fill="black")
    return img


def logo():
    img = Image.new("RGB", (1000, 500), "white")
    d = ImageDraw.Draw(img)
    for x in range(1000):
        d.line((x, 0, x, 120), fill=(x * 255 // 999, 80, 255 - x * 255 // 999))
    d.ellipse((60, 160, 360, 460), fill=(200, 30, 40), outline="black", width=8)
    d.rectangle((420, 180, 940, 300), fill=(250, 200, 40))
    d.text((440, 330), "Quelta", font=font(120), fill=(20, 60, 140))
    return img


def label(scale):
    img = Image.new("RGBA", (400 * scale, 240 * scale), (255, 255, 255, 255))
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, 400 * scale - 1, 44 * scale), fill=(0, 0, 0, 255))
    d.text((10 * scale, 8 * scale), "TRA SUA TRAN CHAU", font=font(24 * scale), fill=(255, 255, 255, 255))
    d.text((10 * scale, 60 * scale), "Size L  -  30% duong  -  it da", font=font(18 * scale), fill="black")
    d.text((10 * scale, 95 * scale), "#A0123   12:45", font=font(30 * scale), fill="black")
    for i in range(40):
        w = (2 + (i * 7) % 5) * scale
        x = (10 + i * 9) * scale
        d.rectangle((x, 150 * scale, x + w - 1, 220 * scale), fill="black")
    return img


def make(folder):
    os.makedirs(folder, exist_ok=True)
    made = {
        "receipt_576x2000.png": lambda: receipt(576, 2000, 1, "RGB"),
        "web_1152x4000.png": lambda: receipt(1152, 4000, 2, "RGBA"),
        "logo_1000x500.png": logo,
        "label_400x240.png": lambda: label(1),
        "label_800x480.png": lambda: label(2),
    }
    for name, draw in made.items():
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            draw().save(path)
    return folder


if __name__ == "__main__":
    make(sys.argv[1] if len(sys.argv) > 1 else "bench-fixtures")

// TSPL label streams, byte for byte.
#include <gtest/gtest.h>

#include "render_fixtures.h"
#include "render/render.h"

namespace quelta::render {
namespace {

using testing::bytesOf;
using testing::fixture;
using testing::fixtureBytes;
using testing::inverted;
using Bytes = std::vector<std::uint8_t>;

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes page(int widthBytes, int height, const Bytes& data, int copies = 1) {
  Bytes out = bytesOf("CLS\r\nBITMAP 0,0," + std::to_string(widthBytes) + "," + std::to_string(height) + ",0,");
  append(out, data);
  append(out, bytesOf("\r\nPRINT " + std::to_string(copies) + "\r\n"));
  return out;
}

const char* const header50x30 = "SIZE 50 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0, 0\r\n";

TEST(TSPL, MigratedLabel50x30) {
  // 400 pixels wide on a 400-dot label: no scaling, 12000 data bytes, inverted bits.
  const Bytes data = inverted(fixtureBytes("label_400x240.bits"));
  ASSERT_EQ(data.size(), 12000u);
  Bytes want = bytesOf(header50x30);
  append(want, page(50, 240, data));
  auto got = generateImageCommandsTSPL(fixture("label_400x240.png"), 50, 30, 1, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);

  // Reversed: DIRECTION 0, nothing else differs.
  Bytes reversed = bytesOf("SIZE 50 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 0\r\nREFERENCE 0, 0\r\n");
  append(reversed, page(50, 240, data));
  auto rev = generateImageCommandsTSPL(fixture("label_400x240.png"), 50, 30, 1, true);
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, reversed);

  // Sizes of 0 or below are 50 x 30 mm; copies go to PRINT.
  Bytes three = bytesOf(header50x30);
  append(three, page(50, 240, data, 3));
  for (auto [w, h] : {std::pair{0, 0}, std::pair{-4, 30}, std::pair{50, -1}}) {
    auto d = generateImageCommandsTSPL(fixture("label_400x240.png"), w, h, 3, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, three) << w << "x" << h;
  }
}

TEST(TSPL, MigratedArtworkIsCutOrPaddedToTheLabel) {
  // Taller than the label: the bottom is cut off. Shorter: white (FF) below it.
  auto tall = generateImageCommandsTSPL(fixture("black_400x300.png"), 50, 30, 1, false);
  ASSERT_TRUE(tall);
  Bytes want = bytesOf(header50x30);
  append(want, page(50, 240, Bytes(12000, 0x00)));
  EXPECT_EQ(*tall, want);

  auto shortArt = generateImageCommandsTSPL(fixture("black_400x100.png"), 50, 30, 1, false);
  ASSERT_TRUE(shortArt);
  Bytes data(5000, 0x00);
  data.resize(12000, 0xFF);
  want = bytesOf(header50x30);
  append(want, page(50, 240, data));
  EXPECT_EQ(*shortArt, want);
}

TEST(TSPL, MigratedArtworkIsScaledToTheLabelWidth) {
  // 400 pixels on a 60 mm label (480 dots): the artwork is enlarged to 480 x 288 on the
  // 480 x 320 page, white below it.
  auto img = renderMigratedLabelPage(fixture("black_400x240.png"), 480, 320);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width, 480);
  EXPECT_EQ(img->height, 320);
  Bitmap bm = encodeTSPLBitmap(*img);
  for (int y = 0; y < 320; ++y) {
    const std::uint8_t want = y < 288 ? 0x00 : 0xFF;
    for (int k = 0; k < 60; ++k) ASSERT_EQ(bm.bytes[static_cast<std::size_t>(y * 60 + k)], want) << y;
  }
}

TEST(TSPL, LegacyLabel50x30) {
  // 400 x 240 artwork scaled to 384 x 231 at (16, 8) on a 400 x 239 page: 11950 bytes;
  // the first 8 rows and the first 16 dots of every row white.
  auto got = generateImageCommandsTSPLLegacy(fixture("black_400x240.png"), 50, 30, 1);
  ASSERT_TRUE(got) << got.error().text();
  Bytes data;
  for (int y = 0; y < 239; ++y) {
    if (y < 8) {
      data.insert(data.end(), 50, 0xFF);
    } else {
      data.insert(data.end(), 2, 0xFF);
      data.insert(data.end(), 48, 0x00);
    }
  }
  Bytes want = bytesOf("SIZE 50 mm, 30 mm\r\n");
  append(want, page(50, 239, data));
  EXPECT_EQ(*got, want);
}

TEST(TSPL, TwoLegacyLabels60x40) {
  auto got = generateImageCommandsTSPLLegacyMulti({fixture("checker_480x320.png"), fixture("black_400x240.png")},
                                                  60, 40, 1);
  ASSERT_TRUE(got) << got.error().text();
  Bytes want = bytesOf("SIZE 60 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\n");
  for (const char* name : {"checker_480x320.png", "black_400x240.png"}) {
    auto p = renderLegacyLabelPage(fixture(name), 480, 320);
    ASSERT_TRUE(p);
    Bitmap bm = encodeTSPLBitmap(*p);
    ASSERT_EQ(bm.bytes.size(), 19200u);
    append(want, page(60, 320, bm.bytes));
  }
  EXPECT_EQ(*got, want);

  // The second page: 400 x 240 enlarged to 464 x 279 at (16, 8), white from row 287.
  auto p = renderLegacyLabelPage(fixture("black_400x240.png"), 480, 320);
  ASSERT_TRUE(p);
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 480; x += 7) {
      const bool art = y >= 8 && y < 287 && x >= 16;
      ASSERT_EQ(p->at(x, y) < 32768, art) << x << "," << y;
    }
  }
}

TEST(TSPL, MigratedMultiWritesTheHeaderOnce) {
  auto got = generateImageCommandsTSPLMulti({fixture("label_400x240.png"), fixture("black_400x100.png")}, 50, 30, 2,
                                            true);
  ASSERT_TRUE(got) << got.error().text();
  Bytes want = bytesOf("SIZE 50 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 0\r\nREFERENCE 0, 0\r\n");
  append(want, page(50, 240, inverted(fixtureBytes("label_400x240.bits")), 2));
  Bytes second(5000, 0x00);
  second.resize(12000, 0xFF);
  append(want, page(50, 240, second, 2));
  EXPECT_EQ(*got, want);
}

TEST(TSPL, MultiFailsOnTheFirstBadFile) {
  auto migrated = generateImageCommandsTSPLMulti(
      {fixture("label_400x240.png"), fixture("black_400x100.png"), fixture("jpeg_named.png")}, 50, 30, 1, false);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().text(), "image: unknown format");

  auto legacy = generateImageCommandsTSPLLegacyMulti(
      {fixture("label_400x240.png"), fixture("truncated.png"), fixture("garbage.png")}, 50, 30, 1);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().text().rfind("png: ", 0), 0u) << legacy.error().text();
}

TEST(TSPL, TransparentArtworkPrintsBlackEverywhere) {
  // Fully transparent artwork replaces the white page and prints: 00 bytes where it lies.
  auto migrated = generateImageCommandsTSPL(fixture("transparent_400x240.png"), 50, 30, 1, false);
  ASSERT_TRUE(migrated);
  Bytes want = bytesOf(header50x30);
  append(want, page(50, 240, Bytes(12000, 0x00)));
  EXPECT_EQ(*migrated, want);

  auto legacy = generateImageCommandsTSPLLegacy(fixture("transparent_400x240.png"), 50, 30, 1);
  auto black = generateImageCommandsTSPLLegacy(fixture("black_400x240.png"), 50, 30, 1);
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(black);
  EXPECT_EQ(*legacy, *black);

  auto multi = generateImageCommandsTSPLLegacyMulti({fixture("transparent_400x240.png")}, 50, 30, 1);
  auto multiBlack = generateImageCommandsTSPLLegacyMulti({fixture("black_400x240.png")}, 50, 30, 1);
  ASSERT_TRUE(multi);
  ASSERT_TRUE(multiBlack);
  EXPECT_EQ(*multi, *multiBlack);
}

TEST(TSPL, UnscaledArtworkPrintsAsOnAnEightBitPage) {
  // An 8-pixel-wide translucent image on a 1 mm label (8 dots) lands unscaled on the
  // page, whose components hold 8 bits: these colours then print differently from the
  // receipt, which packs the decoded 16-bit components.
  const Bytes pageBits = fixtureBytes("page8.pagebits");
  ASSERT_NE(pageBits, fixtureBytes("page8.bits"));
  auto label = generateImageCommandsTSPL(fixture("page8.png"), 1, 1, 1, false);
  ASSERT_TRUE(label) << label.error().text();
  Bytes want = bytesOf("SIZE 1 mm, 1 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0, 0\r\n");
  append(want, page(1, 8, inverted(pageBits)));
  EXPECT_EQ(*label, want);

  auto receipt = generateImageCommandsESCPOSLegacy(fixture("page8.png"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(Bytes(receipt->begin() + 12, receipt->end() - 7), fixtureBytes("page8.bits"));
}

TEST(TSPL, PagesOverTheBoundsAreRefusedBeforeDecoding) {
  // 5000 mm is 40000 dots. The file does not even exist: the size is refused first.
  auto a = generateImageCommandsTSPL(fixture("missing.png"), 5000, 30, 1, false);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(errImageTooLarge));
  EXPECT_EQ(a.error().text(), "label page 40000x240: " + errImageTooLarge.text());
  auto b = generateImageCommandsTSPLLegacy(fixture("missing.png"), 5000, 30, 1);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(errImageTooLarge));
  auto c = generateImageCommandsTSPLLegacyMulti({fixture("missing.png")}, 1000, 1000, 1);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errImageTooLarge));
  auto d = renderMigratedLabelPage(fixture("label_400x240.png"), 8000, 8000);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(errImageTooLarge));
  // Millimetres whose dots would overflow a 32-bit number.
  auto e = generateImageCommandsTSPLMulti({fixture("label_400x240.png")}, 1 << 29, 1 << 29, 1, false);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(errImageTooLarge));
}

}  // namespace
}  // namespace quelta::render

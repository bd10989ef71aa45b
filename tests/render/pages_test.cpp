// The pages a generator reports are the dots it sent: the same bits as in the stream,
// in the printing sense (1 a printed dot) for ESC/POS and TSPL alike.
#include <gtest/gtest.h>

#include "render/render.h"
#include "render_fixtures.h"

namespace quelta::render {
namespace {

using testing::fixture;
using testing::fixtureBytes;
using Bytes = std::vector<std::uint8_t>;

Bytes inverted(Bytes b) {
  for (auto& x : b) x = static_cast<std::uint8_t>(~x);
  return b;
}

// Where a TSPL stream's BITMAP data starts: after "BITMAP 0,0,<wb>,<h>,0," number `n` (0-based).
std::size_t bitmapData(const Bytes& stream, int n) {
  const std::string text(stream.begin(), stream.end());
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) at = text.find("BITMAP 0,0,", at + (i ? 1 : 0));
  for (int commas = 0; commas < 5; ++at)
    if (text[at] == ',') ++commas;
  return at;
}

TEST(Pages, ReceiptPageIsTheRasterWithoutItsCommands) {
  // 300 rows: two raster commands in the stream, one page of 576 x 300.
  Pages pages;
  auto got = generateImageCommandsESCPOS(fixture("receipt_576x300.png"), 80, 576, Dither::none, &pages);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 576);
  EXPECT_EQ(pages[0].dots.widthBytes, 72);
  EXPECT_EQ(pages[0].dots.height, 300);
  EXPECT_EQ(pages[0].dots.bytes, fixtureBytes("receipt_576x300.bits"));
}

TEST(Pages, ReceiptPagesFollowScalingAndDithering) {
  struct Case {
    const char* file;
    int widthMM, maxDots;
    Dither dither;
  };
  for (const Case& c : {Case{"halves_1000x500.png", 58, 384, Dither::none},
                        Case{"dither_photo.png", 80, 576, Dither::floydSteinberg},
                        Case{"dither_ramp.png", 48, 576, Dither::ordered}}) {
    SCOPED_TRACE(c.file);
    Pages pages;
    auto got = generateImageCommandsESCPOS(fixture(c.file), c.widthMM, c.maxDots, c.dither, &pages);
    ASSERT_TRUE(got) << got.error().text();
    auto img = decodePNG(fixture(c.file));
    ASSERT_TRUE(img);
    auto scaled = scaleToWidth(*img, static_cast<int>(targetWidthDots(c.widthMM, c.maxDots)));
    ASSERT_TRUE(scaled);
    const Bitmap want = packMonochrome(*scaled, c.dither);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, scaled->width);
    EXPECT_EQ(pages[0].dots.height, want.height);
    EXPECT_EQ(pages[0].dots.bytes, want.bytes);
  }
}

TEST(Pages, LegacyReceiptKeepsTheImagesOwnWidth) {
  // 8 x 256: rows of one byte across two raster commands.
  Pages pages;
  auto got = generateImageCommandsESCPOSLegacy(fixture("stripes_8x256.png"), Dither::none, &pages);
  ASSERT_TRUE(got);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 8);
  ASSERT_EQ(pages[0].dots.bytes.size(), 256u);
  for (int y = 0; y < 256; ++y) EXPECT_EQ(pages[0].dots.bytes[static_cast<std::size_t>(y)], y % 3 == 0 ? 0xFF : 0x00);
}

TEST(Pages, LabelPagesAreTheBitmapsBeforeInversion) {
  // Two migrated labels printed twice each: two pages, each the inverse of its BITMAP data.
  Pages pages;
  auto got = generateImageCommandsTSPLMulti({fixture("label_400x240.png"), fixture("black_400x100.png")}, 50, 30,
                                            2, true, Dither::none, &pages);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].dots.bytes, fixtureBytes("label_400x240.bits"));
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(pages[static_cast<std::size_t>(n)].width, 400);
    EXPECT_EQ(pages[static_cast<std::size_t>(n)].dots.height, 240);
    const std::size_t at = bitmapData(*got, n);
    const Bytes sent(got->begin() + static_cast<std::ptrdiff_t>(at),
                     got->begin() + static_cast<std::ptrdiff_t>(at + 12000));
    EXPECT_EQ(pages[static_cast<std::size_t>(n)].dots.bytes, inverted(sent)) << n;
  }

  // Legacy labels, one and several.
  Pages legacy;
  ASSERT_TRUE(generateImageCommandsTSPLLegacy(fixture("label_400x240.png"), 50, 30, 1, Dither::none, &legacy));
  ASSERT_TRUE(generateImageCommandsTSPLLegacyMulti({fixture("checker_480x320.png"), fixture("black_400x240.png")},
                                                   60, 40, 1, Dither::none, &legacy));
  ASSERT_EQ(legacy.size(), 3u);
  EXPECT_EQ(legacy[0].width, 400);
  EXPECT_EQ(legacy[0].dots.height, 239);  // the artwork's height plus the top margin
  for (std::size_t i = 1; i < 3; ++i) {
    auto page = renderLegacyLabelPage(fixture(i == 1 ? "checker_480x320.png" : "black_400x240.png"), 480, 320);
    ASSERT_TRUE(page);
    EXPECT_EQ(legacy[i].width, 480);
    EXPECT_EQ(legacy[i].dots.bytes, packMonochrome(*page).bytes) << i;
  }
}

TEST(Pages, AFailedJobReportsNoPage) {
  Pages pages;
  EXPECT_FALSE(generateImageCommandsTSPLMulti({fixture("label_400x240.png"), fixture("garbage.png")}, 50, 30, 1,
                                              false, Dither::none, &pages));
  EXPECT_FALSE(generateImageCommandsTSPLLegacyMulti({fixture("label_400x240.png"), fixture("truncated.png")}, 50,
                                                    30, 1, Dither::none, &pages));
  EXPECT_FALSE(generateImageCommandsESCPOS(fixture("truncated.png"), 80, 576, Dither::none, &pages));
  EXPECT_TRUE(pages.empty());
}

}  // namespace
}  // namespace quelta::render

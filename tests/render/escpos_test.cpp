// ESC/POS receipt streams, byte for byte.
#include <gtest/gtest.h>

#include "render_fixtures.h"
#include "render/render.h"

namespace quelta::render {
namespace {

using testing::fixture;
using testing::fixtureBytes;
using Bytes = std::vector<std::uint8_t>;

const Bytes init = {0x1B, 0x40, 0x1B, 0x32};
const Bytes tail = {0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};

Bytes raster(int widthBytes, int rows) {
  return {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(widthBytes % 256),
          static_cast<std::uint8_t>(widthBytes / 256), static_cast<std::uint8_t>(rows % 256),
          static_cast<std::uint8_t>(rows / 256)};
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The expected stream for a packed bitmap: commands of at most 255 rows.
Bytes streamFor(const Bytes& bits, int widthBytes, int height) {
  Bytes out = init;
  if (height == 0) append(out, raster(widthBytes, 0));
  for (int y = 0; y < height; y += 255) {
    const int rows = std::min(255, height - y);
    append(out, raster(widthBytes, rows));
    out.insert(out.end(), bits.begin() + static_cast<std::ptrdiff_t>(y) * widthBytes,
               bits.begin() + static_cast<std::ptrdiff_t>(y + rows) * widthBytes);
  }
  append(out, tail);
  return out;
}

TEST(ESCPOS, Receipt576x300OnK80) {
  // Already 576 wide: no scaling. 255 rows (18360 bytes), then 45 rows (3240 bytes).
  const Bytes bits = fixtureBytes("receipt_576x300.bits");
  ASSERT_EQ(bits.size(), 21600u);
  Bytes want = init;
  append(want, {0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0xFF, 0x00});
  want.insert(want.end(), bits.begin(), bits.begin() + 18360);
  append(want, {0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x2D, 0x00});
  want.insert(want.end(), bits.begin() + 18360, bits.end());
  append(want, tail);
  ASSERT_EQ(want.size(), 21627u);

  auto got = generateImageCommandsESCPOS(fixture("receipt_576x300.png"), 80, 576);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, want);
  // The legacy generator prints at the image's own size: the same stream here.
  auto legacy = generateImageCommandsESCPOSLegacy(fixture("receipt_576x300.png"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, want);
}

TEST(ESCPOS, RowBandingAt255) {
  // Stripes 8 wide: rows y % 3 == 0 black. 255 rows give one command, 256 two (255 + 1).
  for (int height : {255, 256}) {
    Bytes bits(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) bits[static_cast<std::size_t>(y)] = y % 3 == 0 ? 0xFF : 0x00;
    auto got = generateImageCommandsESCPOSLegacy(fixture("stripes_8x" + std::to_string(height) + ".png"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, streamFor(bits, 1, height)) << height;
    EXPECT_EQ(got->size(), 4u + 8u * (height == 255 ? 1u : 2u) + static_cast<std::size_t>(height) + 7u);
  }
}

TEST(ESCPOS, WideImageOnK58) {
  // 1000 x 500, left half black: 384 x 192 dots, one command 30 00 C0 00.
  auto got = generateImageCommandsESCPOS(fixture("halves_1000x500.png"), 58, 384);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 4u + 8u + 48u * 192u + 7u);
  EXPECT_EQ(Bytes(got->begin() + 4, got->begin() + 12), raster(48, 192));
  for (int y = 0; y < 192; ++y) {
    const std::uint8_t* row = got->data() + 12 + y * 48;
    for (int k = 0; k < 23; ++k) ASSERT_EQ(row[k], 0xFF) << y << "," << k;   // dots 0..183
    for (int k = 25; k < 48; ++k) ASSERT_EQ(row[k], 0x00) << y << "," << k;  // dots 200..383
    EXPECT_EQ(row[23], 0xFF);  // dots 184..191: still left of the edge at 192
    EXPECT_EQ(row[24], 0x00);
  }
  EXPECT_EQ(Bytes(got->end() - 7, got->end()), tail);
}

TEST(ESCPOS, ScaledStreamIsTheStepByStepResult) {
  // Decoding, scaling and packing row by row gives what the separate steps give.
  for (int width : {384, 576, 200}) {
    auto got = generateImageCommandsESCPOS(fixture("label_400x240.png"), width / 8, 0);
    ASSERT_TRUE(got) << got.error().text();
    auto img = decodePNG(fixture("label_400x240.png"));
    ASSERT_TRUE(img);
    auto scaled = scaleToWidth(*img, width);
    ASSERT_TRUE(scaled);
    Bitmap bm = packMonochrome(*scaled);
    EXPECT_EQ(*got, streamFor(bm.bytes, bm.widthBytes, bm.height)) << width;
  }
}

TEST(ESCPOS, TargetWidth) {
  struct Case {
    int widthMM, maxDots;
    std::int64_t want;
  } cases[] = {
      {58, 384, 384}, {76, 576, 576}, {80, 576, 576}, {48, 576, 384}, {80, 384, 384},
      {0, 576, 576},  {-5, 576, 576}, {0, 0, 640},    {-1, -1, 640}, {80, 380, 376},
      {80, 5, 0},  // a cap that rounds down to 0 leaves nothing to scale to
  };
  for (const auto& c : cases) EXPECT_EQ(targetWidthDots(c.widthMM, c.maxDots), c.want) << c.widthMM << "/" << c.maxDots;
}

TEST(ESCPOS, WidthIsForcedBothWays) {
  // A 384-wide image with no cap and no width: 640 dots (80 bytes), 67 rows.
  auto up = generateImageCommandsESCPOS(fixture("gradient_384x40.png"), 0, 0);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(Bytes(up->begin() + 4, up->begin() + 12), raster(80, 67));
  EXPECT_EQ(up->size(), 4u + 8u + 80u * 67u + 7u);
  // A cap of 380 dots: 376 wide, 47 bytes a row; 40 / (384 / 376) + 0.7 = 39.87 rows.
  auto capped = generateImageCommandsESCPOS(fixture("gradient_384x40.png"), 80, 380);
  ASSERT_TRUE(capped);
  EXPECT_EQ(Bytes(capped->begin() + 4, capped->begin() + 12), raster(47, 39));
  // A cap below 8 dots: no scaling at all.
  auto none = generateImageCommandsESCPOS(fixture("gradient_384x40.png"), 80, 5);
  ASSERT_TRUE(none);
  EXPECT_EQ(Bytes(none->begin() + 4, none->begin() + 12), raster(48, 40));
}

TEST(ESCPOS, LegacyPrintsAtTheImagesOwnWidth) {
  // 500 pixels: 63 bytes a row (3F 00), the last 4 bits of each row 0.
  auto got = generateImageCommandsESCPOSLegacy(fixture("black_500x20.png"));
  ASSERT_TRUE(got) << got.error().text();
  Bytes bits;
  for (int y = 0; y < 20; ++y) {
    bits.insert(bits.end(), 62, 0xFF);
    bits.push_back(0xF0);
  }
  EXPECT_EQ(*got, streamFor(bits, 63, 20));
}

TEST(ESCPOS, HeightRoundingToZero) {
  // 10000 x 1 scaled to 576: 0 rows. One empty raster command, then feed and cut.
  auto got = generateImageCommandsESCPOS(fixture("wide_10000x1.png"), 80, 576);
  ASSERT_TRUE(got) << got.error().text();
  Bytes want = init;
  append(want, raster(72, 0));
  append(want, tail);
  EXPECT_EQ(*got, want);
}

TEST(ESCPOS, TransparentBackgroundPrintsBlack) {
  auto got = generateImageCommandsESCPOSLegacy(fixture("transparent_400x240.png"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, streamFor(Bytes(50 * 240, 0xFF), 50, 240));
}

TEST(ESCPOS, Failures) {
  auto notPng = generateImageCommandsESCPOS(fixture("jpeg_named.png"), 80, 576);
  ASSERT_FALSE(notPng);
  EXPECT_EQ(notPng.error().text(), "image: unknown format");
  auto legacyNotPng = generateImageCommandsESCPOSLegacy(fixture("garbage.png"));
  ASSERT_FALSE(legacyNotPng);
  EXPECT_TRUE(legacyNotPng.error().is(errUnknownFormat));

  auto damaged = generateImageCommandsESCPOS(fixture("truncated.png"), 80, 576);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text().rfind("png: ", 0), 0u);

  auto missing = generateImageCommandsESCPOS(fixture("missing.png"), 80, 576);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("open ", 0), 0u);

  // 1 pixel wide and 30000 tall, scaled to 576 dots: 17 million rows. Refused before
  // anything is decoded or allocated.
  auto tall = generateImageCommandsESCPOS(fixture("tall_1x30000.png"), 80, 576);
  ASSERT_FALSE(tall);
  EXPECT_TRUE(tall.error().is(errImageTooLarge));
  // A width of millimetres no paper has.
  auto wide = generateImageCommandsESCPOS(fixture("receipt_576x300.png"), 1 << 30, 0);
  ASSERT_FALSE(wide);
  EXPECT_TRUE(wide.error().is(errImageTooLarge));
  auto huge = generateImageCommandsESCPOSLegacy(fixture("huge_100000x100000.png"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(errImageTooLarge));
}

}  // namespace
}  // namespace quelta::render

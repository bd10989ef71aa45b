// The PNG decoder adapter (libspng on POSIX, WIC on Windows) seen through the image
// pipeline: every colour type decodes to the bitmap the fixture script computed from the
// source samples, and what is no PNG, a damaged or oversized one, and file-system
// failures come back as the same errors whichever adapter the program links.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "render/render.h"
#include "render_fixtures.h"

namespace quelta::render {
namespace {

using testing::fixture;
using testing::fixtureBytes;

class ColourTypes : public ::testing::TestWithParam<const char*> {};

TEST_P(ColourTypes, DecodeAndPackGiveTheRuleBitForBit) {
  const std::string name = GetParam();
  auto image = decodePNG(fixture(name + ".png"));
  ASSERT_TRUE(image) << image.error().text();
  Bitmap bm = packMonochrome(*image);
  EXPECT_EQ(bm.widthBytes, (image->width + 7) / 8);
  EXPECT_EQ(bm.height, image->height);
  EXPECT_EQ(bm.bytes, fixtureBytes(name + ".bits"));
}

INSTANTIATE_TEST_SUITE_P(
    Render, ColourTypes,
    ::testing::Values("grey1", "grey2", "grey4", "grey8", "grey16", "grey8_trns", "grey16_trns", "grey_alpha8",
                      "grey_alpha16", "rgb8", "rgb8_trns", "rgb16", "rgb16_trns", "rgba8", "rgba16",
                      "palette8_trns", "palette4", "palette2_trns", "palette1", "rgba8_interlaced",
                      "grey16_interlaced", "palette2_interlaced", "page8", "receipt_576x300", "label_400x240"),
    [](const auto& p) { return std::string(p.param); });

TEST(DecodePNG, RefusesWhatIsNoPng) {
  for (const char* name : {"garbage.png", "empty.png", "jpeg_named.png"}) {
    auto r = decodePNG(fixture(name));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(errUnknownFormat)) << name;
    EXPECT_EQ(r.error().text(), "image: unknown format") << name;
  }
}

TEST(DecodePNG, DamagedPngFailsWithTheDecodersError) {
  for (const char* name : {"truncated.png", "bad_crc.png", "header_cut.png"}) {
    auto r = decodePNG(fixture(name));
    ASSERT_FALSE(r) << name;
    EXPECT_FALSE(r.error().is(errUnknownFormat)) << name;
    EXPECT_EQ(r.error().text().rfind("png: ", 0), 0u) << name << ": " << r.error().text();
  }
  // Only the end marker missing: the image is all there.
  auto r = decodePNG(fixture("no_iend.png"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, 64);
  EXPECT_EQ(r->height, 64);
}

TEST(DecodePNG, OversizedHeadersAreRefusedBeforeDecoding) {
  // These files hold only a header: refusing them must not depend on pixel data.
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"huge_100000x100000.png", "image 100000x100000: "},
      {"many_pixels_20000x20000.png", "image 20000x20000: "},
      {"side_32769x1.png", "image 32769x1: "},
  };
  for (const auto& c : cases) {
    auto r = decodePNG(fixture(c.name));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(errImageTooLarge)) << c.name;
    EXPECT_EQ(r.error().text(), std::string(c.text) + errImageTooLarge.text());
  }
  auto widest = decodePNG(fixture("wide_32768x1.png"));
  ASSERT_TRUE(widest) << widest.error().text();
  EXPECT_EQ(packMonochrome(*widest).widthBytes, 4096);
}

TEST(DecodePNG, FileSystemErrors) {
  auto missing = decodePNG(fixture("no_such_file.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("open ", 0), 0u) << missing.error().text();
  EXPECT_NE(missing.error().text().find("no_such_file.png"), std::string::npos);
  EXPECT_FALSE(missing.error().is(errUnknownFormat));

  auto dir = decodePNG(fixture(""));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text().rfind("open ", 0), 0u) << dir.error().text();
}

TEST(DecodePNG, PathsWithNonAsciiNames) {
  // Temporary folders live under the user's profile, whose name may be Vietnamese.
  const auto dir = std::filesystem::temp_directory_path() /
                   platform::pathFromUtf8("quelta-render-\xc4\x91\xc6\xb0\xe1\xbb\x9dng-" +
                                          std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const auto file = dir / platform::pathFromUtf8("nh\xc3\xa3n \xe1\xba\xa3nh.png");
  std::filesystem::copy_file(fixture("rgba8.png"), file, std::filesystem::copy_options::overwrite_existing);
  auto r = decodePNG(file);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(packMonochrome(*r).bytes, fixtureBytes("rgba8.bits"));
}

}  // namespace
}  // namespace quelta::render

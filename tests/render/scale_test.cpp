// The size rule and the behaviour of the Lanczos-3 resampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "render_fixtures.h"
#include "render/render.h"

namespace quelta::render {
namespace {

Image filled(int w, int h, std::uint16_t v) {
  Image img;
  img.width = w;
  img.height = h;
  img.grey.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), v);
  return img;
}

TEST(ScaleToWidth, SizeRule) {
  struct Case {
    int srcW, srcH, width, wantH;
  } cases[] = {
      {1000, 500, 576, 288}, {1000, 500, 384, 192}, {600, 1, 576, 1},   {400, 240, 384, 231},
      {10000, 1, 576, 0},    {384, 40, 576, 60},    {384, 40, 640, 67}, {1152, 4000, 576, 2000},
      {3, 7, 2, 5},  // 7 / 1.5 = 4.67, + 0.7 = 5.37
  };
  for (const auto& c : cases) {
    auto r = scaleToWidth(filled(c.srcW, c.srcH, 0), c.width);
    ASSERT_TRUE(r) << c.srcW << "x" << c.srcH;
    EXPECT_EQ(r->width, c.width) << c.srcW << "x" << c.srcH << " -> " << c.width;
    EXPECT_EQ(r->height, c.wantH) << c.srcW << "x" << c.srcH << " -> " << c.width;
    EXPECT_EQ(r->grey.size(), static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.wantH));
  }
}

TEST(ScaleToWidth, SameWidthAndEmptyImagesComeBackUntouched) {
  Image img = filled(576, 30, 0);
  std::mt19937 rnd(7);
  for (auto& v : img.grey) v = static_cast<std::uint16_t>(rnd());
  auto same = scaleToWidth(img, 576);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->grey, img.grey);

  Image empty;
  auto e = scaleToWidth(empty, 576);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->width, 0);
  EXPECT_EQ(e->height, 0);
}

TEST(ScaleToWidth, FlatImagesStayFlat) {
  // Normalised weights: black stays exactly black and white exactly white, shrinking and
  // enlarging; any level stays within rounding.
  for (std::uint16_t level : {std::uint16_t{0}, std::uint16_t{65535}, std::uint16_t{32767}, std::uint16_t{12345}}) {
    for (int width : {384, 576, 1000, 7}) {
      auto r = scaleToWidth(filled(577, 61, level), width);
      ASSERT_TRUE(r);
      for (auto v : r->grey) ASSERT_LE(std::abs(int{v} - int{level}), level == 0 || level == 65535 ? 0 : 1);
    }
  }
}

TEST(ScaleToWidth, EdgesStayWhereTheyWere) {
  // Left half black, right half white, 1000 -> 384: the edge lands at 192. Lanczos rings
  // a little near it but nothing further away changes side.
  Image img = filled(1000, 50, 65535);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 500; ++x) img.grey[static_cast<std::size_t>(y) * 1000 + static_cast<std::size_t>(x)] = 0;
  auto r = scaleToWidth(img, 384);
  ASSERT_TRUE(r);
  for (int y = 0; y < r->height; ++y) {
    for (int x = 0; x < 384; ++x) {
      if (x < 188) {
        ASSERT_EQ(r->at(x, y), 0) << x;
      }
      if (x > 196) {
        ASSERT_EQ(r->at(x, y), 65535) << x;
      }
    }
    EXPECT_LT(r->at(191, y), 32768);
    EXPECT_GE(r->at(192, y), 32768);
  }
}

TEST(ScaleToWidth, RowsDownAreFilteredToo) {
  // A tall image, top half black, shrunk 2:1 (the web receipt's case): the edge at row
  // 2000 lands at row 1000, rows far from it are untouched, whatever the row ring holds.
  Image img = filled(1152, 4000, 65535);
  std::fill(img.grey.begin(), img.grey.begin() + 1152 * 2000, std::uint16_t{0});
  auto r = scaleToWidth(img, 576);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->height, 2000);
  for (int y = 0; y < 2000; ++y) {
    const std::uint16_t v = r->at(300, y);
    if (y < 996) {
      ASSERT_EQ(v, 0) << y;
    } else if (y > 1004) {
      ASSERT_EQ(v, 65535) << y;
    } else {
      EXPECT_EQ(v < 32768, y < 1000) << y;
    }
    ASSERT_EQ(r->at(0, y), v);
    ASSERT_EQ(r->at(575, y), v);
  }
  // A vertical ramp enlarged 3:2 and shrunk 5:2 stays the ramp away from the ends: a row
  // taken from the wrong place in the ring would show here.
  Image ramp = filled(10, 400, 0);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 10; ++x) ramp.grey[static_cast<std::size_t>(y) * 10 + static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(y * 150);
  for (int width : {15, 4}) {
    auto r2 = scaleToWidth(ramp, width);
    ASSERT_TRUE(r2);
    const double s = 10.0 / width;
    ASSERT_EQ(r2->height, static_cast<int>(400 / s + 0.7));
    for (int y = 10; y < r2->height - 10; ++y) {
      EXPECT_NEAR(r2->at(width / 2, y), ((y + 0.5) * s - 0.5) * 150, 40) << width << ": " << y;
    }
  }
}

TEST(ScaleToWidth, EnlargingFollowsARamp) {
  // A linear ramp across 384 pixels enlarged to 576 is still the ramp away from the ends.
  Image img = filled(384, 4, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 384; ++x)
      img.grey[static_cast<std::size_t>(y) * 384 + static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(x * 170);
  auto r = scaleToWidth(img, 576);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->height, 6);
  for (int x = 6; x < 570; ++x) {
    const double srcX = (x + 0.5) * 384.0 / 576.0 - 0.5;
    EXPECT_NEAR(r->at(x, 3), srcX * 170, 20) << x;
  }
}

TEST(ScaleToWidth, RefusesResultsOverTheBounds) {
  // 1 x 30000 to 576 dots wide would be 17 million rows.
  auto r = scaleToWidth(filled(1, 30000, 0), 576);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errImageTooLarge));
  EXPECT_EQ(r.error().text(), "scaled image 576x17280000: " + errImageTooLarge.text());
}

}  // namespace
}  // namespace quelta::render

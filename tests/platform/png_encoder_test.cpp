// The PNG encoder adapter (libspng on POSIX, WIC on Windows): a page of dots encoded and
// decoded again through the image pipeline gives the same dots, and pages of the wrong
// size are refused alike by either adapter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/png_encoder.h"
#include "render/render.h"
#include "temp_dir.h"

namespace quelta::platform {
namespace {

std::vector<std::uint8_t> page(std::uint32_t width, std::uint32_t height, unsigned seed) {
  const std::size_t stride = (width + 7) / 8;
  std::vector<std::uint8_t> rows(stride * height);
  std::mt19937 random(seed);
  for (auto& b : rows) b = static_cast<std::uint8_t>(random());
  return rows;
}

// The dots with the bits past the width cleared, as the image pipeline packs them.
std::vector<std::uint8_t> withoutPadding(std::vector<std::uint8_t> rows, std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = (width + 7) / 8;
  const auto keep = static_cast<std::uint8_t>(0xFF00u >> (width % 8 == 0 ? 8 : width % 8));
  for (std::size_t y = 0; y < height; ++y) rows[y * stride + stride - 1] &= keep;
  return rows;
}

TEST(PngEncoder, DotsComeBackThroughTheDecoder) {
  quelta::testing::TempDir dir;
  struct Case {
    std::uint32_t width, height;
  } cases[] = {{1, 1}, {8, 3}, {13, 5}, {576, 40}, {401, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto dots = page(c.width, c.height, c.width * 31 + c.height);
    auto png = encodeDotsPng(c.width, c.height, dots);
    ASSERT_TRUE(png.has_value()) << png.error().text();
    const auto path = dir.path() / "page.png";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                static_cast<std::streamsize>(png->size()));
    auto image = render::decodePNG(path);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    ASSERT_EQ(image->width, static_cast<int>(c.width));
    ASSERT_EQ(image->height, static_cast<int>(c.height));
    EXPECT_EQ(render::packMonochrome(*image).bytes, withoutPadding(dots, c.width, c.height));
  }
}

TEST(PngEncoder, PagesOfTheWrongSizeAreRefused) {
  const std::vector<std::uint8_t> three(3, 0);
  struct Case {
    std::uint32_t width, height;
    const char* error;
  } cases[] = {
      {0, 3, "png: empty page"},
      {8, 0, "png: empty page"},
      {8, 2, "png: 3 bytes for a 8 x 2 page"},
      {9, 1, "png: 3 bytes for a 9 x 1 page"},
  };
  for (const auto& c : cases) {
    auto png = encodeDotsPng(c.width, c.height, three);
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error().text(), c.error);
  }
}

}  // namespace
}  // namespace quelta::platform

// The dithering modes on flat greys and ramps: the dots each leaves, checked by what a
// mode must keep (the threshold unchanged, the density of a grey, the extremes), not by
// stored images.
#include "render/dither.h"

#include <gtest/gtest.h>

#include <numeric>

#include "render_fixtures.h"

namespace quelta::render {
namespace {

// Keeps the rows it is given.
struct Rows final : detail::GreyRowSink {
  std::vector<std::vector<std::uint16_t>> rows;
  int width;
  explicit Rows(int w) : width(w) {}
  void row(const std::uint16_t* grey) override { rows.emplace_back(grey, grey + width); }
};

// The dots a mode makes of an image given by its grey at (x, y).
template <class Grey>
std::vector<std::vector<bool>> dots(Dither mode, int width, int height, Grey grey) {
  Rows out(width);
  Ditherer d(width, mode, out);
  std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = grey(x, y);
    d.row(row.data());
  }
  std::vector<std::vector<bool>> result;
  for (const auto& r : out.rows) {
    std::vector<bool> line;
    for (auto v : r) line.push_back(v < 32768);
    result.push_back(line);
  }
  return result;
}

double density(const std::vector<std::vector<bool>>& d, int x0 = 0, int x1 = -1) {
  std::size_t on = 0, all = 0;
  for (const auto& r : d) {
    const int end = x1 < 0 ? static_cast<int>(r.size()) : x1;
    for (int x = x0; x < end; ++x) on += r[static_cast<std::size_t>(x)], ++all;
  }
  return static_cast<double>(on) / static_cast<double>(all);
}

constexpr Dither allModes[] = {Dither::none, Dither::floydSteinberg, Dither::atkinson, Dither::ordered};

TEST(Dither, Names) {
  for (Dither d : allModes) EXPECT_EQ(ditherByName(ditherName(d)), d);
  EXPECT_EQ(ditherName(Dither::floydSteinberg), "floyd-steinberg");
  for (const char* bad : {"", "None", "floyd_steinberg", "bayer"}) EXPECT_FALSE(ditherByName(bad)) << bad;
}

TEST(Dither, WhiteStaysBlankAndBlackFull) {
  for (Dither d : allModes) {
    SCOPED_TRACE(std::string(ditherName(d)));
    EXPECT_EQ(density(dots(d, 37, 19, [](int, int) { return std::uint16_t{65535}; })), 0.0);
    EXPECT_EQ(density(dots(d, 37, 19, [](int, int) { return std::uint16_t{0}; })), 1.0);
  }
}

TEST(Dither, NonePassesTheThresholdUnchanged) {
  auto ramp = [](int x, int y) { return static_cast<std::uint16_t>((x * 997 + y * 131) % 65536); };
  auto got = dots(Dither::none, 64, 16, ramp);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) EXPECT_EQ(got[y][x], ramp(x, y) < 32768) << x << "," << y;
}

TEST(Dither, OrderedHalfGreyDotsHalfOfEveryCell) {
  auto got = dots(Dither::ordered, 16, 16, [](int, int) { return std::uint16_t{32768}; });
  for (int by = 0; by < 16; by += 8)
    for (int bx = 0; bx < 16; bx += 8) {
      int on = 0;
      for (int y = by; y < by + 8; ++y)
        for (int x = bx; x < bx + 8; ++x) on += got[y][x];
      EXPECT_EQ(on, 32);
    }
}

// A flat grey comes out with about as many dots as it is dark. Atkinson passes on only
// three quarters of the error, so its greys lean towards the nearer extreme (the contrast
// that suits thermal heads), by a bounded amount.
TEST(Dither, FlatGreysKeepTheirDensity) {
  for (Dither d : {Dither::floydSteinberg, Dither::atkinson, Dither::ordered}) {
    for (double dark : {0.25, 0.5, 0.75}) {
      SCOPED_TRACE(std::string(ditherName(d)) + " " + std::to_string(dark));
      const auto level = static_cast<std::uint16_t>((1.0 - dark) * 65535.0);
      const double got = density(dots(d, 96, 96, [&](int, int) { return level; }));
      if (d != Dither::atkinson) {
        EXPECT_NEAR(got, dark, 0.02);
      } else {
        EXPECT_NEAR(got, dark, 0.1);
        if (dark != 0.5) {
          EXPECT_EQ(got < dark, dark < 0.5) << got;
        }
      }
    }
  }
}

// A ramp from white to black darkens from band to band.
TEST(Dither, RampsDarkenSteadily) {
  for (Dither d : {Dither::floydSteinberg, Dither::atkinson, Dither::ordered}) {
    SCOPED_TRACE(std::string(ditherName(d)));
    auto got = dots(d, 256, 64, [](int x, int) { return static_cast<std::uint16_t>(65535 - x * 256); });
    double last = -1.0;
    for (int band = 0; band < 8; ++band) {
      const double now = density(got, band * 32, band * 32 + 32);
      EXPECT_GT(now, last) << band;
      last = now;
    }
  }
}

// Small images against the dots the fixture script computed with each mode written out
// on its own (tests/data/render/make_fixtures.py): a ramp, a grainy radial gradient and
// anti-aliased text, through the whole decode and pack path.
TEST(Dither, FixturesDotForDot) {
  for (const char* name : {"dither_ramp", "dither_photo", "dither_text"}) {
    auto image = decodePNG(testing::fixture(std::string(name) + ".png"));
    ASSERT_TRUE(image.has_value()) << name << ": " << image.error().text();
    for (Dither d : allModes) {
      SCOPED_TRACE(std::string(name) + " " + std::string(ditherName(d)));
      const std::string bits =
          std::string(name) + (d == Dither::none ? std::string() : "." + std::string(ditherName(d))) + ".bits";
      EXPECT_EQ(packMonochrome(*image, d).bytes, testing::fixtureBytes(bits));
    }
  }
}

}  // namespace
}  // namespace quelta::render

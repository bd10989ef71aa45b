// The dithering modes: error diffusion (Floyd-Steinberg, Atkinson) and ordered (Bayer).
#include "render/dither.h"

#include <algorithm>
#include <array>

namespace quelta::render {

namespace {

// Reduces rows of 16-bit grey to pure black (0) and white (65535) and passes each row on to the
// next sink. Ditherer::row picks the method by mode; Dither::none forwards the grey unchanged.
// Rows must arrive from top to bottom, because the diffusion modes carry rounding errors into
// later rows and y_ selects the scan direction or the matrix row.
constexpr std::int32_t white = 65535;
// Spare error cells on both sides let edge pixels spread errors without bounds checks. Atkinson
// reaches furthest, two cells to the right: for the last pixel that is width + 3, the final index.
constexpr int pad = 2;

// The 8 x 8 Bayer matrix, 0..63.
constexpr std::array<std::array<std::uint8_t, 8>, 8> bayer{{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

// A grey level below its cell's threshold is a dot: cell k of 64 at (k + 0.5) / 64 of
// the way from black to white, so flat half grey dots exactly half the cells.
constexpr std::array<std::array<std::uint16_t, 8>, 8> bayerThresholds() {
  std::array<std::array<std::uint16_t, 8>, 8> t{};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) t[y][x] = static_cast<std::uint16_t>((bayer[y][x] * 2 + 1) * 512);
  return t;
}
constexpr auto thresholds = bayerThresholds();

}  // namespace

std::string_view ditherName(Dither mode) {
  switch (mode) {
    case Dither::none: return "none";
    case Dither::floydSteinberg: return "floyd-steinberg";
    case Dither::atkinson: return "atkinson";
    case Dither::ordered: return "ordered";
  }
  return "";
}

std::optional<Dither> ditherByName(std::string_view name) {
  // A new mode must join this list, or its name will not be found.
  for (Dither d : {Dither::none, Dither::floydSteinberg, Dither::atkinson, Dither::ordered})
    if (ditherName(d) == name) return d;
  return std::nullopt;
}

Ditherer::Ditherer(int width, Dither mode, detail::GreyRowSink& next)
    : width_(width), mode_(mode), next_(next), out_(static_cast<std::size_t>(std::max(width, 0))) {
  const auto n = static_cast<std::size_t>(std::max(width, 0) + 2 * pad);
  if (mode == Dither::floydSteinberg || mode == Dither::atkinson) {
    err0_.assign(n, 0);
    err1_.assign(n, 0);
    err2_.assign(n, 0);
  }
}

void Ditherer::row(const std::uint16_t* grey) {
  switch (mode_) {
    case Dither::none:
      next_.row(grey);
      break;
    case Dither::floydSteinberg:
      diffuseFloydSteinberg(grey);
      break;
    case Dither::atkinson:
      diffuseAtkinson(grey);
      break;
    case Dither::ordered:
      order(grey);
      break;
  }
  ++y_;
}

void Ditherer::diffuseFloydSteinberg(const std::uint16_t* grey) {
  // Error for this row is in err0_, for the next in err1_.
  const bool leftToRight = y_ % 2 == 0;
  // Alternate rows run in opposite directions, and the error weights are mirrored through `step`,
  // so "ahead" is always a pixel not yet visited.
  const int step = leftToRight ? 1 : -1;
  for (int i = 0; i < width_; ++i) {
    const int x = leftToRight ? i : width_ - 1 - i;
    const std::size_t e = static_cast<std::size_t>(x + pad);
    const std::int32_t level = grey[x] + err0_[e] / 16;
    const bool dot = level < 32768;
    out_[static_cast<std::size_t>(x)] = dot ? 0 : static_cast<std::uint16_t>(white);
    const std::int32_t error = level - (dot ? 0 : white);
    // Errors are stored in sixteenths and divided on reading; the shares 7 + 3 + 5 + 1 add up to
    // the whole error. Grey 40000 with no carried error turns white, leaving -25535, of which the
    // next pixel gets -178745 / 16 = -11171.
    err0_[static_cast<std::size_t>(static_cast<int>(e) + step)] += error * 7;
    err1_[static_cast<std::size_t>(static_cast<int>(e) - step)] += error * 3;
    err1_[e] += error * 5;
    err1_[static_cast<std::size_t>(static_cast<int>(e) + step)] += error * 1;
  }
  std::swap(err0_, err1_);
  std::fill(err1_.begin(), err1_.end(), 0);
  next_.row(out_.data());
}

void Ditherer::diffuseAtkinson(const std::uint16_t* grey) {
  // Error for this row in err0_, the next two rows in err1_ and err2_ (eighths).
  for (int x = 0; x < width_; ++x) {
    const std::size_t e = static_cast<std::size_t>(x + pad);
    const std::int32_t level = grey[x] + err0_[e] / 8;
    const bool dot = level < 32768;
    out_[static_cast<std::size_t>(x)] = dot ? 0 : static_cast<std::uint16_t>(white);
    const std::int32_t error = level - (dot ? 0 : white);
    // Six neighbours get an eighth each, so a quarter of the error is dropped: of 16000, 12000 is
    // passed on.
    err0_[e + 1] += error;
    err0_[e + 2] += error;
    err1_[e - 1] += error;
    err1_[e] += error;
    err1_[e + 1] += error;
    err2_[e] += error;
  }
  // The two swaps, in this order, move each buffer up one row and leave the used one in err2_ to
  // be cleared.
  std::swap(err0_, err1_);
  std::swap(err1_, err2_);
  std::fill(err2_.begin(), err2_.end(), 0);
  next_.row(out_.data());
}

void Ditherer::order(const std::uint16_t* grey) {
  // The matrix repeats every 8 pixels both ways: row 9, column 10 uses cell [1][2], 56, with
  // threshold 113 * 512 = 57856.
  const auto& cells = thresholds[static_cast<std::size_t>(y_ % 8)];
  for (int x = 0; x < width_; ++x)
    out_[static_cast<std::size_t>(x)] = grey[x] < cells[static_cast<std::size_t>(x % 8)] ? 0 : static_cast<std::uint16_t>(white);
  next_.row(out_.data());
}

}  // namespace quelta::render

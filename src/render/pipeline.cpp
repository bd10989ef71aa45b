// The row-by-row image stages: grey reduction, Lanczos-3 scaling, packing and paging.
#include "render/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <system_error>

#include "platform/platform.h"

namespace quelta::render::detail {

// ---------------------------------------------------------------------------------
// Colour to grey.

namespace {

// The weighted sum of an opaque 8-bit pixel, whose 16-bit components are v x 257
// exactly: one table per channel.
struct OpaqueTables {
  std::uint32_t r[256], g[256], b[256];
  OpaqueTables() {
    for (std::uint32_t v = 0; v < 256; ++v) {
      // The three weights add up to 65536, so the largest sum, 65536 x 65535 plus the rounding
      // half, is 4294934528 and still fits in 32 bits.
      r[v] = 19595u * 257u * v;
      g[v] = 38470u * 257u * v;
      b[v] = 7471u * 257u * v;
    }
  }
};
const OpaqueTables opaque;

// The added 32768 is half of the 65536 that the shift divides by, so the level is rounded, not
// cut. White gives exactly 65535 and black 0.
inline std::uint16_t opaqueGrey(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint16_t>((opaque.r[r] + opaque.g[g] + opaque.b[b] + 32768u) >> 16);
}

// A straight 8-bit component under 8-bit alpha (0 < a < 255), premultiplied in 16 bits:
// (v x 257) x (a x 257) / 65535.
inline std::uint32_t premultiply8(std::uint32_t v, std::uint32_t a) { return v * 257u * (a * 257u) / 65535u; }

// On an 8-bit page each premultiplied component keeps its top 8 bits.
template <GreyMode mode>
inline std::uint32_t stored(std::uint32_t c16) {
  // With page8, 25800 becomes 100 after the shift and 100 x 257 = 25700 when widened again; exact
  // leaves it at 25800.
  if constexpr (mode == GreyMode::page8) return (c16 >> 8) * 257u;
  return c16;
}

// Opaque and fully transparent 8-bit pixels read the same in both modes: only the
// translucent ones differ.
template <GreyMode mode>
void reduceRgba8(const std::uint8_t* px, std::uint32_t width, std::uint16_t* out) {
  for (std::uint32_t x = 0; x < width; ++x, px += 4) {
    // Opaque pixels take the table path, with no division. Both shortcuts give what the full
    // formula would, since alpha 255 leaves a component at v x 257 and alpha 0 makes it 0.
    const std::uint32_t a = px[3];
    if (a == 255) {
      out[x] = opaqueGrey(px[0], px[1], px[2]);
    } else if (a == 0) {
      out[x] = 0;
    } else {
      // A component of 200 under alpha 128 gives 51400 x 32896 / 65535 = 25800. The cut to 8 bits
      // for page8 has to come before the weighting, because cutting the finished grey level
      // instead could give another value.
      out[x] = premultipliedGrey16(stored<mode>(premultiply8(px[0], a)), stored<mode>(premultiply8(px[1], a)),
                                   stored<mode>(premultiply8(px[2], a)));
    }
  }
}

template <GreyMode mode>
void reduceGreyAlpha8(const std::uint8_t* px, std::uint32_t width, std::uint16_t* out) {
  for (std::uint32_t x = 0; x < width; ++x, px += 2) {
    const std::uint32_t a = px[1];
    if (a == 255) {
      // The weights add up to 65536, so the weighted sum of three equal components is that
      // component again; widening the value directly gives the same level as an rgb8 pixel of that
      // grey.
      out[x] = static_cast<std::uint16_t>(px[0] * 257u);
    } else if (a == 0) {
      out[x] = 0;
    } else {
      // A grey pixel's level is its own value.
      out[x] = static_cast<std::uint16_t>(stored<mode>(premultiply8(px[0], a)));
    }
  }
}

void reduceRgb8(const std::uint8_t* px, std::uint32_t width, std::uint16_t* out) {
  for (std::uint32_t x = 0; x < width; ++x, px += 3) out[x] = opaqueGrey(px[0], px[1], px[2]);
}

void reduceGrey8(const std::uint8_t* px, std::uint32_t width, std::uint16_t* out) {
  for (std::uint32_t x = 0; x < width; ++x) out[x] = static_cast<std::uint16_t>(px[x] * 257u);
}

// Unlike the 8-bit reducers, this one passes opaque pixels through stored as well: a 16-bit
// component can have low bits that page8 must drop, while v x 257 survives that cut unchanged.
template <GreyMode mode>
void reduceRgba16(const std::uint16_t* px, std::uint32_t width, std::uint16_t* out) {
  for (std::uint32_t x = 0; x < width; ++x, px += 4) {
    const std::uint32_t a = px[3];
    std::uint32_t r = px[0], g = px[1], b = px[2];
    // The product is at most 65535 x 65535 = 4294836225, which fits in 32 bits. Full alpha would
    // change nothing, so the three divisions are skipped; alpha 0 needs no case of its own, as it
    // gives 0 here.
    if (a != 65535) {
      r = r * a / 65535u;
      g = g * a / 65535u;
      b = b * a / 65535u;
    }
    out[x] = premultipliedGrey16(stored<mode>(r), stored<mode>(g), stored<mode>(b));
  }
}

// The mode is a template argument so that the pixel loops carry no test for it. grey8 and rgb8
// have no alpha and 8-bit components, so their reducers come out the same in both modes and take
// no mode.
template <GreyMode mode>
void reduceRow(platform::PngSampleFormat format, const std::byte* pixels, std::uint32_t width,
               std::uint16_t* out) {
  auto* p8 = reinterpret_cast<const std::uint8_t*>(pixels);
  switch (format) {
    case platform::PngSampleFormat::grey8: reduceGrey8(p8, width, out); break;
    case platform::PngSampleFormat::greyAlpha8: reduceGreyAlpha8<mode>(p8, width, out); break;
    case platform::PngSampleFormat::rgb8: reduceRgb8(p8, width, out); break;
    case platform::PngSampleFormat::rgba8: reduceRgba8<mode>(p8, width, out); break;
    case platform::PngSampleFormat::rgba16:
      // The samples are read in place as native 16-bit integers, so the decoder has to deliver
      // them in the machine's byte order and suitably aligned.
      reduceRgba16<mode>(reinterpret_cast<const std::uint16_t*>(pixels), width, out);
      break;
  }
}

}  // namespace

GreyReducer::GreyReducer(std::uint32_t width, GreyMode mode, GreyRowSink& next)
    : width_(width), mode_(mode), next_(next), grey_(width) {}

// Must come before the rows it describes, since rows reads format_ for each of them; until then
// the format is the rgba8 default.
void GreyReducer::begin(platform::PngSampleFormat format) { format_ = format; }

// The first row's index is ignored: rows are passed on in the order they come, so they have to
// arrive top down. The stride is in bytes and may exceed the row's own size.
void GreyReducer::rows(std::uint32_t, std::uint32_t count, const std::byte* pixels, std::size_t stride) {
  for (std::uint32_t i = 0; i < count; ++i, pixels += stride) {
    if (mode_ == GreyMode::exact) {
      reduceRow<GreyMode::exact>(format_, pixels, width_, grey_.data());
    } else {
      reduceRow<GreyMode::page8>(format_, pixels, width_, grey_.data());
    }
    // The same buffer is refilled for the next row, so a sink must use or copy the values before
    // it returns.
    next_.row(grey_.data());
  }
}

// ---------------------------------------------------------------------------------
// Lanczos-3.

namespace {

// Four floats in one vector register (SSE on x86-64), with element-wise arithmetic.
typedef float Floats4 __attribute__((vector_size(16)));

double lanczos3Kernel(double x) {
  x = std::fabs(x);
  // The formula is 0/0 at the centre, where its limit is 1.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  // This is sinc(x) times sinc(x / 3). It is negative between 1 and 2, so a filtered value can
  // fall below 0 or rise above 65535; emitRow clamps for that reason.
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

}  // namespace

// Builds the weight table for one direction. Shrinking 1000 to 500 gives scale 2, support 6 and
// maxCount (12 + 2 + 3) / 4 * 4 = 16. Enlarging keeps the support at 3 input pixels, whatever the
// factor.
Scaler::Taps Scaler::lanczos3(int src, int dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  // Shrinking widens the filter by the scale factor, so every input pixel counts.
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  // Rounded up to whole vectors: every output position runs the same number of taps,
  // the ones past its own count weighing 0.
  t.maxCount = (static_cast<int>(std::ceil(2.0 * support)) + 2 + 3) / 4 * 4;
  t.first.resize(static_cast<std::size_t>(dst));
  t.count.resize(static_cast<std::size_t>(dst));
  t.weights.assign(static_cast<std::size_t>(dst) * static_cast<std::size_t>(t.maxCount), 0.0f);
  std::vector<double> w(static_cast<std::size_t>(t.maxCount));
  for (int i = 0; i < dst; ++i) {
    // Pixel centres sit at half-integer coordinates in both grids.
    const double centre = (i + 0.5) * scale;
    // In the 1000 to 500 case, position 100 has its centre at 201, so lo is 195 and hi is 208, 13
    // taps. Position 0 has its centre at 1 and is clipped at the edge to inputs 0 to 7.
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min({src, static_cast<int>(std::ceil(centre + support)) + 1, lo + t.maxCount});
    double sum = 0;
    for (int j = lo; j < hi; ++j) {
      // The distance is taken between pixel centres and divided by the stretch, so a filter
      // widened for shrinking still runs over the kernel's range of -3 to 3.
      double v = lanczos3Kernel((j + 0.5 - centre) / stretch);
      w[static_cast<std::size_t>(j - lo)] = v;
      sum += v;
    }
    // Taps beyond the edges are left out and the rest renormalised. The windows only
    // move forward from one position to the next, which the row ring relies on.
    t.first[static_cast<std::size_t>(i)] = lo;
    t.count[static_cast<std::size_t>(i)] = hi - lo;
    float* out = &t.weights[static_cast<std::size_t>(i) * static_cast<std::size_t>(t.maxCount)];
    if (sum == 0.0) {
      // Not for a kernel whose centre lobe lies inside the image; kept total anyway.
      out[std::clamp(static_cast<int>(centre), lo, hi - 1) - lo] = 1.0f;
      continue;
    }
    // Dividing by the sum makes the weights add up to 1, so an evenly grey area keeps its level,
    // also at the edges where taps were left out.
    for (int j = lo; j < hi; ++j) out[j - lo] = static_cast<float>(w[static_cast<std::size_t>(j - lo)] / sum);
  }
  return t;
}

Scaler::Scaler(int srcW, int srcH, int dstW, int dstH, GreyRowSink& next)
    : srcW_(srcW), srcH_(srcH), dstW_(dstW), dstH_(dstH), next_(next),
      scaleAcross_(srcW != dstW), scaleDown_(srcH != dstH) {
  if (dstW_ <= 0 || dstH_ <= 0) return;  // nothing comes out; every row is dropped
  if (scaleAcross_) across_ = lanczos3(srcW_, dstW_);
  if (scaleDown_) down_ = lanczos3(srcH_, dstH_);
  // Zeros past the row's end, read with weight 0 by the last positions' padded taps.
  in_.assign(static_cast<std::size_t>(srcW_ + across_.maxCount), 0.0f);
  // The ring is as long as the widest window, so a new row only overwrites one that no waiting
  // output row needs. Without vertical scaling a single slot is enough, as each row is emitted at
  // once.
  const int ringRows = scaleDown_ ? down_.maxCount : 1;
  ring_.resize(static_cast<std::size_t>(ringRows) * static_cast<std::size_t>(dstW_));
  acc_.resize(static_cast<std::size_t>(dstW_));
  out_.resize(static_cast<std::size_t>(dstW_));
}

// Adding 0.5 before the cut rounds to nearest: 1234.6 becomes 1235.1 and then 1235. The clamp has
// to come before the conversion, because a value outside 0..65535 would not survive the narrowing
// to 16 bits.
void Scaler::emitRow(const float* values) {
  const std::size_t n = static_cast<std::size_t>(dstW_);
  std::uint16_t* out = out_.data();
  for (std::size_t x = 0; x < n; ++x) {
    float v = values[x] + 0.5f;
    v = v < 0.0f ? 0.0f : v;
    v = v > 65535.0f ? 65535.0f : v;
    out[x] = static_cast<std::uint16_t>(static_cast<std::int32_t>(v));
  }
  next_.row(out);
  ++emitted_;
}

void Scaler::row(const std::uint16_t* grey) {
  // Rows beyond the source height are dropped, since the windows in down_ end at the last source
  // row.
  if (dstW_ <= 0 || dstH_ <= 0 || received_ >= srcH_) return;
  const int y = received_++;
  const int ringRows = scaleDown_ ? down_.maxCount : 1;
  float* slot = &ring_[static_cast<std::size_t>(y % ringRows) * static_cast<std::size_t>(dstW_)];

  // Across.
  if (scaleAcross_) {
    float* in = in_.data();
    // Only the first srcW_ entries are written; the zeros behind them must stay, because the
    // padded taps read into them.
    for (int x = 0; x < srcW_; ++x) in[x] = grey[x];
    const std::size_t taps = static_cast<std::size_t>(across_.maxCount);
    const float* weights = across_.weights.data();
    const int* firsts = across_.first.data();
    for (int i = 0; i < dstW_; ++i, weights += taps) {
      // The window starts inside the row and reads maxCount values, so it ends within the srcW_ +
      // maxCount entries of in_.
      const float* src = in + firsts[i];
      Floats4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
      for (std::size_t k = 0; k < taps; k += 4) {
        Floats4 w, v;
        // Copying through memcpy loads four floats without needing the 16-byte alignment that a
        // Floats4 pointer would promise.
        std::memcpy(&w, weights + k, sizeof w);
        std::memcpy(&v, src + k, sizeof v);
        acc += w * v;
      }
      // Float addition depends on its order, so pairing the lanes differently can change the last
      // bits of the result.
      slot[i] = (acc[0] + acc[2]) + (acc[1] + acc[3]);
    }
  } else {
    for (int x = 0; x < dstW_; ++x) slot[x] = grey[x];
  }

  if (!scaleDown_) {
    emitRow(slot);
    return;
  }

  // Down: every output row whose window ends at this row is complete now.
  const std::size_t n = static_cast<std::size_t>(dstW_);
  // One input row may complete no output row or several. Enlarging 100 rows to 200, the windows of
  // outputs 0 and 1 both end at input row 4, so both are emitted when it arrives; outputs 2 and 3
  // wait for row 5.
  while (emitted_ < dstH_) {
    const std::size_t j = static_cast<std::size_t>(emitted_);
    const int first = down_.first[j];
    const int count = down_.count[j];
    // Window ends never move backwards, so once one output row has to wait, the later ones need
    // not be looked at.
    if (first + count - 1 > y) break;
    const float* w = &down_.weights[j * static_cast<std::size_t>(down_.maxCount)];
    float* acc = acc_.data();
    {
      // The first tap assigns instead of adding, which clears what the previous output row left in
      // acc_.
      const float* r = &ring_[static_cast<std::size_t>(first % ringRows) * n];
      const float w0 = w[0];
      for (std::size_t x = 0; x < n; ++x) acc[x] = w0 * r[x];
    }
    // Stops at the window's own count, not at maxCount: the padded taps weigh 0, and their ring
    // slots may hold rows from outside the window. The modulo finds each row where it was stored
    // on arrival.
    for (int k = 1; k < count; ++k) {
      const float* r = &ring_[static_cast<std::size_t>((first + k) % ringRows) * n];
      const float wk = w[k];
      for (std::size_t x = 0; x < n; ++x) acc[x] += wk * r[x];
    }
    emitRow(acc);
  }
}

// ---------------------------------------------------------------------------------
// Packing, images and pages.

Packer::Packer(int width, bool invert, std::function<std::uint8_t*(int)> rowAt)
    : width_(width), invert_(invert), rowAt_(std::move(rowAt)) {}

void Packer::row(const std::uint16_t* grey) {
  // The row counter advances with each call, so the destination depends only on the order of the
  // rows.
  std::uint8_t* out = rowAt_(y_++);
  const int full = width_ / 8;
  const std::uint8_t flip = invert_ ? 0xFF : 0x00;
  for (int k = 0; k < full; ++k) {
    const std::uint16_t* g = grey + 8 * k;
    // Each comparison yields 1 for a dark pixel, and the shifts put the leftmost pixel in bit 7.
    // The flip is applied to the whole byte afterwards.
    std::uint8_t byte = static_cast<std::uint8_t>(
        (g[0] < darkBelow) << 7 | (g[1] < darkBelow) << 6 | (g[2] < darkBelow) << 5 |
        (g[3] < darkBelow) << 4 | (g[4] < darkBelow) << 3 | (g[5] < darkBelow) << 2 |
        (g[6] < darkBelow) << 1 | (g[7] < darkBelow));
    out[k] = byte ^ flip;
  }
  const int rest = width_ - 8 * full;
  if (rest > 0) {
    // A width of 13 leaves 5 pixels for bits 7 to 3 of the second byte. Bits 2 to 0 stay 0, or
    // become 1 under the flip, so the padding reads as light in either sense.
    std::uint8_t byte = 0;
    for (int i = 0; i < rest; ++i) {
      if (grey[8 * full + i] < darkBelow) byte |= static_cast<std::uint8_t>(0x80 >> i);
    }
    out[full] = byte ^ flip;
  }
}

ImageBuilder::ImageBuilder(int width, int height) {
  image_.width = width;
  image_.height = height;
  image_.grey.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
}

void ImageBuilder::row(const std::uint16_t* grey) {
  // Surplus rows are ignored so that the copy cannot run past the buffer, which is sized for
  // exactly the given height.
  if (y_ >= image_.height) return;
  const std::size_t w = static_cast<std::size_t>(image_.width);
  std::memcpy(&image_.grey[static_cast<std::size_t>(y_++) * w], grey, w * sizeof(std::uint16_t));
}

PageWriter::PageWriter(Image& page, int width, int left, int top)
    : page_(page), width_(width), left_(left), top_(top) {}

void PageWriter::row(const std::uint16_t* grey) {
  // The counter advances even for rows that are clipped away, so with top at -2 the third row
  // lands on page row 0.
  const int y = top_ + y_++;
  if (y < 0 || y >= page_.height) return;
  // With left at -3 and a width of 10, x runs from 0 to 6 and reads grey[3] to grey[9]. An image
  // wholly beside the page gives x0 >= x1 and copies nothing.
  const int x0 = std::max(left_, 0);
  const int x1 = std::min(left_ + width_, page_.width);
  std::uint16_t* dst = &page_.grey[static_cast<std::size_t>(y) * static_cast<std::size_t>(page_.width)];
  for (int x = x0; x < x1; ++x) {
    // The page holds 8 bits a component: v / 256, read back as that x 257.
    dst[x] = static_cast<std::uint16_t>((grey[x - left_] >> 8) * 257u);
  }
}

// ---------------------------------------------------------------------------------
// Headers, bounds and the decode plan.

namespace {

// Looks at the path again to find out why it could not be opened. The fallback is for a file whose
// status shows no cause, such as one that exists but may not be read.
Error openError(const std::filesystem::path& path, std::errc fallback) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  std::string reason;
  // Tested before ec, so a missing file gets the same message whether or not the library also
  // reports an error code for it.
  if (st.type() == std::filesystem::file_type::not_found) {
    reason = std::make_error_code(std::errc::no_such_file_or_directory).message();
  } else if (ec) {
    reason = ec.message();
  } else if (st.type() == std::filesystem::file_type::directory) {
    reason = std::make_error_code(std::errc::is_a_directory).message();
  } else {
    reason = std::make_error_code(fallback).message();
  }
  return Error(cat("open ", platform::pathToUtf8(path), ": ", reason));
}

}  // namespace

Status checkSize(const char* what, std::int64_t width, std::int64_t height) {
  // The sides are compared first, so the product is formed only for values already within
  // maxImageSide; the huge height scaledHeight can return would overflow it.
  if (width > maxImageSide || height > maxImageSide || width * height > maxImagePixels) {
    return failWrap(cat(what, " ", width, "x", height), errImageTooLarge);
  }
  return {};
}

Result<platform::PngHeader> readPngHeader(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Refusing everything but regular files comes before the open, because opening a named pipe
  // could block until something writes to it.
  if (ec || st.type() != std::filesystem::file_type::regular) {
    return fail(openError(path, std::errc::permission_denied));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(openError(path, std::errc::permission_denied));
  std::uint8_t bytes[platform::pngHeaderSize];
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  const auto got = static_cast<std::size_t>(in.gcount());
  // A file shorter than the header sets the eof and fail bits but not bad, so it goes on to the
  // parser with just the bytes that were read.
  if (in.bad()) return fail(cat("read ", platform::pathToUtf8(path), ": input/output error"));

  platform::PngHeader h;
  switch (platform::parsePngHeader(std::span<const std::uint8_t>(bytes, got), h)) {
    case platform::PngHeaderCheck::notPng:
      return fail(errUnknownFormat);
    case platform::PngHeaderCheck::damaged:
      // Both cases count as damaged; the number of bytes read tells a file that ends too early
      // from one with a wrong header.
      return fail(got < platform::pngHeaderSize ? "png: unexpected end of file"
                                                : "png: invalid format: bad IHDR chunk");
    case platform::PngHeaderCheck::ok:
      break;
  }
  if (auto ok = checkSize("image", h.width, h.height); !ok) return fail(ok.error());
  return h;
}

// Adding 0.7 rounds fractions from 0.3 upwards: 1000x333 at width 384 gives 127.872 + 0.7, cut to
// 128. A very flat image can come to 0 rows, as 2000x1 does at that width with 0.892.
std::int64_t scaledHeight(std::int64_t srcW, std::int64_t srcH, std::int64_t width) {
  const double s = static_cast<double>(srcW) / static_cast<double>(width);
  // A source width of 0 makes this infinite, or NaN if the height is 0 too. The negated comparison
  // below catches both, which a plain >= would not do for NaN.
  const double h = static_cast<double>(srcH) / s + 0.7;
  // Beyond any bound: callers refuse it, and the conversion stays defined.
  if (!(h < 9.0e15)) return static_cast<std::int64_t>(9.0e15);
  return static_cast<std::int64_t>(h);
}

std::int64_t decodeBytes(const platform::PngHeader& header) {
  const std::int64_t w = header.width, h = header.height;
  // The decoder's row or whole image (at most 8 bytes a pixel), the reducer's grey row and
  // the scaler's window of rows (Lanczos-3 reaches a few rows either side).
  const std::int64_t rows = header.interlace != 0 ? w * h * 8 : w * 8;
  // For 1000x2000 this is 8000 + 32000 bytes, or 16000000 + 32000 when interlaced.
  return rows + w * 2 * 16;
}

Status decodeThrough(const std::filesystem::path& path, const DecodePlan& plan) {
  auto header = readPngHeader(path);
  if (!header) return fail(header.error());
  const int srcW = static_cast<int>(header->width);
  const int srcH = static_cast<int>(header->height);

  // A dstW of 0, or one equal to the source width, leaves the scaler out altogether, and only then
  // does unscaledMode apply.
  const bool scale = plan.dstW > 0 && plan.dstW != srcW;
  std::int64_t w = srcW, h = srcH;
  if (scale) {
    w = plan.dstW;
    h = scaledHeight(srcW, srcH, w);
    if (auto ok = checkSize("scaled image", w, h); !ok) return ok;
  }
  // Called once the bounds have been checked, so the callback can allocate from these sizes. The
  // sink it answers must stay alive until the decode below returns.
  auto sink = plan.onSize(static_cast<int>(w), static_cast<int>(h));
  if (!sink) return fail(sink.error());

  // Held in this frame because the reducer keeps a reference to it throughout the decode.
  std::optional<Scaler> scaler;
  GreyRowSink* first = *sink;
  if (scale) first = &scaler.emplace(srcW, srcH, static_cast<int>(w), static_cast<int>(h), **sink);
  // Built last, as it needs the first stage after it. Scaled images are reduced exactly, so no
  // precision is cut before the filter.
  GreyReducer reducer(header->width, scale ? GreyMode::exact : plan.unscaledMode, *first);
  return platform::decodePngFile(path, *header, reducer);
}

}  // namespace quelta::render::detail

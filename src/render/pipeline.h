// Row-by-row image stages shared by the public image operations and the command
// generators. A decoded PNG flows through them one row at a time:
//
//   PNG rows --GreyReducer--> grey rows [--Scaler--> grey rows] --> packer, page or image
//
// so a tall receipt is reduced, scaled and packed without ever holding it whole in
// colour. decodePNG, scaleToWidth and packMonochrome are built from the same stages, so
// a generator's output is exactly what the step-by-step composition gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.h"
#include "platform/png_decoder.h"
#include "render/render.h"

namespace quelta::render::detail {

// Receives rows of premultiplied 16-bit grey, top to bottom, each exactly once.
class GreyRowSink {
 public:
  virtual ~GreyRowSink() = default;
  virtual void row(const std::uint16_t* grey) = 0;
};

// How colour becomes grey.
enum class GreyMode {
  // The rule on the 16-bit premultiplied components as decoded.
  exact,
  // As the pixel reads after a copy onto an 8-bit premultiplied page: each premultiplied
  // component is cut to 8 bits first. Used for artwork that lands on a label page unscaled.
  page8,
};

// The grey level of premultiplied 16-bit components, in 16 bits: BT.601 weights in
// 16-bit fixed point, rounded. Its top 8 bits are the 0..255 grey level of the printing
// rule, so a pixel is dark exactly when this value is below 32768.
inline std::uint16_t premultipliedGrey16(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint16_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}
inline constexpr std::uint16_t darkBelow = 32768;

// PNG rows -> grey rows.
class GreyReducer final : public platform::PngRowSink {
 public:
  GreyReducer(std::uint32_t width, GreyMode mode, GreyRowSink& next);
  void begin(platform::PngSampleFormat format) override;
  void rows(std::uint32_t firstRow, std::uint32_t count, const std::byte* pixels,
            std::size_t stride) override;

 private:
  std::uint32_t width_;
  GreyMode mode_;
  GreyRowSink& next_;
  platform::PngSampleFormat format_ = platform::PngSampleFormat::rgba8;
  std::vector<std::uint16_t> grey_;
};

// Separable Lanczos-3 resampling of grey rows from srcW x srcH to dstW x dstH. Each
// incoming row is filtered across at once; the rows down are combined as soon as the
// window of an output row is complete, so only a few filtered rows are ever kept.
class Scaler final : public GreyRowSink {
 public:
  Scaler(int srcW, int srcH, int dstW, int dstH, GreyRowSink& next);
  void row(const std::uint16_t* grey) override;

  // One direction's filter: for each output position the first input index and the
  // normalised weights of the inputs from there on.
  struct Taps {
    int maxCount = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // maxCount per output position
  };
  static Taps lanczos3(int src, int dst);

 private:
  void emitRow(const float* values);

  int srcW_, srcH_, dstW_, dstH_;
  GreyRowSink& next_;
  Taps across_, down_;
  bool scaleAcross_, scaleDown_;
  int received_ = 0;
  int emitted_ = 0;
  std::vector<float> in_;     // one input row as floats
  std::vector<float> ring_;   // the last down_.maxCount filtered rows, dstW_ each
  std::vector<float> acc_;
  std::vector<std::uint16_t> out_;
};

// Grey rows -> one bit per pixel, most significant bit leftmost, 1 for a dark pixel
// (or 1 for a light one with `invert`, the TSPL sense). `rowAt(y)` names where row y's
// widthBytes bytes go.
class Packer final : public GreyRowSink {
 public:
  Packer(int width, bool invert, std::function<std::uint8_t*(int)> rowAt);
  void row(const std::uint16_t* grey) override;

 private:
  int width_;
  bool invert_;
  std::function<std::uint8_t*(int)> rowAt_;
  int y_ = 0;
};

// Grey rows -> a full Image.
class ImageBuilder final : public GreyRowSink {
 public:
  ImageBuilder(int width, int height);
  void row(const std::uint16_t* grey) override;
  Image take() { return std::move(image_); }

 private:
  Image image_;
  int y_ = 0;
};

// Grey rows -> copied onto a page at (left, top), replacing the page's pixels and
// clipped to it; each value is stored as the page's 8-bit level would read.
class PageWriter final : public GreyRowSink {
 public:
  PageWriter(Image& page, int width, int left, int top);
  void row(const std::uint16_t* grey) override;

 private:
  Image& page_;
  int width_, left_, top_;
  int y_ = 0;
};

// The checked first bytes of a PNG file: the file system's error when it cannot be
// read, errUnknownFormat when it is no PNG, "png: ..." when the header is damaged, and
// errImageTooLarge (wrapped) when it is over the bounds.
Result<platform::PngHeader> readPngHeader(const std::filesystem::path& path);

// The bounds check every image and page goes through before anything is allocated.
// `what` names it in the error ("image", "scaled image", "label page").
Status checkSize(const char* what, std::int64_t width, std::int64_t height);

// The scaled height of the size rule: srcH / (srcW / width) + 0.7, cut to an integer.
std::int64_t scaledHeight(std::int64_t srcW, std::int64_t srcH, std::int64_t width);
// The bytes the decoder and the scaler hold at once for an image of this header: the whole
// image at eight bytes a pixel when it is interlaced (Adam7 is decoded whole), else a few
// rows.
std::int64_t decodeBytes(const platform::PngHeader& header);

// Decodes `path` through the stages: the PNG's rows reduced to grey and, when `dstW` is
// above 0 and differs from the image's width, scaled to dstW x scaledHeight. `onSize`
// learns the final size (after the bounds checks) before the first row arrives, and
// answers the sink for the rows (or an error, which ends the decode).
struct DecodePlan {
  std::int64_t dstW = 0;
  // The grey mode when the image keeps its own size; scaled rows are always exact.
  GreyMode unscaledMode = GreyMode::exact;
  std::function<Result<GreyRowSink*>(int width, int height)> onSize;
};
Status decodeThrough(const std::filesystem::path& path, const DecodePlan& plan);

}  // namespace quelta::render::detail

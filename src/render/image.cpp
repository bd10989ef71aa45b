// The shared image steps: decode, scale, pack.
#include <cstring>
#include <optional>

#include "render/dither.h"
#include "render/pipeline.h"
#include "render/render.h"

namespace quelta::render {

const Error errUnknownFormat("image: unknown format");
const Error errImageTooLarge(cat("too large to print (at most ", maxImageSide, " pixels a side and ",
                                 maxImagePixels, " pixels in all)"));

using namespace detail;

Result<Image> decodePNG(const std::filesystem::path& path) {
  std::optional<ImageBuilder> builder;
  DecodePlan plan;
  // The plan's dstW stays 0, so this gets the PNG's own size. It runs before the first row
  // arrives, and the optional outlives the decode, which keeps the returned pointer valid.
  plan.onSize = [&](int w, int h) -> Result<GreyRowSink*> { return &builder.emplace(w, h); };
  if (auto ok = decodeThrough(path, plan); !ok) return fail(ok.error());
  return builder->take();
}

Result<Image> scaleToWidth(const Image& image, int width) {
  // Without this, an image of width 0 would make the scale factor in scaledHeight 0 and its height
  // infinite.
  if (image.width == 0 || image.height == 0) return image;
  if (width <= 0) return fail(cat("image: cannot scale to ", width, " dots"));
  const std::int64_t height = scaledHeight(image.width, image.height, width);
  // At the image's own width the factor is 1: 200 rows give 200.7, cut to 200, so nothing is
  // resampled.
  if (width == image.width && height == image.height) return image;
  if (auto ok = checkSize("scaled image", width, height); !ok) return fail(ok.error());
  ImageBuilder builder(width, static_cast<int>(height));
  Scaler scaler(image.width, image.height, width, static_cast<int>(height), builder);
  const std::size_t w = static_cast<std::size_t>(image.width);
  // The last input row completes every output row still waiting, so the builder is full when the
  // loop ends.
  for (int y = 0; y < image.height; ++y) scaler.row(&image.grey[static_cast<std::size_t>(y) * w]);
  return builder.take();
}

namespace {

Bitmap pack(const Image& image, bool invert, Dither dither) {
  Bitmap bm;
  bm.widthBytes = (image.width + 7) / 8;
  bm.height = image.height;
  bm.bytes.resize(static_cast<std::size_t>(bm.widthBytes) * static_cast<std::size_t>(bm.height));
  std::uint8_t* base = bm.bytes.data();
  const std::size_t stride = static_cast<std::size_t>(bm.widthBytes);
  // Declared before the ditherer, which holds a reference to it. Each row is written at its own
  // stride: a width of 13 takes 2 bytes, so row 3 starts at byte 6.
  Packer packer(image.width, invert, [&](int y) { return base + static_cast<std::size_t>(y) * stride; });
  Ditherer ditherer(image.width, dither, packer);
  const std::size_t w = static_cast<std::size_t>(image.width);
  for (int y = 0; y < image.height; ++y) ditherer.row(&image.grey[static_cast<std::size_t>(y) * w]);
  return bm;
}

}  // namespace

Bitmap packMonochrome(const Image& image, Dither dither) { return pack(image, false, dither); }

Bitmap encodeTSPLBitmap(const Image& page, Dither dither) { return pack(page, true, dither); }

}  // namespace quelta::render

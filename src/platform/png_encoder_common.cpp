// The rows both PNG encoders write for a page of dots.
#include "platform/png_encoder.h"

#include "base/text.h"

namespace quelta::platform {

// Turns a page of dots into PNG rows on a copy of the input. Padding follows the inversion, which
// would otherwise flip the padding bits back. Width 10 gives a stride of 2 and a pad of 0x3F, the
// six unused low bits; width 16 gives a pad of 0.
Result<std::vector<std::uint8_t>> pngRowsOfDots(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rows) {
  if (width == 0 || height == 0) return fail("png: empty page");
  const std::size_t stride = (static_cast<std::size_t>(width) + 7) / 8;
  if (rows.size() != stride * height) return fail(cat("png: ", rows.size(), " bytes for a ", width, " x ", height, " page"));
  std::vector<std::uint8_t> out(rows.begin(), rows.end());
  const auto pad = static_cast<std::uint8_t>(0xFFu >> (width % 8 == 0 ? 8 : width % 8));
  for (std::size_t y = 0; y < height; ++y) {
    std::uint8_t* row = out.data() + y * stride;
    for (std::size_t x = 0; x < stride; ++x) row[x] = static_cast<std::uint8_t>(~row[x]);
    row[stride - 1] |= pad;
  }
  return out;
}

}  // namespace quelta::platform

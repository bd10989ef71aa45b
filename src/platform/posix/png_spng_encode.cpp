// PNG encoding of pages of dots with libspng, into memory.
#include <spng.h>

#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "platform/png_encoder.h"

namespace quelta::platform {

// Packs the page's dots into PNG rows, lets libspng compress them into memory it allocates, and
// copies the finished file into the returned vector. The encoder context must have its buffer
// option and header set before the image is encoded, and the result can be fetched only after
// that.
Result<std::vector<std::uint8_t>> encodeDotsPng(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rows) {
  auto pngRows = pngRowsOfDots(width, height, rows);
  if (!pngRows) return fail(pngRows.error());

  struct CtxFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
  };
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("png: out of memory");
  auto failed = [](int code) { return fail(cat("png: ", spng_strerror(code))); };
  if (int r = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) return failed(r);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 1;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  if (int r = spng_set_ihdr(ctx.get(), &ihdr)) return failed(r);
  // SPNG_FMT_PNG takes the rows exactly as the header describes them, one bit per dot.
  if (int r = spng_encode_image(ctx.get(), pngRows->data(), pngRows->size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return failed(r);

  std::size_t size = 0;
  int error = 0;
  // libspng gives this buffer up to the caller, who must release it with free.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &size, &error), &std::free);
  if (!buffer) return failed(error);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

}  // namespace quelta::platform

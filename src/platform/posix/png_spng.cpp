// PNG decoding with libspng. Rows are decoded one at a time into a single row buffer and
// handed to the sink, so memory stays at one row whatever the image's height (interlaced
// images, which arrive pass by pass, are the exception: they are decoded whole).
#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "platform/png_decoder.h"

namespace quelta::platform {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

// Ancillary chunks are skipped by the decoder but still read; these bound what one
// chunk and all kept chunks together may claim, so a hostile file cannot make the
// decoder allocate for metadata nobody uses.
constexpr std::size_t chunkSizeLimit = 64u << 20;
constexpr std::size_t chunkCacheLimit = 64u << 20;

Error pngError(int code) { return Error(cat("png: ", spng_strerror(code))); }

}  // namespace

Status decodePngFile(const std::filesystem::path& path, const PngHeader& expected, PngRowSink& sink) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    int err = errno;
    return fail(cat("open ", pathToUtf8(path), ": ", std::strerror(err)));
  }
  // Every chunk, the image data included, is already checked against its CRC-32; the
  // zlib stream's own Adler-32 over the same bytes would cost a tenth of the decode.
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
  if (!ctx) return fail("png: out of memory");
  spng_ctx* c = ctx.get();

  // The caller accepted exactly this size: anything larger is refused before the
  // decoder allocates for it.
  if (int r = spng_set_image_limits(c, expected.width, expected.height)) return fail(pngError(r));
  if (int r = spng_set_chunk_limits(c, chunkSizeLimit, chunkCacheLimit)) return fail(pngError(r));
  if (int r = spng_set_png_file(c, file.get())) return fail(pngError(r));

  spng_ihdr ihdr{};
  if (int r = spng_get_ihdr(c, &ihdr)) return fail(pngError(r));
  if (ihdr.width != expected.width || ihdr.height != expected.height ||
      ihdr.bit_depth != expected.bitDepth || ihdr.color_type != expected.colorType) {
    return fail("png: image header changed while reading");
  }

  // The common 8-bit forms come as they are in the file (no conversion pass); the rest,
  // palette and tRNS images included, as RGBA.
  spng_trns trns{};
  const bool hasTrns = spng_get_trns(c, &trns) == 0;
  int fmt = SPNG_FMT_RGBA8;
  int flags = SPNG_DECODE_TRNS;
  PngSampleFormat format = PngSampleFormat::rgba8;
  std::size_t pixelBytes = 4;
  if (ihdr.bit_depth == 16) {
    fmt = SPNG_FMT_RGBA16;
    format = PngSampleFormat::rgba16;
    pixelBytes = 8;
  } else if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && !hasTrns) {
    fmt = SPNG_FMT_G8;  // also widens 1, 2 and 4-bit grey
    flags = 0;
    format = PngSampleFormat::grey8;
    pixelBytes = 1;
  } else if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA) {
    fmt = SPNG_FMT_PNG;
    flags = 0;
    format = PngSampleFormat::greyAlpha8;
    pixelBytes = 2;
  } else if (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && !hasTrns) {
    fmt = SPNG_FMT_PNG;
    flags = 0;
    format = PngSampleFormat::rgb8;
    pixelBytes = 3;
  } else if (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
    fmt = SPNG_FMT_PNG;
    flags = 0;
  }
  const std::size_t rowBytes = std::size_t{ihdr.width} * pixelBytes;
  sink.begin(format);

  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    // Adam7 fills each row over seven passes: decode the whole image, then hand it on.
    std::size_t size = 0;
    if (int r = spng_decoded_image_size(c, fmt, &size)) return fail(pngError(r));
    std::vector<std::byte> image(size);
    if (int r = spng_decode_image(c, image.data(), image.size(), fmt, flags)) {
      return fail(pngError(r));
    }
    sink.rows(0, ihdr.height, image.data(), rowBytes);
    return {};
  }

  if (int r = spng_decode_image(c, nullptr, 0, fmt, flags | SPNG_DECODE_PROGRESSIVE)) {
    return fail(pngError(r));
  }
  // 16-bit samples need 2-byte alignment: a vector of uint64_t gives 8.
  std::vector<std::uint64_t> row((rowBytes + 7) / 8);
  auto* rowPtr = reinterpret_cast<std::byte*>(row.data());
  for (std::uint32_t y = 0; y < ihdr.height; ++y) {
    int r = spng_decode_row(c, rowPtr, rowBytes);
    // The last row answers SPNG_EOI; so would every call after it.
    if (r != 0 && !(r == SPNG_EOI && y + 1 == ihdr.height)) return fail(pngError(r));
    sink.rows(y, 1, rowPtr, rowBytes);
  }
  return {};
}

}  // namespace quelta::platform

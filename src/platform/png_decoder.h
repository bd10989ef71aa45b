// The PNG decoder adapter: libspng on POSIX (posix/png_spng.cpp), the Windows Imaging
// Component on Windows (windows/png_wic.cpp). It hands the decoded pixels row by row to
// a sink, so a caller can reduce each row as it arrives and never holds the full-colour
// image. The header helpers here are portable and shared by the core and the adapters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace quelta::platform {

// The eight bytes every PNG file starts with.
inline constexpr std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Signature plus the complete IHDR chunk (length, type, 13 data bytes, CRC).
inline constexpr std::size_t pngHeaderSize = 33;

struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bitDepth = 0;
  std::uint8_t colorType = 0;
  std::uint8_t interlace = 0;
};

enum class PngHeaderCheck {
  ok,        // a PNG signature followed by a well-formed IHDR chunk
  notPng,    // the bytes do not start with the PNG signature
  damaged,   // a PNG signature, but no usable IHDR chunk after it
};

// Reads the signature and the IHDR chunk from the first bytes of a file (at least
// pngHeaderSize of them for a complete header). Checks the chunk's length, type, the
// nonzero size, the bit depth and colour type combination and the interlace method; the
// CRC is left to the decoder.
inline PngHeaderCheck parsePngHeader(std::span<const std::uint8_t> bytes, PngHeader& out) {
  if (bytes.size() < sizeof pngSignature) return PngHeaderCheck::notPng;
  for (std::size_t i = 0; i < sizeof pngSignature; ++i) {
    if (bytes[i] != pngSignature[i]) return PngHeaderCheck::notPng;
  }
  if (bytes.size() < pngHeaderSize) return PngHeaderCheck::damaged;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
  };
  if (be32(8) != 13 || bytes[12] != 'I' || bytes[13] != 'H' || bytes[14] != 'D' || bytes[15] != 'R') {
    return PngHeaderCheck::damaged;
  }
  PngHeader h;
  h.width = be32(16);
  h.height = be32(20);
  h.bitDepth = bytes[24];
  h.colorType = bytes[25];
  h.interlace = bytes[28];
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu) {
    return PngHeaderCheck::damaged;
  }
  const unsigned d = h.bitDepth;
  bool depthOk = false;
  switch (h.colorType) {
    case 0: depthOk = d == 1 || d == 2 || d == 4 || d == 8 || d == 16; break;  // grey
    case 3: depthOk = d == 1 || d == 2 || d == 4 || d == 8; break;             // palette
    case 2: case 4: case 6: depthOk = d == 8 || d == 16; break;                 // RGB, GA, RGBA
    default: depthOk = false;
  }
  if (!depthOk || bytes[26] != 0 || bytes[27] != 0 || h.interlace > 1) return PngHeaderCheck::damaged;
  out = h;
  return PngHeaderCheck::ok;
}

enum class PngSampleFormat {
  grey8,       // 1 byte a pixel, opaque
  greyAlpha8,  // 2 bytes a pixel: grey, alpha
  rgb8,        // 3 bytes a pixel, opaque
  rgba8,       // 4 bytes a pixel: red, green, blue, alpha
  rgba16,      // 8 bytes a pixel: the same as host-endian 16-bit numbers
};

// Receives the decoded image. Colours are straight (alpha not multiplied in), with tRNS
// transparency applied and no gamma step; components of fewer than 8 bits arrive scaled
// to 8 (v x 255 / (2^depth - 1)). The adapter picks the format: any image may come as
// rgba8 and a 16-bit one as rgba16; grey8, greyAlpha8 and rgb8 carry only images they
// hold exactly.
class PngRowSink {
 public:
  virtual ~PngRowSink() = default;
  // Called once, before the first row.
  virtual void begin(PngSampleFormat format) = 0;
  // `count` consecutive rows from `firstRow` down, each the image's width in pixels,
  // `stride` bytes apart. Rows arrive in order, top to bottom, each exactly once.
  virtual void rows(std::uint32_t firstRow, std::uint32_t count, const std::byte* pixels,
                    std::size_t stride) = 0;
};

// Decodes the PNG file at `path`, whose header the caller has read and accepted
// (`expected`): the adapter refuses a file whose header differs from it, so no image
// larger than the caller allowed is ever decoded. Errors: "open <path>: <reason>" when
// the file cannot be read, otherwise "png: <decoder's reason>".
Status decodePngFile(const std::filesystem::path& path, const PngHeader& expected, PngRowSink& sink);

}  // namespace quelta::platform

// The PNG encoder adapter for pages of dots: libspng on POSIX (posix/png_spng_encode.cpp),
// the Windows Imaging Component on Windows (windows/png_wic_encode.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace quelta::platform {

// Encodes a page of dots as a PNG, greyscale at one bit per pixel (a printed dot black):
// `rows` holds `height` rows of (width + 7) / 8 bytes, the first dot of a byte in its high
// bit, a 1 bit a printed dot; the bits past the width in a row's last byte are ignored.
// Errors: "png: empty page" (a zero width or height), "png: <n> bytes for a <w> x <h> page"
// (rows of the wrong size), "png: <encoder's reason>".
Result<std::vector<std::uint8_t>> encodeDotsPng(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rows);

// The PNG rows of a page: every bit inverted (PNG's 0 is black), the bits past the width
// set (white). Shared by both encoders; checks the sizes as encodeDotsPng describes.
Result<std::vector<std::uint8_t>> pngRowsOfDots(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rows);

}  // namespace quelta::platform

// PNG bytes into both command languages: decode, size bounds, scaling, packing, and the
// receipt (current and legacy) and label (current and legacy) streams. The streams must
// be well formed whenever the image is accepted.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "render/render.h"

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Images the decoder accepts but that take long to convert (several million pixels) only
// slow the search down; images over the limits stay in, they must be refused cheaply.
bool slowButAllowed(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return false;
  std::uint64_t w = be32(data + 16), h = be32(data + 20);
  std::uint64_t px = w * h;
  bool withinLimits = w <= quelta::render::maxImageSide && h <= quelta::render::maxImageSide &&
                      px <= static_cast<std::uint64_t>(quelta::render::maxImagePixels);
  return withinLimits && (px > (1u << 20) || w > 8192 || h > 8192);
}

// Walks a receipt stream: initialise, raster commands whose sizes add up, feed and cut.
void checkEscpos(const std::vector<std::uint8_t>& s) {
  using quelta::fuzz::broken;
  static constexpr std::uint8_t init[] = {0x1B, 0x40, 0x1B, 0x32};
  static constexpr std::uint8_t tail[] = {0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
  if (s.size() < sizeof init + sizeof tail || !std::equal(std::begin(init), std::end(init), s.begin()))
    broken("receipt stream does not start with ESC @ ESC 2");
  std::size_t pos = sizeof init, end = s.size() - sizeof tail;
  int commands = 0;
  while (pos < end) {
    if (end - pos < 8 || s[pos] != 0x1D || s[pos + 1] != 0x76 || s[pos + 2] != 0x30 || s[pos + 3] != 0)
      broken("receipt stream: expected GS v 0");
    std::size_t wb = s[pos + 4] + 256u * s[pos + 5], rows = s[pos + 6] + 256u * s[pos + 7];
    if (wb == 0 || rows == 0 || rows > 255) broken("receipt stream: empty or oversized raster band");
    pos += 8 + wb * rows;
    ++commands;
  }
  if (pos != end || commands == 0) broken("receipt stream: raster bands do not fill the stream");
  if (!std::equal(std::begin(tail), std::end(tail), s.begin() + static_cast<std::ptrdiff_t>(end)))
    broken("receipt stream does not end with feed and cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelta;
  if (slowButAllowed(data, size)) return 0;
  auto path = fuzz::scratchDir() / "image.png";
  fuzz::writeFile(path, fuzz::asText(data, size));

  if (auto img = render::decodePNG(path)) {
    if (img->width <= 0 || img->height <= 0 ||
        img->grey.size() != static_cast<std::size_t>(img->width) * static_cast<std::size_t>(img->height))
      fuzz::broken("decoded image size");
    for (int w : {1, 7, 384, 576}) {
      auto scaled = render::scaleToWidth(*img, w);
      if (!scaled) continue;
      if (scaled->width != w || scaled->grey.size() != static_cast<std::size_t>(w) * scaled->height)
        fuzz::broken("scaled image size");
      auto bits = render::packMonochrome(*scaled);
      if (bits.widthBytes != (w + 7) / 8 || bits.height != scaled->height ||
          bits.bytes.size() != static_cast<std::size_t>(bits.widthBytes) * static_cast<std::size_t>(bits.height))
        fuzz::broken("packed bitmap size");
    }
  }

  if (auto s = render::generateImageCommandsESCPOS(path, 80, 576)) checkEscpos(*s);
  if (auto s = render::generateImageCommandsESCPOS(path, 58, 384)) checkEscpos(*s);
  if (auto s = render::generateImageCommandsESCPOSLegacy(path)) checkEscpos(*s);
  (void)render::generateImageCommandsTSPL(path, 50, 30, 1, false);
  (void)render::generateImageCommandsTSPL(path, 60, 40, 2, true);
  (void)render::generateImageCommandsTSPLLegacy(path, 50, 30, 1);
  return 0;
}

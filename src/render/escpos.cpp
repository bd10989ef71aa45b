// ESC/POS receipts: the image as GS v 0 raster commands between initialise and cut.
//
// The stream's size is known once the PNG header is read, so the buffer is made once
// and the decoded rows are packed straight into their place in it.
#include <algorithm>
#include <optional>

#include "render/dither.h"
#include "render/pipeline.h"
#include "render/render.h"

namespace quelta::render {

using namespace detail;

namespace {

constexpr std::uint8_t escInit[] = {0x1B, 0x40, 0x1B, 0x32};
constexpr std::uint8_t feedAndCut[] = {0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
constexpr std::size_t rasterHeaderSize = 8;

// Where row y of the bitmap goes: after the initialise bytes, the headers of its own
// and the earlier raster commands, and the rows before it.
std::size_t rowOffset(int y, int widthBytes) {
  const std::size_t commands = static_cast<std::size_t>(y / maxHeightPerCommand) + 1;
  return sizeof escInit + commands * rasterHeaderSize +
         static_cast<std::size_t>(y) * static_cast<std::size_t>(widthBytes);
}

void putRasterHeader(std::uint8_t* at, int widthBytes, int rows) {
  at[0] = 0x1D;
  at[1] = 0x76;
  at[2] = 0x30;
  at[3] = 0x00;
  at[4] = static_cast<std::uint8_t>(widthBytes % 256);
  at[5] = static_cast<std::uint8_t>(widthBytes / 256);
  at[6] = static_cast<std::uint8_t>(rows % 256);
  at[7] = static_cast<std::uint8_t>(rows / 256);
}

// dstW 0 prints the image at its own size.
Result<std::vector<std::uint8_t>> escposStream(const std::filesystem::path& path, std::int64_t dstW,
                                               Dither dither, Pages* pages) {
  std::vector<std::uint8_t> out;
  int width = 0;
  int height = 0;
  std::optional<Packer> packer;
  std::optional<Ditherer> ditherer;
  DecodePlan plan;
  plan.dstW = dstW;
  plan.onSize = [&](int w, int h) -> Result<GreyRowSink*> {
    width = w;
    height = h;
    const int widthBytes = (w + 7) / 8;
    const int commands = h <= maxHeightPerCommand ? 1 : (h + maxHeightPerCommand - 1) / maxHeightPerCommand;
    out.resize(sizeof escInit + static_cast<std::size_t>(commands) * rasterHeaderSize +
               static_cast<std::size_t>(widthBytes) * static_cast<std::size_t>(h) + sizeof feedAndCut);
    std::uint8_t* base = out.data();
    std::copy(std::begin(escInit), std::end(escInit), base);
    if (h <= maxHeightPerCommand) {
      putRasterHeader(base + sizeof escInit, widthBytes, h);
    } else {
      for (int y = 0; y < h; y += maxHeightPerCommand) {
        const int rows = std::min(maxHeightPerCommand, h - y);
        putRasterHeader(base + rowOffset(y, widthBytes) - rasterHeaderSize, widthBytes, rows);
      }
    }
    std::copy(std::begin(feedAndCut), std::end(feedAndCut), base + out.size() - sizeof feedAndCut);
    Packer& p = packer.emplace(w, false, [base, widthBytes](int y) { return base + rowOffset(y, widthBytes); });
    if (dither == Dither::none) return &p;
    return &ditherer.emplace(w, dither, p);
  };
  if (auto ok = decodeThrough(path, plan); !ok) return fail(ok.error());
  if (pages) {
    // The rows as sent, without the raster commands between them.
    Page page{width, Bitmap{{}, (width + 7) / 8, height}};
    page.dots.bytes.reserve(static_cast<std::size_t>(page.dots.widthBytes) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
      const auto* row = out.data() + rowOffset(y, page.dots.widthBytes);
      page.dots.bytes.insert(page.dots.bytes.end(), row, row + page.dots.widthBytes);
    }
    pages->push_back(std::move(page));
  }
  return out;
}

}  // namespace

std::int64_t targetWidthDots(int widthMM, int maxWidthDots) {
  const std::int64_t mm = widthMM > 0 ? widthMM : defaultBillWidthMM;
  std::int64_t target = mm * printerDotsPerMM;
  if (maxWidthDots > 0) {
    const std::int64_t cap = maxWidthDots / 8 * 8;
    if (cap < target) target = cap;
  }
  return target;
}

MemoryNeed escposMemoryNeed(const std::filesystem::path& path, int widthMM, int maxWidthDots, bool legacy) {
  auto header = readPngHeader(path);
  if (!header) return {};
  const std::int64_t srcW = header->width, srcH = header->height;
  std::int64_t w = legacy ? 0 : targetWidthDots(widthMM, maxWidthDots);
  if (w <= 0) w = srcW;
  const std::int64_t h = w == srcW ? srcH : scaledHeight(srcW, srcH, w);
  if (!checkSize("scaled image", w, h)) return {};
  // The stream's rows and the page's copy of them.
  const std::int64_t dots = (w + 7) / 8 * h;
  return {2 * dots + decodeBytes(*header), 2 * dots};
}

Result<std::vector<std::uint8_t>> generateImageCommandsESCPOS(const std::filesystem::path& path, int widthMM,
                                                             int maxWidthDots, Dither dither, Pages* pages) {
  const std::int64_t target = targetWidthDots(widthMM, maxWidthDots);
  return escposStream(path, target > 0 ? target : 0, dither, pages);
}

Result<std::vector<std::uint8_t>> generateImageCommandsESCPOSLegacy(const std::filesystem::path& path,
                                                                   Dither dither, Pages* pages) {
  return escposStream(path, 0, dither, pages);
}

}  // namespace quelta::render

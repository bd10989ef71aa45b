// Printer command generation: a PNG receipt or label becomes one complete ESC/POS or
// TSPL byte stream.
//
// Every generator decodes its PNG, scales it to the width the printer needs (Lanczos-3),
// and reduces it to one bit per dot by one rule: a pixel is dark, and printed, when the
// BT.601 grey level of its alpha-premultiplied colour is below 128 (so a transparent
// pixel prints black). The streams are built in memory and returned whole; on failure
// no bytes are returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quelta::render {

// Dots per millimetre on every printer (203 dpi class).
inline constexpr int printerDotsPerMM = 8;

// ESC/POS.
inline constexpr int maxHeightPerCommand = 255;  // rows in one GS v 0 raster command
inline constexpr int defaultBillWidthMM = 80;    // paper width when the caller gives none

// TSPL.
inline constexpr int defaultLabelWidthMM = 50;
inline constexpr int defaultLabelHeightMM = 30;
inline constexpr int tsplLeftDeadZoneDots = 16;  // legacy artwork: left offset, and how much narrower
inline constexpr int tsplTopDeadZoneDots = 8;    // legacy artwork: top offset
inline constexpr int tsplPrintDirection = 1;
inline constexpr int tsplPrintDirectionReversed = 0;

// Bounds on every image handled here (a decoded PNG, a scaled image, a label page),
// checked from the PNG header and the requested sizes before anything is allocated.
inline constexpr int maxImageSide = 32768;
inline constexpr std::int64_t maxImagePixels = 40'000'000;

// The file holds no PNG: "image: unknown format".
extern const Error errUnknownFormat;
// An image or page over the bounds; returned wrapped with its size.
extern const Error errImageTooLarge;

// An image reduced to what printing depends on: per pixel the grey level of its
// alpha-premultiplied colour, 0..65535 (white opaque is 65535). Transparency is folded
// in by the premultiplication, which is why no alpha is kept. Row-major, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> grey;

  std::uint16_t at(int x, int y) const {
    return grey[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// One bit per pixel: widthBytes = (width + 7) / 8 bytes a row, rows top down with no
// gap, the most significant bit the leftmost pixel, padding bits at a row's end 0.
struct Bitmap {
  std::vector<std::uint8_t> bytes;
  int widthBytes = 0;
  int height = 0;
};

// Reads a PNG file of any colour type and bit depth. Errors: the file system's error
// when it cannot be opened, errUnknownFormat when it is no PNG, "png: ..." when it is
// damaged, errImageTooLarge (wrapped) over the bounds.
Result<Image> decodePNG(const std::filesystem::path& path);

// Scales to `width` dots (above 0), the height following the aspect ratio: srcH divided
// by srcW / width, plus 0.7, cut to an integer. An empty image, or one already of that
// size, comes back unchanged. Fails only when the result would be over the bounds.
Result<Image> scaleToWidth(const Image& image, int width);

// One page of a job as its dots were sent: `width` dots across, rows of
// dots.widthBytes bytes, a 1 bit a printed dot (also for TSPL, whose stream carries the
// inverse), the bits past the width 0.
struct Page {
  int width = 0;
  Bitmap dots;
};
// Where a generator puts copies of the pages it sends, in the order sent, when given.
using Pages = std::vector<Page>;

// How grey becomes dots. The threshold (none) is the printing rule above; the other modes
// dither, for logos and pictures, where the threshold turns every grey flat black or white.
enum class Dither {
  none,            // the threshold: dark below half grey
  floydSteinberg,  // error diffusion, 7/16 3/16 5/16 1/16, rows in alternating directions
  atkinson,        // error diffusion of 6/8 of the error to six neighbours, left to right
  ordered,         // an 8 x 8 Bayer matrix of thresholds
};

// "none", "floyd-steinberg", "atkinson", "ordered".
std::string_view ditherName(Dither mode);
// The mode of a name as ditherName gives it; nothing for any other text.
std::optional<Dither> ditherByName(std::string_view name);


// The printing rule: a bit is 1 where the grey level (0..255) is below 128; with a
// dithering mode, where that mode puts a dot.
Bitmap packMonochrome(const Image& image, Dither dither = Dither::none);

// The ESC/POS target width: min(widthMM x 8, maxWidthDots rounded down to a multiple of
// 8); widthMM of 0 or below counts as 80 mm, maxWidthDots of 0 or below sets no cap.
std::int64_t targetWidthDots(int widthMM, int maxWidthDots);

// ESC @, ESC 2, the image as GS v 0 raster commands of at most 255 rows each,
// four LF, GS V 0. The image is scaled to targetWidthDots(widthMM, maxWidthDots) when
// that is above 0. Every generator below adds the pages it sends to `pages` when given
// one (on failure it adds nothing).
Result<std::vector<std::uint8_t>> generateImageCommandsESCPOS(const std::filesystem::path& path,
                                                             int widthMM, int maxWidthDots,
                                                             Dither dither = Dither::none,
                                                             Pages* pages = nullptr);
// The same stream with the image at its own pixel size.
Result<std::vector<std::uint8_t>> generateImageCommandsESCPOSLegacy(const std::filesystem::path& path,
                                                                   Dither dither = Dither::none,
                                                                   Pages* pages = nullptr);

// TSPL. Label sizes of 0 or below become 50 mm wide and 30 mm high.
//
// A page of labelDotsW x labelDotsH dots, white, with the artwork scaled to the full
// width (only when its width differs) at the top-left corner, cut off at the bottom.
Result<Image> renderMigratedLabelPage(const std::filesystem::path& path, int labelDotsW, int labelDotsH);
// A page of labelDotsW x labelDotsH dots, white, with the artwork scaled to 16 dots less
// than the width and placed 16 dots from the left and 8 from the top, clipped to it.
Result<Image> renderLegacyLabelPage(const std::filesystem::path& path, int labelDotsW, int labelDotsH);
// packMonochrome with every bit inverted: a 0 bit prints, padding bits are 1.
Bitmap encodeTSPLBitmap(const Image& page, Dither dither = Dither::none);

// SIZE, GAP, DIRECTION (0 when reversed), REFERENCE, CLS, BITMAP with the migrated page,
// PRINT copies.
Result<std::vector<std::uint8_t>> generateImageCommandsTSPL(const std::filesystem::path& path,
                                                           int labelWidthMM, int labelHeightMM,
                                                           int copies, bool reverse,
                                                           Dither dither = Dither::none,
                                                           Pages* pages = nullptr);
// The header once, then CLS, BITMAP, PRINT per label; every page is rendered before any
// output, and the first failing file decides the error.
Result<std::vector<std::uint8_t>> generateImageCommandsTSPLMulti(
    const std::vector<std::filesystem::path>& paths, int labelWidthMM, int labelHeightMM, int copies,
    bool reverse, Dither dither = Dither::none, Pages* pages = nullptr);
// SIZE, CLS, BITMAP, PRINT: the legacy artwork on a page only as tall as the artwork
// plus 8 dots.
Result<std::vector<std::uint8_t>> generateImageCommandsTSPLLegacy(const std::filesystem::path& path,
                                                                 int labelWidthMM, int labelHeightMM,
                                                                 int copies, Dither dither = Dither::none,
                                                                 Pages* pages = nullptr);
// SIZE and GAP once, then CLS, BITMAP, PRINT per label with full-height legacy pages.
Result<std::vector<std::uint8_t>> generateImageCommandsTSPLLegacyMulti(
    const std::vector<std::filesystem::path>& paths, int labelWidthMM, int labelHeightMM, int copies,
    Dither dither = Dither::none, Pages* pages = nullptr);

// What converting one image holds in memory at once, estimated from its PNG header before
// anything is decoded: `peak` while it is converted, and `kept`, the part of it that stays
// with the job afterwards (the stream made and the copy of its page). An image whose header
// cannot be read needs nothing: its conversion fails before it allocates.
struct MemoryNeed {
  std::int64_t peak = 0;
  std::int64_t kept = 0;
};
// For generateImageCommandsESCPOS (`legacy`: ...Legacy, at the image's own size).
MemoryNeed escposMemoryNeed(const std::filesystem::path& path, int widthMM, int maxWidthDots, bool legacy);
// For one label of generateImageCommandsTSPL... (`legacy`: the legacy page; `fullHeight`:
// the legacy page of the multi-label stream, as tall as the label).
MemoryNeed tsplMemoryNeed(const std::filesystem::path& path, int labelWidthMM, int labelHeightMM, bool legacy,
                          bool fullHeight);

}  // namespace quelta::render

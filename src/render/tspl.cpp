// TSPL labels: the label geometry, then per label a page image cleared, drawn as one
// BITMAP and printed.
#include <iterator>
#include <optional>
#include <string>

#include "render/pipeline.h"
#include "render/render.h"

namespace quelta::render {

using namespace detail;

namespace {

// The millimetres go into the SIZE command, the dots into the page and its bounds check. The dots
// are 64-bit so that a huge label size reaches checkSize as its true value instead of overflowing
// int.
struct LabelSize {
  int widthMM;
  int heightMM;
  std::int64_t dotsW;
  std::int64_t dotsH;
};

// Each side falls back on its own: 0 x 40 mm becomes 50 x 40 mm, which is 400 x 320 dots.
LabelSize labelSize(int widthMM, int heightMM) {
  LabelSize s{widthMM > 0 ? widthMM : defaultLabelWidthMM, heightMM > 0 ? heightMM : defaultLabelHeightMM, 0, 0};
  s.dotsW = std::int64_t{s.widthMM} * printerDotsPerMM;
  s.dotsH = std::int64_t{s.heightMM} * printerDotsPerMM;
  return s;
}

// A white page, after the bounds check.
Result<Image> whitePage(std::int64_t width, std::int64_t height) {
  // This has to come before the casts to int and the allocation below, which rely on both sides
  // being within the bounds.
  if (auto ok = checkSize("label page", width, height); !ok) return fail(ok.error());
  Image page;
  page.width = static_cast<int>(width);
  page.height = static_cast<int>(height);
  // 0xFFFF is opaque white, so whatever the artwork leaves uncovered prints no dot.
  page.grey.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xFFFF);
  return page;
}

// Draws the artwork of `path`, scaled to `artW` (kept when already that wide), onto the
// page at (left, top). `makePage(artHeight)` makes the page once the artwork's height is
// known.
template <class MakePage>
Result<Image> drawArtwork(const std::filesystem::path& path, std::int64_t artW, int left, int top,
                          MakePage makePage) {
  // Both stay empty until the decoder reports the artwork's size. They live in this frame, not in
  // the callback, because the callback returns a raw pointer to the writer that is used after it
  // has returned; the page is declared first so that it outlives the writer drawing on it.
  std::optional<Image> page;
  std::optional<PageWriter> writer;
  DecodePlan plan;
  plan.dstW = artW;
  // Unscaled artwork reaches the 8-bit page with its own colours.
  plan.unscaledMode = GreyMode::page8;
  // Receives the artwork's size after scaling, makes the page for it and returns the sink for the
  // rows. A page that cannot be made fails the decoding with the same error.
  plan.onSize = [&](int w, int h) -> Result<GreyRowSink*> {
    auto made = makePage(h);
    if (!made) return fail(made.error());
    page.emplace(std::move(*made));
    return &writer.emplace(*page, w, left, top);
  };
  if (auto ok = decodeThrough(path, plan); !ok) return fail(ok.error());
  // Relies on a successful decode having called onSize; otherwise the page would still be empty
  // here.
  return std::move(*page);
}

// A 400-dot label leaves 384 dots for the artwork. At 16 dots or fewer the subtraction would leave
// nothing, so the full width is kept: 16 stays 16.
std::int64_t legacyContentWidth(std::int64_t labelDotsW) {
  return labelDotsW - tsplLeftDeadZoneDots > 0 ? labelDotsW - tsplLeftDeadZoneDots : labelDotsW;
}

// Appends the characters alone, with no terminator; each command brings its own line end.
void put(std::vector<std::uint8_t>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

void putSize(std::vector<std::uint8_t>& out, const LabelSize& s) {
  put(out, cat("SIZE ", s.widthMM, " mm, ", s.heightMM, " mm\r\n"));
}
void putGap(std::vector<std::uint8_t>& out) { put(out, "GAP 2 mm, 0 mm\r\n"); }
void putDirectionAndReference(std::vector<std::uint8_t>& out, bool reverse) {
  put(out, cat("DIRECTION ", reverse ? tsplPrintDirectionReversed : tsplPrintDirection, "\r\n"));
  put(out, "REFERENCE 0, 0\r\n");
}

// CLS, BITMAP with the page's data, PRINT; a copy of the dots to `pages` when given.
void putPage(std::vector<std::uint8_t>& out, const Image& page, int copies, Dither dither, Pages* pages) {
  // Encoded once and used twice: `bm` goes to the stream as it is, and only the copy for `pages`
  // is inverted.
  Bitmap bm = encodeTSPLBitmap(page, dither);
  if (pages) {
    // The printing sense again: 1 for a printed dot, the padding 0.
    Page sent{page.width, bm};
    // Flipping whole bytes clears the padding too: a white row 10 dots wide is FF FF in the stream
    // and 00 00 in the copy.
    for (auto& byte : sent.dots.bytes) byte = static_cast<std::uint8_t>(~byte);
    pages->push_back(std::move(sent));
  }
  put(out, "CLS\r\n");
  // The width is given in bytes and the height in rows: a 400 x 240 page reads "BITMAP
  // 0,0,50,240,0," and exactly 12000 data bytes must follow, with nothing in between.
  put(out, cat("BITMAP 0,0,", bm.widthBytes, ",", bm.height, ",0,"));
  out.insert(out.end(), bm.bytes.begin(), bm.bytes.end());
  put(out, cat("\r\nPRINT ", copies, "\r\n"));
}

}  // namespace

// Repeats the page geometry of the generators without decoding, so a change to how a page is sized
// there has to be made here as well.
MemoryNeed tsplMemoryNeed(const std::filesystem::path& path, int labelWidthMM, int labelHeightMM, bool legacy,
                          bool fullHeight) {
  auto header = readPngHeader(path);
  if (!header) return {};
  const LabelSize size = labelSize(labelWidthMM, labelHeightMM);
  std::int64_t h = size.dotsH;
  // Only the single legacy label takes its height from the artwork: a 384 x 200 image on a 50 mm
  // label is already at the content width, so the page has 200 + 8 = 208 rows.
  if (legacy && !fullHeight) {
    const std::int64_t artW = legacyContentWidth(size.dotsW);
    h = (artW == header->width ? header->height : scaledHeight(header->width, header->height, artW)) +
        tsplTopDeadZoneDots;
  }
  // whitePage refuses a page of this size before allocating it, so there is no page to count.
  if (!checkSize("label page", size.dotsW, h)) return {};
  // The page drawn in grey, its BITMAP in the stream and the page's copy of it.
  const std::int64_t grey = size.dotsW * h * 2;
  // For a 400 x 240 page the grey takes 192000 bytes and the dots 12000. The dots count twice, for
  // the stream and the page copy, so 24000 bytes are kept and the peak adds the grey and the
  // decoder's share.
  const std::int64_t dots = (size.dotsW + 7) / 8 * h;
  return {grey + 2 * dots + decodeBytes(*header), 2 * dots};
}

Result<Image> renderMigratedLabelPage(const std::filesystem::path& path, int labelDotsW, int labelDotsH) {
  // Checked here as well as in whitePage, so that an impossible label size fails before the file
  // is read.
  if (auto ok = checkSize("label page", labelDotsW, labelDotsH); !ok) return fail(ok.error());
  // The artwork's height is ignored because the page always has the label's full height.
  return drawArtwork(path, labelDotsW, 0, 0, [&](int) { return whitePage(labelDotsW, labelDotsH); });
}

Result<Image> renderLegacyLabelPage(const std::filesystem::path& path, int labelDotsW, int labelDotsH) {
  if (auto ok = checkSize("label page", labelDotsW, labelDotsH); !ok) return fail(ok.error());
  // On a 400-dot label the artwork is 384 wide and starts at 16, so it ends exactly at the right
  // edge.
  return drawArtwork(path, legacyContentWidth(labelDotsW), tsplLeftDeadZoneDots, tsplTopDeadZoneDots,
                     [&](int) { return whitePage(labelDotsW, labelDotsH); });
}

Result<std::vector<std::uint8_t>> generateImageCommandsTSPL(const std::filesystem::path& path, int labelWidthMM,
                                                           int labelHeightMM, int copies, bool reverse,
                                                           Dither dither, Pages* pages) {
  return generateImageCommandsTSPLMulti({path}, labelWidthMM, labelHeightMM, copies, reverse, dither, pages);
}

Result<std::vector<std::uint8_t>> generateImageCommandsTSPLMulti(const std::vector<std::filesystem::path>& paths,
                                                                int labelWidthMM, int labelHeightMM, int copies,
                                                                bool reverse, Dither dither, Pages* pages) {
  const LabelSize size = labelSize(labelWidthMM, labelHeightMM);
  if (auto ok = checkSize("label page", size.dotsW, size.dotsH); !ok) return fail(ok.error());
  // Every grey page is held until all files are rendered, so memory grows with the number of
  // labels. In return, neither the stream nor `pages` is touched before the last file has
  // succeeded.
  std::vector<Image> rendered;
  rendered.reserve(paths.size());
  for (const auto& path : paths) {
    // The casts lose nothing, since the check above bounded both sides.
    auto page = renderMigratedLabelPage(path, static_cast<int>(size.dotsW), static_cast<int>(size.dotsH));
    if (!page) return fail(page.error());
    rendered.push_back(std::move(*page));
  }
  std::vector<std::uint8_t> out;
  putSize(out, size);
  putGap(out);
  putDirectionAndReference(out, reverse);
  for (const Image& page : rendered) putPage(out, page, copies, dither, pages);
  return out;
}

Result<std::vector<std::uint8_t>> generateImageCommandsTSPLLegacy(const std::filesystem::path& path,
                                                                 int labelWidthMM, int labelHeightMM,
                                                                 int copies, Dither dither, Pages* pages) {
  const LabelSize size = labelSize(labelWidthMM, labelHeightMM);
  // The height is not known before the artwork is decoded, so 1 stands in for it and only the
  // width is tested; whitePage checks the real height later.
  if (auto ok = checkSize("label page", size.dotsW, 1); !ok) return fail(ok.error());
  // The page is only as tall as the artwork plus the top margin.
  auto page = drawArtwork(path, legacyContentWidth(size.dotsW), tsplLeftDeadZoneDots, tsplTopDeadZoneDots,
                          [&](int artH) { return whitePage(size.dotsW, std::int64_t{artH} + tsplTopDeadZoneDots); });
  if (!page) return fail(page.error());
  std::vector<std::uint8_t> out;
  // SIZE still names the label's height, whatever the height of the page drawn below.
  putSize(out, size);
  putPage(out, *page, copies, dither, pages);
  return out;
}

Result<std::vector<std::uint8_t>> generateImageCommandsTSPLLegacyMulti(
    const std::vector<std::filesystem::path>& paths, int labelWidthMM, int labelHeightMM, int copies,
    Dither dither, Pages* pages) {
  const LabelSize size = labelSize(labelWidthMM, labelHeightMM);
  if (auto ok = checkSize("label page", size.dotsW, size.dotsH); !ok) return fail(ok.error());
  std::vector<std::uint8_t> out;
  putSize(out, size);
  putGap(out);
  Pages sent;  // handed over only when every page is there
  for (const auto& path : paths) {
    auto page = renderLegacyLabelPage(path, static_cast<int>(size.dotsW), static_cast<int>(size.dotsH));
    if (!page) return fail(page.error());
    // Each page is encoded as soon as it is rendered, so only one grey page exists at a time. A
    // later failure drops `out` and `sent` together.
    putPage(out, *page, copies, dither, pages ? &sent : nullptr);
  }
  if (pages) std::move(sent.begin(), sent.end(), std::back_inserter(*pages));
  return out;
}

}  // namespace quelta::render

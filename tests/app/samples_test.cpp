/*
 * Fetches the sample pages through the route table and checks that they can serve to calibrate a
 * printer. Each page is written to a file, its PNG header is parsed, and GreySink decodes it into
 * a Grey whose edges and grey levels are then examined. The same file goes through the label or
 * receipt generator, and the resulting bytes must show that the page was not scaled. Sizes other
 * than the offered ones must be refused with a JSON error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "platform/png_decoder.h"
#include "render/render.h"
#include "temp_dir.h"

namespace quelta::app {
namespace {

// GET <path>?<query> through the route table.
http::Response get(const std::string& path, const std::string& rawQuery) {
  // Built on the first call and reused by all later ones in this process.
  static const http::Router router = buildRouter();
  const http::Handler* h = router.find("GET", path);
  http::Response res;
  if (!h) {
    // Marks the test as failed but still returns a default response, so the caller's own checks go
    // on.
    ADD_FAILURE() << "no route GET " << path;
    return res;
  }
  http::Request req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = rawQuery;
  (*h)(req, res);
  return res;
}

// A decoded picture as grey levels 0..255, one byte a pixel.
struct Grey {
  // The pixels lie row by row without padding, width * height of them. at() does not check its
  // arguments, so callers keep x and y inside the picture.
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
  int at(int x, int y) const { return px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// Writes straight into the Grey it refers to, so width, height and the size of px must be set
// before decoding starts, and the Grey must outlive the sink. The format from begin decides how
// many bytes rows steps over for each pixel; alpha is ignored and colours are averaged.
class GreySink : public platform::PngRowSink {
 public:
  explicit GreySink(Grey& g) : g_(g) {}
  void begin(platform::PngSampleFormat format) override { format_ = format; }
  void rows(std::uint32_t firstRow, std::uint32_t count, const std::byte* pixels, std::size_t stride) override {
    for (std::uint32_t r = 0; r < count; ++r) {
      // Rows are stride bytes apart, which need not be the width times the size of a pixel.
      const auto* row = reinterpret_cast<const std::uint8_t*>(pixels + r * stride);
      for (int x = 0; x < g_.width; ++x) {
        auto i = static_cast<size_t>(x);
        int v = 0;
        switch (format_) {
          case platform::PngSampleFormat::grey8: v = row[i]; break;
          case platform::PngSampleFormat::greyAlpha8: v = row[2 * i]; break;
          case platform::PngSampleFormat::rgb8: v = (row[3 * i] + row[3 * i + 1] + row[3 * i + 2]) / 3; break;
          case platform::PngSampleFormat::rgba8: v = (row[4 * i] + row[4 * i + 1] + row[4 * i + 2]) / 3; break;
          case platform::PngSampleFormat::rgba16: {
            std::uint16_t c[3];
            // Copied out because the row is a plain byte pointer, which may not simply be read as
            // 16-bit values.
            std::memcpy(c, row + 8 * i, sizeof c);
            // Dividing by 257 maps 0..65535 onto 0..255: white is 65535 / 257 = 255.
            v = (c[0] + c[1] + c[2]) / 3 / 257;
            break;
          }
        }
        // firstRow is the block's place in the picture and r the row within the block. With
        // firstRow 16, r 2, a width of 576 and x 5, the index is 18 * 576 + 5 = 10373.
        g_.px[(firstRow + r) * static_cast<size_t>(g_.width) + i] = static_cast<std::uint8_t>(v);
      }
    }
  }

 private:
  Grey& g_;
  platform::PngSampleFormat format_ = platform::PngSampleFormat::rgba8;
};

// Splits the range in the middle: 127 is dark, 128 is not.
bool dark(int grey) { return grey < 128; }

// One request and the page it must give, with sizes in dots. Labels have 8 dots to the millimetre,
// so 50 mm is 400 dots; receipts are narrower than their paper, 576 dots on 80 mm. maxDots is used
// for receipts only and is 0 for labels.
struct Variant {
  const char* path;
  const char* query;
  int width, height;  // height 0: a receipt, as tall as its content
  int paperMM, maxDots;
};

// Each test page is the paper's own size in dots, grey (not yet dots), with black on its
// first and last dot columns, and labels with a border one dot in; and it prints as it
// is: the generators leave it unscaled.
TEST(Samples, EachPaperHasItsCalibrationPage) {
  // A request without a query must give the same size as the one that names the default, 576 dots
  // or 50x30.
  const Variant cases[] = {
      {"/samples/receipt.png", "", 576, 0, 80, 576},
      {"/samples/receipt.png", "width=576", 576, 0, 80, 576},
      {"/samples/receipt.png", "width=384", 384, 0, 58, 384},
      {"/samples/label.png", "", 400, 240, 50, 0},
      {"/samples/label.png", "size=50x30", 400, 240, 50, 0},
      {"/samples/label.png", "size=60x40", 480, 320, 60, 0},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.query);
    http::Response res = get(c.path, c.query);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "image/png");
    EXPECT_EQ(res.header("Cache-Control"), "no-cache, no-store, must-revalidate");

    auto file = dir.path() / "sample.png";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the decoder opens it.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(res.body.data(), static_cast<std::streamsize>(res.body.size()));
    platform::PngHeader header;
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(res.body.data()), res.body.size());
    ASSERT_EQ(platform::parsePngHeader(bytes, header), platform::PngHeaderCheck::ok);
    EXPECT_EQ(header.colorType, 0) << "greyscale without alpha";
    EXPECT_EQ(header.bitDepth, 8);
    EXPECT_EQ(static_cast<int>(header.width), c.width);
    if (c.height > 0) EXPECT_EQ(static_cast<int>(header.height), c.height);
    else EXPECT_GT(header.height, 300u);

    Grey g{static_cast<int>(header.width), static_cast<int>(header.height), {}};
    g.px.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.height));
    GreySink sink(g);
    ASSERT_TRUE(platform::decodePngFile(file, header, sink));

    int firstColumn = 0, lastColumn = 0;
    for (int y = 0; y < g.height; ++y) {
      // Each dark pixel adds one. The edge columns need only ten of them and not a solid line, so
      // marks along the edge are enough.
      firstColumn += dark(g.at(0, y));
      lastColumn += dark(g.at(g.width - 1, y));
    }
    EXPECT_GE(firstColumn, 10);
    EXPECT_GE(lastColumn, 10);
    // Real grey levels for the ramp, not only black and white.
    std::set<int> levels(g.px.begin(), g.px.end());
    EXPECT_GE(levels.size(), 64u);

    if (c.height > 0) {
      // For the 400x240 label the border is rows 1 and 238 and columns 1 and 398. Only the top and
      // bottom rows must be free of black, since the outermost columns carry the marks counted
      // above. The corners of the edge columns are left out of the border count.
      int w = g.width, h = g.height, outsideDark = 0, borderLight = 0;
      for (int x = 0; x < w; ++x) {
        outsideDark += dark(g.at(x, 0)) + dark(g.at(x, h - 1));
        if (x >= 1 && x <= w - 2) borderLight += !dark(g.at(x, 1)) + !dark(g.at(x, h - 2));
      }
      for (int y = 1; y <= h - 2; ++y) borderLight += !dark(g.at(1, y)) + !dark(g.at(w - 2, y));
      EXPECT_EQ(outsideDark, 0) << "the top and bottom edge rows stay white";
      EXPECT_EQ(borderLight, 0) << "the border runs one dot inside the edge";

      // The label printer gets the page dot for dot.
      auto stream = render::generateImageCommandsTSPL(file, c.paperMM, c.height / 8, 1, false);
      ASSERT_TRUE(stream);
      auto page = render::decodePNG(file);
      ASSERT_TRUE(page);
      render::Bitmap bits = render::encodeTSPLBitmap(*page);
      // The third number of BITMAP is the width in bytes. At 8 dots to the millimetre and 8 dots
      // to the byte it equals the paper's millimetres: 400 / 8 = 50.
      std::string head = "SIZE " + std::to_string(c.paperMM) + " mm, " + std::to_string(c.height / 8) +
                         " mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0, 0\r\nCLS\r\nBITMAP 0,0," +
                         std::to_string(c.paperMM) + "," + std::to_string(c.height) + ",0,";
      std::vector<std::uint8_t> want(head.begin(), head.end());
      want.insert(want.end(), bits.bytes.begin(), bits.bytes.end());
      for (char ch : std::string("\r\nPRINT 1\r\n")) want.push_back(static_cast<std::uint8_t>(ch));
      // Compared inside EXPECT_TRUE so that a difference does not print thousands of bytes.
      EXPECT_TRUE(*stream == want);
    } else {
      // The receipt printer gets the page as it is: the scaled generator for this paper
      // sends what the one that never scales sends.
      auto scaled = render::generateImageCommandsESCPOS(file, c.paperMM, c.maxDots);
      auto asIs = render::generateImageCommandsESCPOSLegacy(file);
      ASSERT_TRUE(scaled);
      ASSERT_TRUE(asIs);
      EXPECT_TRUE(*scaled == *asIs);
      // An ASSERT, because the next check reads byte 8 and must not run on a shorter stream.
      ASSERT_GT(scaled->size(), 10u);
      // The width in bytes, 72 for 576 dots and 48 for 384, so it fits in this one byte.
      EXPECT_EQ((*scaled)[8], c.width / 8);  // xL of the first raster command
    }
  }
}

// The value must match an offered size character for character: a leading zero, a unit, a capital
// X or an encoded space is enough for a refusal. An empty value is refused too, although leaving
// the parameter out gives the default page.
TEST(Samples, OtherSizesAreRefused) {
  const struct {
    const char *path, *query;
  } cases[] = {
      {"/samples/receipt.png", "width="},      {"/samples/receipt.png", "width=580"},
      {"/samples/receipt.png", "width=0576"},  {"/samples/receipt.png", "width=384px"},
      {"/samples/receipt.png", "width=-384"},  {"/samples/label.png", "size="},
      {"/samples/label.png", "size=50X30"},    {"/samples/label.png", "size=40x30"},
      {"/samples/label.png", "size=50x30mm"},  {"/samples/label.png", "size=60%20x40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + c.query);
    http::Response res = get(c.path, c.query);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    Json body = Json::parse(res.body);
    EXPECT_EQ(body["success"], false);
    // The wording of the error is left open; it only has to be a text that is not empty.
    EXPECT_TRUE(body["error"].is_string() && !body["error"].get<std::string>().empty());
  }
}

}  // namespace
}  // namespace quelta::app

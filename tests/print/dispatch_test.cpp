// The rendering dispatch: which generator a job reaches, with which sizes, and that the
// downloaded files are gone whatever happened.
#include <gtest/gtest.h>

#include <mutex>

#include "base/text.h"
#include "print_fakes.h"
#include "fixture_server.h"
#include "print/print.h"

namespace quelta::print {
namespace {

using namespace quelta::testing;

class Dispatch : public ::testing::Test {
 protected:
  // Runs after each test, failed ones included, so every case here also checks that its downloads
  // were removed from the folder.
  void TearDown() override {
    EXPECT_TRUE(dir.files().empty()) << "a temporary file was left: " << formatList(dir.files());
  }

  static resolvedJob job(std::string mode, std::string paper = "", bool reverse = false) {
    resolvedJob j;
    j.PrinterName = "P";
    j.Mode = std::move(mode);
    j.PaperSize = std::move(paper);
    j.Reverse = reverse;
    return j;
  }

  TempDir dir;
  FixtureServer images;
  std::unique_ptr<net::HttpClient> client = newDownloadClient();

 private:
  // The first hook takes a duration and returns at once, so a pause made through it costs the
  // tests no time. The second puts downloads in this test's own folder. Declared last, the
  // override is destroyed first, while the folder its lambda refers to still exists.
  seams::Override<DownloadHooks> hooks_{
      seams::downloadHooks,
      DownloadHooks{[](std::chrono::milliseconds) {},
                    [this]() -> Result<std::filesystem::path> { return dir.path(); }}};
};

// A row of 16 dots takes two bytes, so the two black rows are the four 0xFF bytes.
Bytes legacyReceipt16x2() {
  return {0x1B, 0x40, 0x1B, 0x32, 0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00, 0xFF, 0xFF,
          0xFF, 0xFF, 0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
}

TEST_F(Dispatch, LegacyReceiptPrintsAtTheImagesOwnSize) {
  // The state is compared with its case: "Migrated" is not "migrated" and gets the legacy receipt.
  // Neither the K58 paper nor the reverse flag changes the bytes.
  for (const char* state : {"", "legacy", "Migrated"}) {
    PrintRequest req;
    req.BillMigrationState = state;
    req.BillWidthMM = 58;
    auto out = renderImageToCommands(*client, images.url("black_16x2.png"), job("bill", "K58", true), req);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, legacyReceipt16x2()) << quote(state);
  }
}

TEST_F(Dispatch, MigratedReceiptIsScaledToThePrintableWidth) {
  struct Case {
    const char* paper;
    std::int32_t widthMM;
    std::uint8_t widthBytes;
    std::uint8_t rows;
  };
  // A 16 x 2 image: 384 dots give 48 rows, 576 dots 72 rows, 384 dots (48 mm) again 48.
  for (const auto& c : {Case{"K58", 58, 48, 48}, Case{"K80", 80, 72, 72}, Case{"", 80, 72, 72},
                        Case{"K76", 76, 72, 72}, Case{"K80", 48, 48, 48}, Case{"K58", 80, 48, 48}}) {
    // Rows follow from the scale: 576 dots across are 36 times the image's 16, so its 2 rows
    // become 72. A bill width of 48 mm narrows K80 paper to 48 bytes a row, but 80 mm does not
    // widen K58 beyond its 48.
    PrintRequest req;
    req.BillMigrationState = "migrated";
    req.BillWidthMM = c.widthMM;
    auto out = renderImageToCommands(*client, images.url("black_16x2.png"), job("bill", c.paper), req);
    ASSERT_TRUE(out) << out.error().text();
    // Needed before the copy below, which reads bytes 4 to 11.
    ASSERT_GE(out->size(), 12u);
    EXPECT_EQ(Bytes(out->begin() + 4, out->begin() + 12),
              (Bytes{0x1D, 0x76, 0x30, 0x00, c.widthBytes, 0x00, c.rows, 0x00}))
        << c.paper << " " << c.widthMM;
    // For K58 this is 4 + 8 + 48 * 48 + 7 = 2323 bytes, so the dots are complete and nothing
    // follows the ending.
    EXPECT_EQ(out->size(), 4u + 8u + size_t(c.widthBytes) * c.rows + 7u);
  }
}

TEST_F(Dispatch, LabelsGoToTheGeneratorOfTheirState) {
  PrintRequest req;
  req.LabelWidthMM = 50;
  req.LabelHeightMM = 30;
  req.LabelMigrationState = "migrated";
  // Reversed here, and the head says DIRECTION 0; the migrated batch further down is not reversed
  // and says DIRECTION 1.
  auto reversed = renderImageToCommands(*client, images.url("black_16x2.png"), job("label", "", true), req);
  ASSERT_TRUE(reversed) << reversed.error().text();
  const std::string migratedHead = "SIZE 50 mm, 30 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 0\r\nREFERENCE 0, 0\r\nCLS\r\n"
                                   "BITMAP 0,0,50,240,0,";
  EXPECT_EQ(std::string(reversed->begin(), reversed->begin() + migratedHead.size()), migratedHead);
  // 50 mm at 8 dots a millimetre is 400 dots, or 50 bytes a row, and 30 mm is 240 rows: 12000
  // bytes of dots.
  EXPECT_EQ(reversed->size(), migratedHead.size() + 12000 + std::string("\r\nPRINT 1\r\n").size());

  req.LabelMigrationState = "";
  auto legacy = renderImageToCommands(*client, images.url("black_16x2.png"), job("label", "", true), req);
  ASSERT_TRUE(legacy) << legacy.error().text();
  // With the same request, reverse flag included, the legacy head has no GAP, DIRECTION or
  // REFERENCE line.
  const std::string legacyHead = "SIZE 50 mm, 30 mm\r\nCLS\r\nBITMAP 0,0,50,";
  EXPECT_EQ(std::string(legacy->begin(), legacy->begin() + legacyHead.size()), legacyHead);
}

TEST_F(Dispatch, TheSlotsDitheringReachesEveryGenerator) {
  // Grey 127 next to grey 128: the threshold prints all of the first and none of the second,
  // the Bayer pattern about half of each, whatever the sizing and however many labels.
  struct Case {
    const char* mode;
    const char* state;
    int images;
  };
  for (const Case& c : {Case{"bill", "", 1}, Case{"bill", "migrated", 1}, Case{"label", "", 1},
                        Case{"label", "migrated", 1}, Case{"label", "", 2}, Case{"label", "migrated", 2}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.state + " " + std::to_string(c.images));
    PrintRequest req;
    // One state fills both fields, so the same loop serves bills and labels; the mode decides
    // which of them counts.
    req.BillMigrationState = req.LabelMigrationState = c.state;
    req.LabelWidthMM = 50;
    req.LabelHeightMM = 30;
    std::vector<render::Pages> pages(2);
    std::vector<Bytes> streams;
    for (render::Dither d : {render::Dither::none, render::Dither::ordered}) {
      resolvedJob j = job(c.mode, "K80");
      j.Dither = d;
      // The number of streams so far picks the page list: 0 on the pass without dithering, 1 on
      // the ordered pass. A single image and a batch take different entry points, and both have to
      // carry the setting through.
      auto out = c.images == 1
                     ? renderImageToCommands(*client, images.url("threshold_48x1.png"), j, req, &pages[streams.size()])
                     : renderLabelBatchToCommands(*client, {images.url("threshold_48x1.png"), images.url("threshold_48x1.png")},
                                                  j, req, &pages[streams.size()]);
      ASSERT_TRUE(out) << out.error().text();
      streams.push_back(std::move(*out));
    }
    EXPECT_NE(streams[0], streams[1]);
    // One page is kept for each image, two for the batch. Asserted, since the last check reads the
    // first page of both lists.
    ASSERT_EQ(pages[0].size(), static_cast<std::size_t>(c.images));
    ASSERT_EQ(pages[1].size(), static_cast<std::size_t>(c.images));
    EXPECT_NE(pages[0][0].dots.bytes, pages[1][0].dots.bytes);
  }
}

// The mode is looked at only after the download: the server has seen one request although the job
// is refused, and the file still has to be removed.
TEST_F(Dispatch, UnknownModeStillDownloadsAndCleansUp) {
  auto out = renderImageToCommands(*client, images.url("black_16x2.png"), job("receipt"), PrintRequest{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "invalid mode \"receipt\"");
  EXPECT_EQ(images.targets().size(), 1u);
}

// The decoder's and the downloader's messages reach the caller word for word, with nothing put in
// front of them.
TEST_F(Dispatch, ConversionErrorsPassThrough) {
  auto notPng = renderImageToCommands(*client, images.url("not_png.png"), job("bill"), PrintRequest{});
  ASSERT_FALSE(notPng);
  EXPECT_EQ(notPng.error().text(), "image: unknown format");

  auto missing = renderImageToCommands(*client, images.url("missing.png"), job("bill"), PrintRequest{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "download " + images.url("missing.png") + ": HTTP 404");
}

TEST_F(Dispatch, BatchStopsAtTheFirstFailedDownload) {
  const std::vector<std::string> urls = {images.url("black_16x2.png"), images.url("missing-2.png"),
                                         images.url("white_8x1.png")};
  // The first image is already on disk when the second fails, so the cleanup has to cover files
  // from earlier in the batch. The default request has no label size, which does not matter
  // because the download error comes first.
  auto out = renderLabelBatchToCommands(*client, urls, job("label"), PrintRequest{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "download " + urls[1] + ": HTTP 404");
  EXPECT_EQ(images.targets(), (std::vector<std::string>{"/black_16x2.png", "/missing-2.png"}))
      << "the 404 is final (no retry) and the third image is never fetched";
}

TEST_F(Dispatch, BatchBecomesOneStream) {
  PrintRequest req;
  req.LabelWidthMM = 60;
  req.LabelHeightMM = 40;
  const std::vector<std::string> urls = {images.url("black_16x2.png"), images.url("white_8x1.png")};
  auto legacy = renderLabelBatchToCommands(*client, urls, job("label"), req);
  ASSERT_TRUE(legacy) << legacy.error().text();
  // Unlike a single legacy label, a legacy batch has a GAP line.
  const std::string head = "SIZE 60 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\nCLS\r\nBITMAP 0,0,60,320,0,";
  ASSERT_GT(legacy->size(), head.size());
  EXPECT_EQ(std::string(legacy->begin(), legacy->begin() + head.size()), head);
  // The size and gap lines appear once, while each image brings its own CLS, BITMAP and PRINT. One
  // label's dots are 60 bytes by 320 rows, 19200 bytes, so the whole stream is 2 * (36 + 19200) +
  // 35 = 38507 bytes.
  EXPECT_EQ(legacy->size(), 2 * (std::string("CLS\r\nBITMAP 0,0,60,320,0,\r\nPRINT 1\r\n").size() + 19200) +
                                std::string("SIZE 60 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\n").size());

  req.LabelMigrationState = "migrated";
  auto migrated = renderLabelBatchToCommands(*client, urls, job("label", "", false), req);
  ASSERT_TRUE(migrated) << migrated.error().text();
  const std::string mhead = "SIZE 60 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0, 0\r\nCLS\r\n";
  EXPECT_EQ(std::string(migrated->begin(), migrated->begin() + mhead.size()), mhead);
}

TEST_F(Dispatch, BatchWithADamagedImageFailsWhole) {
  PrintRequest req;
  req.LabelMigrationState = "migrated";
  // The damaged image comes last, after two good ones, and the caller still gets only the error,
  // not a stream with the first two labels. All three files have to be gone afterwards.
  const std::vector<std::string> urls = {images.url("black_16x2.png"), images.url("white_8x1.png"),
                                         images.url("not_png.png")};
  auto out = renderLabelBatchToCommands(*client, urls, job("label"), req);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "image: unknown format");
}

}  // namespace
}  // namespace quelta::print

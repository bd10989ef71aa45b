// POST /print end to end inside the process: the answer, the log lines, the events and
// the bytes of the raw job, for success and for every stage that can fail.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <thread>

#include <mutex>

#include <condition_variable>

#include <regex>

#include <stdexcept>

#include "base/text.h"
#include "event_recorder.h"
#include "log_capture.h"
#include "fixture_server.h"
#include "platform/png_decoder.h"
#include "print/print.h"

namespace quelta::print {
namespace {

using namespace quelta::testing;

// Posts JSON bodies to handlePrintRequest without a network front end and follows each request to
// its answer, log lines, events, history entry and spooler writes. The images come from a local
// fixture server, while fakes stand in for the spooler and its job tracking. A StoreScope supplies
// the printer configuration and has to be in place before the post. The fixture's RequestMemory
// lives through a whole test, so idempotency keys, history and previews carry over from one post
// to the next. Fakes, captures and recorders declared inside a test take over from the fixture's
// own until their scope ends.
const Bytes legacy16x2 = {0x1B, 0x40, 0x1B, 0x32, 0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x02, 0x00,
                          0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
const Bytes legacy10x3 = {0x1B, 0x40, 0x1B, 0x32, 0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00, 0xFF, 0xC0,
                          0xFF, 0xC0, 0xFF, 0xC0, 0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
// Sent as a write of its own after the images when Beep is on and the printer is not a label
// printer.
const Bytes escposBeep = {0x1B, 0x42, 0x02, 0x02};

// Three slots for three situations: a receipt printer, a label printer, and a payment slot with an
// empty printer name, which counts as not configured. The kitchen slot's `true` shows up as
// "Reverse: true" in the log.
config::Config shop(bool beep) {
  auto c = configWith({{"kitchen", {"Kitchen Printer", true, "K58", ""}},
                       {"label", {"Label Printer", false, "50x30", ""}},
                       {"payment", {"", false, "K80", ""}}});
  c.Beep = beep;
  return c;
}

class PrintHandler : public ::testing::Test {
 protected:
  // The handler owns the downloaded images, so none may be left once it has returned or thrown,
  // whatever stage the request reached.
  void TearDown() override {
    EXPECT_TRUE(tmp.files().empty()) << "a temporary file was left: " << formatList(tmp.files());
  }

  http::Response post(const std::string& body) { return post(body, memory); }
  http::Response post(const std::string& body, RequestMemory& to) {
    http::Request req;
    req.method = "POST";
    req.path = "/print";
    req.protocol = "HTTP/1.1";
    req.body = body;
    req.clientIP = "10.0.0.7";
    http::Response res;
    handlePrintRequest(to, req, res);
    return res;
  }
  // Builds a body with the fixed order id A-17. `extra` is raw JSON text for further members, so a
  // test can send wrong types, odd letter case or an invalid key that a typed helper would not let
  // through.
  std::string printBody(const std::string& type, const std::vector<std::string>& names,
                        const std::string& extra = "") {
    Json urls = Json::array();
    for (const auto& n : names) urls.push_back(images.url(n));
    Json body = Json::object();
    body["printer_type"] = type;
    body["image_urls"] = urls;
    body["order_id"] = "A-17";
    std::string text = body.dump();
    // Drops the closing brace, appends the members and closes again: {"order_id":"A-17"} with
    // "reprint":true becomes {"order_id":"A-17","reprint":true}.
    if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
    return text;
  }
  std::vector<std::string> printLines() const { return log.withPrefix("PRINT_"); }
  // Searches the last snapshot, so snapshotEvents() must run first. The pointer refers into
  // eventsSeen and is good until the next snapshot; null means that no event has that name.
  const Event* event(const std::string& name) const {
    for (const auto& e : eventsSeen)
      if (e.name == name) return &e;
    return nullptr;
  }
  void snapshotEvents() { eventsSeen = events.events(); }

  TempDir tmp;
  // Holds what outlives a single request: the kept keys, the history, the page previews and the
  // memory budget.
  RequestMemory memory;
  FixtureServer images;
  FakeSpooler spooler;
  LogCapture log;
  // Takes the place of the real event reporting through the same seam that single tests override
  // again for a while.
  EventRecorder events{seams::printCapture};
  std::vector<Event> eventsSeen;

 private:
  // Declared last and so undone first, while tmp still exists. The pause does nothing, which keeps
  // retried downloads from slowing the tests.
  seams::Override<DownloadHooks> hooks_{
      seams::downloadHooks,
      DownloadHooks{[](std::chrono::milliseconds) {},
                    [this]() -> Result<std::filesystem::path> { return tmp.path(); }}};
};

TEST_F(PrintHandler, ReceiptsWithBeepBecomeOneJob) {
  StoreScope store(shop(true));
  // Two images must share one spooler job: opened once, written three times, closed once.
  auto res = post(printBody("kitchen", {"black_16x2.png", "black_10x3.png"}));
  EXPECT_EQ(res.status, 200);
  // No job tracking here: the spooler has the job, nobody saw the printer take it.
  EXPECT_EQ(res.body, R"({"outcome":"may_print","success":true,"via":"fake"})");

  auto jobs = spooler.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].printer, "Kitchen Printer");
  // Compares whole buffers in order, so a changed byte, a merged write or a beep sent too early
  // fails here.
  EXPECT_EQ(jobs[0].writes, (std::vector<Bytes>{legacy16x2, legacy10x3, escposBeep}))
      << "one write per image, the beep last";
  EXPECT_EQ(jobs[0].closes, 1);

  auto lines = printLines();
  ASSERT_EQ(lines.size(), 4u) << formatList(lines);
  EXPECT_EQ(lines[0],
            "PRINT_START: from 10.0.0.7 - Printer: Kitchen Printer, Mode: bill, Sizing: legacy, "
            "Paper: 58mm/384dots, Reverse: true, Images: 2");
  EXPECT_EQ(lines[1], "PRINT_IMAGE[1/2]: " + logText(images.url("black_16x2.png")));
  EXPECT_EQ(lines[2], "PRINT_IMAGE[2/2]: " + logText(images.url("black_10x3.png")));
  // The duration differs from run to run and may come in any of four units, so the line is matched
  // by pattern and the rest of it literally.
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(PRINT_SUCCESS: 2 image\(s\) on Kitchen Printer in )"
                                                    R"([0-9.]+(ns|µs|ms|s) via fake)")))
      << lines[3];

  snapshotEvents();
  ASSERT_EQ(eventsSeen.size(), 2u);
  EXPECT_EQ(eventsSeen[0].name, "POS_PRINT_JOB_START");
  // Compared as text, which also fixes the alphabetical order of the keys.
  EXPECT_EQ(eventsSeen[0].properties.dump(),
            R"({"images":2,"mode":"bill","order_id":"A-17","paper":"58mm/384dots","printer_name":"Kitchen Printer",)"
            R"("printer_type":"kitchen","reverse":true,"sizing":"legacy"})");
  EXPECT_EQ(eventsSeen[1].name, "POS_PRINT_JOB_SUCCESS");
  const Json& ok = eventsSeen[1].properties;
  EXPECT_TRUE(ok["duration_ms"].is_number_integer());
  EXPECT_EQ(ok["images"], 2);
  EXPECT_EQ(ok["order_id"], "A-17");
  EXPECT_EQ(ok["printer_name"], "Kitchen Printer");
  EXPECT_EQ(ok["printer_type"], "kitchen");
  EXPECT_EQ(ok["via"], "fake");
  // The count rules out extra properties. A job whose printing was confirmed has a seventh,
  // confirm_ms, which must be absent here because nothing followed the job.
  EXPECT_EQ(ok.size(), 6u);
}

TEST_F(PrintHandler, ThresholdAndAlphaReachThePrinter) {
  StoreScope store(shop(false));
  auto res = post(printBody("kitchen", {"threshold_48x1.png"}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto jobs = spooler.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].writes.size(), 1u) << "beep off: no buzzer";
  // grey 127 | grey 128 | red | yellow | transparent white | white
  Bytes expected = {0x1B, 0x40, 0x1B, 0x32, 0x1D, 0x76, 0x30, 0x00, 0x06, 0x00, 0x01, 0x00, 0xFF, 0x00,
                    0xFF, 0x00, 0xFF, 0x00, 0x0A, 0x0A, 0x0A, 0x0A, 0x1D, 0x56, 0x00};
  // The row is 48 pixels wide, so it takes 6 bytes, one for each patch listed above. They
  // alternate between 0xFF and 0x00, which puts grey 127 and grey 128 on opposite sides of the
  // threshold.
  EXPECT_EQ(jobs[0].writes[0], expected);
}

TEST_F(PrintHandler, LabelsBatchIntoOneBufferAndBeepInTspl) {
  StoreScope store(shop(true));
  // The request's own 60 x 40 mm and "migrated" win over the slot's 50x30 and the legacy sizing,
  // as the stream header and the start line both show.
  auto res = post(printBody("label", {"black_16x2.png", "white_8x1.png", "black_10x3.png"},
                            R"("label_width_mm":60,"label_height_mm":40,"label_migration_state":"migrated")"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto jobs = spooler.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].writes.size(), 2u) << "one batch buffer and the beep";
  std::string batch(jobs[0].writes[0].begin(), jobs[0].writes[0].end());
  // The set-up commands open the batch, and the three labels follow in the same buffer.
  EXPECT_TRUE(batch.starts_with("SIZE 60 mm, 40 mm\r\nGAP 2 mm, 0 mm\r\nDIRECTION 1\r\nREFERENCE 0, 0\r\n"));
  size_t prints = 0;
  // The search resumes one character further on, not after the whole match, so two commands that
  // share a line end would both be counted.
  for (size_t p = batch.find("\r\nPRINT 1\r\n"); p != std::string::npos; p = batch.find("\r\nPRINT 1\r\n", p + 1)) ++prints;
  EXPECT_EQ(prints, 3u);
  // A label printer gets its beep in its own command language, not as the byte sequence that
  // receipt printers are sent.
  EXPECT_EQ(jobs[0].writes[1], bytesOf("SOUND 2,100\r\n"));
  auto start = log.withPrefix("PRINT_START:");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0],
            "PRINT_START: from 10.0.0.7 - Printer: Label Printer, Mode: label, Sizing: migrated, "
            "Paper: 60x40mm, Reverse: false, Images: 3");
  EXPECT_EQ(log.withPrefix("PRINT_SUCCESS: 3 image(s) on Label Printer in ").size(), 1u);
}

TEST_F(PrintHandler, OneLabelUsesTheSingleGenerator) {
  StoreScope store(shop(false));
  auto res = post(printBody("label", {"black_16x2.png"}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto jobs = spooler.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].writes.size(), 1u);
  std::string stream(jobs[0].writes[0].begin(), jobs[0].writes[0].end());
  // This header lacks the GAP, DIRECTION and REFERENCE lines of the batch, which tells the two
  // generators apart. The 50 in BITMAP is a width in bytes: 50 mm at 8 dots per mm is 400 dots, or
  // 50 bytes.
  EXPECT_TRUE(stream.starts_with("SIZE 50 mm, 30 mm\r\nCLS\r\nBITMAP 0,0,50,")) << "legacy single label";
  EXPECT_EQ(log.withPrefix("PRINT_START:")[0],
            "PRINT_START: from 10.0.0.7 - Printer: Label Printer, Mode: label, Sizing: legacy, "
            "Paper: 50x30mm, Reverse: false, Images: 1");
}

// Width and height of a PNG.
std::pair<std::uint32_t, std::uint32_t> pngSize(const Bytes& png) {
  platform::PngHeader h;
  // A header that does not parse gives 0 x 0, which matches no expected size, so the comparison
  // fails with a readable pair.
  if (platform::parsePngHeader(png, h) != platform::PngHeaderCheck::ok) return {0, 0};
  return {h.width, h.height};
}

TEST_F(PrintHandler, JobsKeepTheirPagesAsPictures) {
  StoreScope store(shop(true));
  // Receipts: one page per image at its printed size (legacy sizing: the image's own).
  ASSERT_EQ(post(printBody("kitchen", {"black_16x2.png", "black_10x3.png"})).status, 200);
  // History is newest first, so the front entry belongs to the request just posted. Its id is also
  // the key to its previews.
  const std::string receipts = memory.history.newestFirst().front().id;
  // Asserted before the pages are dereferenced below. Pages are numbered from 1.
  ASSERT_EQ(memory.previews.pages(receipts), 2u);
  EXPECT_EQ(pngSize(*memory.previews.page(receipts, 1)), std::pair(16u, 2u));
  EXPECT_EQ(pngSize(*memory.previews.page(receipts, 2)), std::pair(10u, 3u));

  // Labels: one page per label of the batch, at the label's size.
  ASSERT_EQ(post(printBody("label", {"black_16x2.png", "white_8x1.png", "black_10x3.png"},
                           R"("label_width_mm":60,"label_height_mm":40,"label_migration_state":"migrated")"))
                .status,
            200);
  const std::string labels = memory.history.newestFirst().front().id;
  ASSERT_EQ(memory.previews.pages(labels), 3u);
  // At 8 dots per mm, 60 x 40 mm is 480 x 320. The third image is just 10 x 3, so the picture
  // shows the whole label and not the image placed on it.
  EXPECT_EQ(pngSize(*memory.previews.page(labels, 3)), std::pair(480u, 320u));

  // A job that fails at the printer still shows what it would have printed; one that never
  // got its images has nothing to show.
  spooler.failOpen = Error("printer not found");
  EXPECT_EQ(post(printBody("kitchen", {"black_16x2.png"})).status, 500);
  // The page is there although opening failed, because rendering comes before the printer is
  // opened.
  EXPECT_EQ(memory.previews.pages(memory.history.newestFirst().front().id), 1u);
  // The printer is still set to fail, but the download fails first, so no page gets rendered.
  EXPECT_EQ(post(printBody("kitchen", {"missing.png"})).status, 500);
  EXPECT_EQ(memory.previews.pages(memory.history.newestFirst().front().id), 0u);
}

TEST_F(PrintHandler, ThePreviewPrinterPrintsNothing) {
  // The name "preview:" selects a path that ends after rendering. The request still takes the
  // normal route through download, history and log.
  StoreScope store(configWith({{"payment", {"preview:", false, "K80", ""}}}));
  auto res = post(printBody("payment", {"black_16x2.png"}));
  EXPECT_EQ(res.status, 200) << res.body;
  // The outcome is "printed" and not "may_print": no printer is involved whose work could remain
  // unknown.
  EXPECT_EQ(res.body, R"({"outcome":"printed","success":true,"via":"preview"})");
  EXPECT_TRUE(spooler.jobs().empty()) << "the spooler is not involved";
  const auto last = memory.history.newestFirst().front();
  EXPECT_EQ(last.state, "printed");
  EXPECT_EQ(last.printerName, "preview:");
  EXPECT_EQ(memory.previews.pages(last.id), 1u);
  EXPECT_EQ(log.withPrefix("PRINT_SUCCESS: 1 image(s) on preview: in ").size(), 1u);
}

TEST_F(PrintHandler, UnbindableBodies) {
  StoreScope store(shop(false));
  // Three bodies are no JSON at all; the others parse but have the wrong shape: a string for a
  // number, a string for a list, an array at the top, 1e3 for a whole number and a string for a
  // flag.
  for (const char* body : {"", "   ", "not json", R"({"printer_type":"kitchen","bill_width_mm":"80"})",
                           R"({"image_urls":"http://x/a.png"})", "[1,2]", R"({"label_width_mm":1e3})",
                           R"({"printer_type":"kitchen","image_urls":["http://x/a.png"],"reprint":"yes"})"}) {
    // Fresh captures in each round, so that the counts below concern one body alone.
    LogCapture lines;
    EventRecorder recorder(seams::printCapture);
    auto res = post(body);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(res.body, R"({"error":"Invalid request","outcome":"not_printed","success":false})");
    auto logged = lines.lines();
    ASSERT_EQ(logged.size(), 1u) << body;
    EXPECT_TRUE(logged[0].starts_with("PRINT_ERROR: Invalid request from 10.0.0.7: ")) << logged[0];
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, "POS_PRINT_JOB_ERROR");
    EXPECT_EQ(evs[0].properties["stage"], "invalid");
    // Cutting the fixed prefix off the log line must leave exactly the event's error, which keeps
    // the detailed reason the same in both. The client just gets the general "Invalid request".
    EXPECT_EQ(evs[0].properties["error"].get<std::string>(),
              logged[0].substr(std::string("PRINT_ERROR: Invalid request from 10.0.0.7: ").size()));
    // The stage and the error are all there is: a body that did not bind has no printer type or
    // order id to report.
    EXPECT_EQ(evs[0].properties.size(), 2u);
  }
  EXPECT_EQ(spooler.opens(), 0);
}

TEST_F(PrintHandler, IdempotencyKeysOfTheWrongFormAreInvalidRequests) {
  StoreScope store(shop(false));
  // An empty key, a number, a list under the upper-case name and a key of 129 characters. Each is
  // refused outright; were it ignored instead, the job would print without the protection the
  // caller asked for.
  for (const std::string& extra : std::vector<std::string>{R"("idempotency_key":"")", R"("idempotency_key":5)", R"("IDEMPOTENCY_KEY":[])",
                                  R"("idempotency_key":")" + std::string(129, 'k') + "\""}) {
    auto res = post(printBody("kitchen", {"black_16x2.png"}, extra));
    EXPECT_EQ(res.status, 400) << extra;
    EXPECT_EQ(res.body, R"({"error":"Invalid request","outcome":"not_printed","success":false})") << extra;
  }
  EXPECT_EQ(spooler.opens(), 0);
}

TEST_F(PrintHandler, ARetryWithTheSameKeyPrintsOnce) {
  StoreScope store(shop(false));
  // The key is bound to what the request asks for. The first post prints and stores its answer,
  // and later posts are compared with that.
  const std::string body = printBody("kitchen", {"black_16x2.png"}, R"("idempotency_key":"order-A-17#1")");
  auto first = post(body);
  ASSERT_EQ(first.status, 200) << first.body;
  // The key binds without regard to case, and the order of the keys does not matter.
  Json reordered = Json::object();
  // Even order_id is spelled in another case here, so the comparison has to work on the values
  // read from the request and not on the text of the body.
  reordered["Order_ID"] = "A-17";
  reordered["IDEMPOTENCY_KEY"] = "order-A-17#1";
  reordered["image_urls"] = Json::array({images.url("black_16x2.png")});
  reordered["printer_type"] = "kitchen";
  // First the identical text, then the reordered one. Both must get the stored answer word for
  // word, and the single PRINT_ line shows that neither started a job.
  for (const std::string& again : {body, reordered.dump()}) {
    LogCapture lines;
    auto res = post(again);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, first.body);
    EXPECT_EQ(lines.withPrefix("PRINT_"),
              (std::vector<std::string>{"PRINT_REPLAY: from 10.0.0.7 - idempotency_key \"order-A-17#1\" answered "
                                        "as its earlier request (200); nothing printed"}));
  }
  EXPECT_EQ(spooler.opens(), 1);

  // The same key with another request.
  LogCapture lines;
  EventRecorder recorder(seams::printCapture);
  // One image differs, so this is another job under a used key. Replaying the old answer would
  // hide that the new ticket was not printed, and printing it would break the promise of the key,
  // hence the 422.
  auto other = post(printBody("kitchen", {"black_10x3.png"}, R"("idempotency_key":"order-A-17#1")"));
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.body,
            R"({"error":"idempotency_key reused for a different request","outcome":"not_printed","success":false})");
  EXPECT_EQ(lines.withPrefix("PRINT_ERROR:"),
            (std::vector<std::string>{"PRINT_ERROR: idempotency_key reused for a different request from "
                                      "10.0.0.7: \"order-A-17#1\""}));
  auto evs = recorder.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].properties["stage"], "idempotency");
  // Still the one open of the first post.
  EXPECT_EQ(spooler.opens(), 1);
}

TEST_F(PrintHandler, AFailedAttemptRetriedWithTheSameKeyPrintsOnce) {
  StoreScope store(shop(false));
  const std::string body = printBody("kitchen", {"black_16x2.png"}, R"("idempotency_key":"k-failed")");
  {
    // Takes the place of the fixture's spooler inside this block. When it goes, the working one is
    // back, and its count starts at zero for the retry.
    FakeSpooler broken;
    broken.failOpen = Error("no such printer");
    // Opening failed, so certainly nothing was printed, and the key is free to be used again.
    EXPECT_EQ(post(body).status, 500);
  }
  auto retry = post(body);
  EXPECT_EQ(retry.status, 200) << retry.body;
  // The third post is answered from the second, which is why the spooler is opened once for two
  // successful answers.
  EXPECT_EQ(post(body).status, 200);
  EXPECT_EQ(spooler.opens(), 1);
  EXPECT_EQ(spooler.jobs().size(), 1u);
}

// A job the printer has but did not confirm, and that could not be withdrawn, may print
// yet: its key answers the retry with the failure instead of printing it a second time.
TEST_F(PrintHandler, AJobThatMayStillPrintIsNotPrintedAgainByItsRetry) {
  auto cfg = shop(false);
  cfg.PrintConfirmSeconds = 2;
  StoreScope store(cfg);
  FakeTracking tracking;
  // The single entry keeps answering "waiting", so the two seconds of confirmation run out.
  tracking.progress = {{spooler::JobPhase::waiting, ""}};
  // With the withdrawal refused, the job stays in the queue, and nobody can say whether it will
  // come out.
  tracking.withdrawAnswer = std::unexpected(Error("access denied"));
  const std::string body = printBody("kitchen", {"black_16x2.png"}, R"("idempotency_key":"k-unsure")");
  auto first = post(body);
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(Json::parse(first.body)["outcome"], "may_print") << first.body;
  auto retry = post(body);
  EXPECT_EQ(retry.status, 500);
  // The stored failure is repeated unchanged, and the spooler is not opened a second time.
  EXPECT_EQ(retry.body, first.body);
  EXPECT_EQ(spooler.opens(), 1);
}

// A request that failed for reasons of its own (a slot without a printer) printed nothing:
// once the slot has a printer, the retry prints.
TEST_F(PrintHandler, ASkippedRequestIsNotKeptByItsKey) {
  const std::string body = printBody("payment", {"black_16x2.png"}, R"("idempotency_key":"k-skipped")");
  {
    // In this scope the payment slot has no printer. The answer is still a 200, so the status
    // alone cannot decide whether a key is kept.
    StoreScope store(shop(false));
    auto skipped = post(body);
    EXPECT_EQ(skipped.status, 200);
    EXPECT_EQ(Json::parse(skipped.body)["skipped"], true) << skipped.body;
  }
  // The same body and key now meet a slot with a printer. A kept "skipped" answer would have left
  // the ticket unprinted for good.
  StoreScope store(configWith({{"payment", {"Front Printer", false, "K80", ""}}}));
  auto retry = post(body);
  EXPECT_EQ(retry.status, 200);
  EXPECT_FALSE(Json::parse(retry.body).contains("skipped")) << retry.body;
  ASSERT_EQ(spooler.jobs().size(), 1u);
  EXPECT_EQ(spooler.jobs()[0].printer, "Front Printer");
}

// A request that breaks off with an exception keeps its key only when its job was already
// on its way to the printer: then the retry is answered "may_print" and prints nothing.
TEST_F(PrintHandler, ARequestThatBreaksOffAfterSendingKeepsItsKeyAsMayPrint) {
  struct Case {
    const char* name;
    const char* throwAt;  // the event whose report throws
    int opens;            // after the retry
    int retryStatus;
    // Both cases expect one open, for opposite reasons: in the first it is the retry that prints,
    // in the second it was the request that broke off.
    std::string retryBody;  // empty: printed
  } cases[] = {
      {"before the job was sent", "POS_PRINT_JOB_START", 1, 200, ""},
      {"after the job was sent", "POS_PRINT_JOB_SUCCESS", 1, 500,
       R"({"error":"the request ended without an answer; the ticket may still print","outcome":"may_print",)"
       R"("success":false})"},
  };
  StoreScope store(shop(false));
  for (const auto& c : cases) {
    FakeSpooler fake;
    FakeTracking tracking;
    // The case name serves as the key, so that the two rounds do not meet in the memory they
    // share.
    const std::string body = printBody("kitchen", {"black_16x2.png"}, cat(R"("idempotency_key":")", c.name, "\""));
    {
      // Replaces the event reporting with a function that throws at the chosen event: the start
      // event comes before the job is sent, the success event after it. The block ends before the
      // retry, which then reports normally.
      seams::Override<decltype(captureEvent)> breaks(seams::printCapture, [&](const std::string& name, Json) {
        if (name == c.throwAt) throw std::runtime_error("analytics broke");
      });
      // The exception has to leave the handler; what is tested is the state it leaves behind for
      // the key.
      EXPECT_THROW(post(body), std::runtime_error) << c.name;
    }
    auto retry = post(body);
    EXPECT_EQ(retry.status, c.retryStatus) << c.name;
    if (!c.retryBody.empty()) {
      EXPECT_EQ(retry.body, c.retryBody) << c.name;
    }
    EXPECT_EQ(fake.opens(), c.opens) << c.name;
  }
}

// "reprint": true prints again under a kept key, says so in the log, and its answer becomes
// the key's; a reprint that printed nothing leaves the key as it was.
TEST_F(PrintHandler, AReprintPrintsAgainUnderAKeptKey) {
  // Confirmation is on, so the first print can be known to be "printed" and not just "may_print".
  auto cfg = shop(false);
  cfg.PrintConfirmSeconds = 2;
  StoreScope store(cfg);
  FakeTracking tracking;
  const std::string body = printBody("kitchen", {"black_16x2.png"}, R"("idempotency_key":"k-again")");
  const std::string reprint = printBody("kitchen", {"black_16x2.png"}, R"("idempotency_key":"k-again","reprint":true)");
  const std::string printed = R"({"outcome":"printed","success":true,"via":"fake"})";
  EXPECT_EQ(post(body).body, printed);

  // Printed again; this time the printer does not take it, and it cannot be withdrawn.
  tracking.progress = {{spooler::JobPhase::waiting, ""}};
  tracking.withdrawAnswer = fail("forbidden");
  LogCapture lines;
  auto again = post(reprint);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(Json::parse(again.body)["outcome"], "may_print") << again.body;
  // The second open proves that the flag overrode the stored answer.
  EXPECT_EQ(spooler.opens(), 2);
  auto logged = lines.withPrefix("PRINT_");
  ASSERT_FALSE(logged.empty());
  // The reprint line comes before the lines of the job itself and names the outcome that was
  // stored until then.
  EXPECT_EQ(logged[0],
            "PRINT_REPRINT: from 10.0.0.7 - idempotency_key \"k-again\" printed again on request "
            "(earlier outcome printed)");
  EXPECT_EQ(memory.history.newestFirst().front().state, "failed");
  // A plain post with the key now gets the failure of the reprint in place of the earlier success,
  // since the later job may still come out.
  EXPECT_EQ(post(body).body, again.body) << "the key now answers as its reprint did";

  // A reprint that prints nothing leaves the key's answer as it was.
  {
    // This reprint fails at opening, with nothing on paper. Storing that would replace "may_print"
    // with "not_printed" and invite a further copy, so the old answer must survive.
    FakeSpooler broken;
    broken.failOpen = Error("no such printer");
    auto refused = post(reprint);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(Json::parse(refused.body)["outcome"], "not_printed") << refused.body;
  }
  EXPECT_EQ(post(body).body, again.body);
  // The failed reprint went to the other spooler, and the two plain posts were replays.
  EXPECT_EQ(spooler.opens(), 2);

  // With a key seen for the first time, or none, a reprint is just a print.
  tracking.progress = {{spooler::JobPhase::taken, ""}};
  LogCapture later;
  for (const std::string& extra :
       {std::string(R"("idempotency_key":"k-new","reprint":true)"), std::string(R"("reprint":true)")}) {
    EXPECT_EQ(post(printBody("kitchen", {"black_16x2.png"}, extra)).body, printed) << extra;
  }
  // One first print, one reprint and the two jobs just sent.
  EXPECT_EQ(spooler.opens(), 4);
  EXPECT_TRUE(later.withPrefix("PRINT_REPRINT:").empty());
}

TEST_F(PrintHandler, ConcurrentDuplicatesPrintOnce) {
  StoreScope store(shop(false));
  const std::string body = printBody("kitchen", {"black_16x2.png"}, R"("idempotency_key":"k-concurrent")");
  constexpr int n = 6;
  // A starting gate: the threads wait for `go`, so that the six posts overlap as far as possible.
  // A thread that arrives late finds `go` already set and does not wait.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  // Sized before the threads start. Each thread writes just its own element, so no lock is needed
  // and nothing is moved meanwhile.
  std::vector<http::Response> answers(n);
  {
    // The threads join when this block ends, which makes the answers ready to read below it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return go; });
        }
        answers[static_cast<size_t>(i)] = post(body);
      });
    }
    {
      std::lock_guard lock(mu);
      go = true;
    }
    cv.notify_all();
  }
  // One request printed and the other five must wait for its answer and repeat it; a "busy" or a
  // failure for them would show here.
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"outcome":"may_print","success":true,"via":"fake"})");
  }
  EXPECT_EQ(spooler.opens(), 1);
  EXPECT_EQ(spooler.jobs().size(), 1u);
}

TEST_F(PrintHandler, EveryRequestEndsInTheHistory) {
  using spooler::JobPhase;
  // The steps share one tracking fake, and what a step arranges stays in force for those after it:
  // the fourth sets "waiting", the fifth adds a refused withdrawal to that, and the sixth returns
  // to "taken".
  auto cfg = shop(false);
  cfg.PrintConfirmSeconds = 2;
  StoreScope store(cfg);
  FakeTracking tracking;
  struct Step {
    std::function<void()> arrange;
    std::string body;
    int status;
    const char* state;
    const char* error;
    const char* printer;
    std::int64_t images;
    spooler::Outcome outcome;
  };
  using enum spooler::Outcome;
  // Used by the last two steps: first it prints, then it is replayed with the same image count and
  // printer.
  const std::string keyed = printBody("kitchen", {"black_16x2.png", "black_10x3.png"}, R"("idempotency_key":"k")");
  const std::vector<Step> steps = {
      {[] {}, printBody("kitchen", {"black_16x2.png"}), 200, "printed", "", "Kitchen Printer", 1, printed},
      {[] {}, "not json", 400, "failed", "the request body is not valid JSON", "", 0, notPrinted},
      {[] {}, printBody("payment", {"black_16x2.png", "black_10x3.png"}), 200, "skipped", "", "", 2, notPrinted},
      {[&] { tracking.progress = {{JobPhase::waiting, ""}}; }, printBody("kitchen", {"black_16x2.png"}), 500,
       "withdrawn",
       "Printer Kitchen Printer did not print the job within 2s (no word from the spooler); the job was withdrawn",
       "Kitchen Printer", 1, notPrinted},
      {[&] { tracking.withdrawAnswer = fail("forbidden"); }, printBody("kitchen", {"black_16x2.png"}), 500, "failed",
       "Printer Kitchen Printer did not print the job within 2s (no word from the spooler); withdrawing the job "
       "failed: forbidden; the ticket may still print",
       "Kitchen Printer", 1, mayPrint},
      {[&] { tracking.progress = {{JobPhase::taken, ""}}; }, keyed, 200, "printed", "", "Kitchen Printer", 2,
       printed},
      // A replay prints nothing itself; its outcome is that of the answer it gives again.
      {[] {}, keyed, 200, "replayed", "", "Kitchen Printer", 2, printed},
  };
  for (const auto& step : steps) {
    step.arrange();
    EXPECT_EQ(post(step.body).status, step.status) << step.body;
  }
  auto history = memory.history.newestFirst();
  // Every post must leave exactly one entry, and the indexing below relies on that.
  ASSERT_EQ(history.size(), steps.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Newest first, so the order is turned round: with 7 steps, step 0 is found at index 6 and
    // step 6 at index 0.
    const auto& got = history[steps.size() - 1 - i];
    const auto& want = steps[i];
    EXPECT_EQ(got.state, want.state) << i;
    EXPECT_EQ(got.error, want.error) << i;
    EXPECT_EQ(got.printerName, want.printer) << i;
    EXPECT_EQ(got.images, want.images) << i;
    EXPECT_EQ(got.outcome, want.outcome) << i;
    // Step 1 is the body that was not JSON, so no order id or printer type could be read from it.
    // Step 2 is the one for the payment slot.
    EXPECT_EQ(got.orderID, i == 1 ? "" : "A-17") << i;
    EXPECT_EQ(got.printerType, i == 1 ? "" : i == 2 ? "payment" : "kitchen") << i;
    EXPECT_GE(got.ms, 0) << i;
    ids.insert(got.id);
  }
  // A set drops duplicates, so an equal size means that no id was given twice, not even to a
  // replay.
  EXPECT_EQ(ids.size(), steps.size());
}

TEST_F(PrintHandler, ResolveErrorsAnswer400WithTheirText) {
  StoreScope store(shop(false));
  struct Case {
    std::string body, error;
  };
  // These bodies bind but cannot become a job. Unlike a body that does not bind, they get the
  // precise reason in the answer.
  for (const auto& c : {Case{R"({"printer_type":"kitchen"})", "no image_urls provided"},
                        Case{R"({"image_url":"http://x/a.png"})", "printer_type is required"},
                        Case{R"({"printer_type":"bill","image_url":"http://x/a.png","order_id":"B-2"})",
                             "unknown printer_type \"bill\""}}) {
    LogCapture lines;
    EventRecorder recorder(seams::printCapture);
    auto res = post(c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", c.error}, {"outcome", "not_printed"}, {"success", false}})));
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"PRINT_ERROR: Resolve failed from 10.0.0.7: " + c.error}));
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, "POS_PRINT_JOB_ERROR");
    EXPECT_EQ(evs[0].properties["stage"], "resolve");
    EXPECT_EQ(evs[0].properties["error"], c.error);
    // Both properties must be present even where the request left them out, as the first case does
    // with its order id.
    EXPECT_TRUE(evs[0].properties.contains("printer_type"));
    EXPECT_TRUE(evs[0].properties.contains("order_id"));
  }
  EXPECT_EQ(spooler.opens(), 0);
  EXPECT_TRUE(images.targets().empty());
}

TEST_F(PrintHandler, UnconfiguredPrinterTypeIsSkipped) {
  StoreScope store(shop(true));
  auto res = post(printBody("payment", {"black_16x2.png"}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"outcome":"not_printed","reason":"printer_type \"payment\" is not configured",)"
                      R"("skipped":true,"success":true})");
  // Compares the whole log, so neither an error nor a start line may stand next to the skip.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "PRINT_SKIP: from 10.0.0.7 - printer_type \"payment\" is not configured "
                             "(not configured on this machine)"}));
  snapshotEvents();
  ASSERT_EQ(eventsSeen.size(), 1u);
  // A skip has an event name of its own and is not counted among the print errors.
  EXPECT_EQ(eventsSeen[0].name, "POS_WS_PRINT_REQUEST");
  EXPECT_EQ(eventsSeen[0].properties.dump(),
            R"({"order_id":"A-17","printer_type":"payment","reason":"not_configured","status":"skip"})");
  EXPECT_TRUE(images.targets().empty()) << "nothing downloaded";
  EXPECT_EQ(spooler.opens(), 0);
}

TEST_F(PrintHandler, FailedDownloadStopsBeforeThePrinter) {
  StoreScope store(shop(true));
  auto res = post(printBody("kitchen", {"black_16x2.png", "missing.png", "black_10x3.png"}));
  const std::string error = "download " + images.url("missing.png") + ": HTTP 404";
  EXPECT_EQ(res.status, 500);
  // A failed image fails the whole request, although the first one had already arrived.
  EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", error}, {"outcome", "not_printed"}, {"success", false}})));
  // A 404 is final: asked once, no retry.
  EXPECT_EQ(images.targets(), (std::vector<std::string>{"/black_16x2.png", "/missing.png"}));
  EXPECT_EQ(spooler.opens(), 0) << "nothing, not even the beep, reaches a printer";
  EXPECT_TRUE(log.withPrefix("PRINT_DOWNLOAD_RETRY:").empty());
  EXPECT_EQ(log.withPrefix("PRINT_ERROR:"), (std::vector<std::string>{"PRINT_ERROR: " + logText(error)}));
  snapshotEvents();
  const Event* e = event("POS_PRINT_JOB_ERROR");
  // Asserted because the next line follows the pointer.
  ASSERT_NE(e, nullptr);
  // The stage is "render" for a failed download too: fetching and drawing the images count as one
  // step.
  EXPECT_EQ(e->properties.dump(), encodeJson(sortedObject({{"error", error},
                                                           {"order_id", "A-17"},
                                                           {"printer_name", "Kitchen Printer"},
                                                           {"printer_type", "kitchen"},
                                                           {"stage", "render"}})));
  EXPECT_EQ(event("POS_PRINT_JOB_SUCCESS"), nullptr);
}

// Without job tracking a document the spooler got part of cannot be withdrawn: it may print.
TEST_F(PrintHandler, SpoolerFailuresByStage) {
  struct Case {
    const char* stage;
    std::string answer, logLine, errorText;
    int writesKept;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"open", "Failed to open printer", "PRINT_ERROR: Failed to open printer Kitchen Printer: no such printer",
       "no such printer", 0, "not_printed"},
      {"write", "Failed to write to printer; the ticket may still print",
       "PRINT_ERROR: write to Kitchen Printer: the printer is out of paper; the ticket may still print",
       "the printer is out of paper", 1, "may_print"},
      {"finalize", "Failed to finalize print job; the ticket may still print",
       "PRINT_ERROR: finalize on Kitchen Printer: end page: gone; the ticket may still print", "end page: gone", 3,
       "may_print"},
  };
  StoreScope store(shop(true));
  for (const auto& c : cases) {
    FakeSpooler fake;
    // The three switches break the job at successive points. failWriteAt counts from 0, so 1 lets
    // the first receipt through and fails the second.
    if (std::string(c.stage) == "open") fake.failOpen = Error("no such printer");
    if (std::string(c.stage) == "write") fake.failWriteAt = 1;
    if (std::string(c.stage) == "finalize") fake.failClose = Error("end page: gone");
    LogCapture lines;
    EventRecorder recorder(seams::printCapture);
    auto res = post(printBody("kitchen", {"black_16x2.png", "black_10x3.png"}));
    EXPECT_EQ(res.status, 500) << c.stage;
    EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", c.answer}, {"outcome", c.outcome}, {"success", false}})));
    EXPECT_EQ(lines.withPrefix("PRINT_ERROR:"), (std::vector<std::string>{c.logLine}));
    EXPECT_TRUE(lines.withPrefix("PRINT_SUCCESS").empty());
    auto evs = recorder.events();
    // The start event and the error: the printer was reached, so the job had been announced.
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].name, "POS_PRINT_JOB_ERROR");
    EXPECT_EQ(evs[1].properties["stage"], c.stage);
    // The event carries the bare cause, without the "may still print" ending that the answer and
    // the log line have.
    EXPECT_EQ(evs[1].properties["error"], c.errorText);
    EXPECT_EQ(evs[1].properties["printer_name"], "Kitchen Printer");
    auto jobs = fake.jobs();
    // A printer that could not be opened leaves no job behind, so there is nothing to close or to
    // count.
    if (std::string(c.stage) == "open") {
      EXPECT_TRUE(jobs.empty());
    } else {
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].closes, 1) << "the job is closed exactly once";
      // Opening leaves no job, the failed second write leaves 1 buffer, and failing at the close
      // leaves all 3: two receipts and the beep.
      EXPECT_EQ(static_cast<int>(jobs[0].writes.size()), c.writesKept);
      EXPECT_EQ(jobs[0].writes[0], legacy16x2) << "written buffers stay in the ended document";
    }
  }
}

// Every answer says what became of paper, and the log line and the history say the same: a
// job that may still print ends its sentence so, once.
TEST_F(PrintHandler, EveryAnswerSaysWhatBecameOfPaper) {
  using spooler::JobPhase;
  using enum spooler::Outcome;
  const std::string may = "; the ticket may still print";
  // Start of the message for a job that is still waiting after the configured 2 seconds; the
  // endings for the withdrawal are added in the cases.
  const std::string notTaken = "Printer Kitchen Printer did not print the job within 2s (no word from the spooler)";
  struct Case {
    const char* name;
    // Gets the configuration as well as both fakes, since one case switches confirmation off.
    std::function<void(config::Config&, FakeSpooler&, FakeTracking&)> arrange;
    std::string body;  // empty: one receipt on the kitchen printer
    int status;
    std::string answer;
    std::string logLine;  // the PRINT_ERROR line; empty: none
    const char* state;
    std::string error;  // the history's
    spooler::Outcome outcome;
  };
  // State and outcome are separate. A job that nobody followed has the state "printed" with the
  // outcome mayPrint, and a withdrawal that came too late makes it "failed" with mayPrint, while
  // one in time makes it "withdrawn" with notPrinted.
  const std::vector<Case> cases = {
      {"taken", [](auto&, auto&, auto&) {}, "", 200, R"({"outcome":"printed","success":true,"via":"fake"})", "",
       "printed", "", printed},
      {"not followed: confirmation off", [](auto& cfg, auto&, auto&) { cfg.PrintConfirmSeconds = 0; }, "", 200,
       R"({"outcome":"may_print","success":true,"via":"fake"})", "", "printed", "", mayPrint},
      {"not followed: no job id", [](auto&, auto& fake, auto&) { fake.withoutVia = true; }, "", 200,
       R"({"outcome":"may_print","success":true,"via":""})", "", "printed", "", mayPrint},
      {"the printer refuses jobs",
       [](auto&, auto&, auto& tracking) {
         // A printer known to be paused is refused before it is opened, so the outcome is certain.
         tracking.statuses.emplace("Kitchen Printer",
                                   spooler::PrinterStatus{spooler::PrinterState::paused, {"paused"}, 0});
       },
       "", 500, R"({"error":"Printer Kitchen Printer is paused: paused","outcome":"not_printed","success":false})",
       "PRINT_ERROR: Printer Kitchen Printer is paused: paused", "failed", "Printer Kitchen Printer is paused: paused",
       notPrinted},
      {"open fails", [](auto&, auto& fake, auto&) { fake.failOpen = Error("no such printer"); }, "", 500,
       R"({"error":"Failed to open printer","outcome":"not_printed","success":false})",
       "PRINT_ERROR: Failed to open printer Kitchen Printer: no such printer", "failed", "no such printer", notPrinted},
      {"write fails, withdrawn in time", [](auto&, auto& fake, auto&) { fake.failWriteAt = 0; }, "", 500,
       R"({"error":"Failed to write to printer","outcome":"not_printed","success":false})",
       "PRINT_ERROR: write to Kitchen Printer: the printer is out of paper", "withdrawn", "the printer is out of paper",
       notPrinted},
      {"write fails while the printer was being sent it",
       [](auto&, auto& fake, auto& tracking) {
         // The single receipt is write 0, so the very first write fails.
         fake.failWriteAt = 0;
         // Too late means that the job was already going to the printer, so part of it may be on
         // paper and the answer has to say so.
         tracking.withdrawAnswer = spooler::Withdrawal::tooLate;
       },
       "", 500,
       R"({"error":"Failed to write to printer; the ticket may still print","outcome":"may_print","success":false})",
       "PRINT_ERROR: write to Kitchen Printer: the printer is out of paper" + may, "failed",
       "the printer is out of paper" + may, mayPrint},
      {"finalize fails, withdrawn in time", [](auto&, auto& fake, auto&) { fake.failClose = Error("end page: gone"); }, "",
       500, R"({"error":"Failed to finalize print job","outcome":"not_printed","success":false})",
       "PRINT_ERROR: finalize on Kitchen Printer: end page: gone", "withdrawn", "end page: gone", notPrinted},
      {"finalize fails and cannot be withdrawn",
       [](auto&, auto& fake, auto& tracking) {
         fake.failClose = Error("end page: gone");
         tracking.withdrawAnswer = fail("forbidden");
       },
       "", 500,
       R"({"error":"Failed to finalize print job; the ticket may still print","outcome":"may_print","success":false})",
       "PRINT_ERROR: finalize on Kitchen Printer: end page: gone" + may, "failed", "end page: gone" + may, mayPrint},
      {"not taken, withdrawn", [](auto&, auto&, auto& tracking) { tracking.progress = {{JobPhase::waiting, ""}}; },
       "", 500,
       encodeJson(sortedObject(
           {{"error", notTaken + "; the job was withdrawn"}, {"outcome", "not_printed"}, {"success", false}})),
       "PRINT_ERROR: " + notTaken + "; the job was withdrawn", "withdrawn", notTaken + "; the job was withdrawn",
       notPrinted},
      {"not taken, cancelled while the printer was receiving it",
       [](auto&, auto&, auto& tracking) {
         tracking.progress = {{JobPhase::waiting, ""}};
         tracking.withdrawAnswer = spooler::Withdrawal::tooLate;
       },
       "", 500,
       encodeJson(
           sortedObject({{"error", notTaken + "; the job was cancelled while the printer was receiving it" + may},
                         {"outcome", "may_print"},
                         {"success", false}})),
       "PRINT_ERROR: " + notTaken + "; the job was cancelled while the printer was receiving it" + may, "failed",
       notTaken + "; the job was cancelled while the printer was receiving it" + may, mayPrint},
      {"skipped", [](auto&, auto&, auto&) {}, printBody("payment", {"black_16x2.png"}), 200,
       R"({"outcome":"not_printed","reason":"printer_type \"payment\" is not configured","skipped":true,)"
       R"("success":true})",
       "", "skipped", "", notPrinted},
      {"invalid", [](auto&, auto&, auto&) {}, "[]", 400,
       R"({"error":"Invalid request","outcome":"not_printed","success":false})",
       "PRINT_ERROR: Invalid request from 10.0.0.7: json: cannot unmarshal array into a print request", "failed",
       "json: cannot unmarshal array into a print request", notPrinted},
      {"not resolved", [](auto&, auto&, auto&) {}, R"({"printer_type":"kitchen"})", 400,
       R"({"error":"no image_urls provided","outcome":"not_printed","success":false})",
       "PRINT_ERROR: Resolve failed from 10.0.0.7: no image_urls provided", "failed", "no image_urls provided",
       notPrinted},
      {"not rendered", [](auto&, auto&, auto&) {}, printBody("kitchen", {"not_png.png"}), 500,
       R"({"error":"image: unknown format","outcome":"not_printed","success":false})",
       "PRINT_ERROR: image: unknown format", "failed", "image: unknown format", notPrinted},
  };
  for (const auto& c : cases) {
    auto cfg = shop(false);
    cfg.PrintConfirmSeconds = 2;
    FakeSpooler fake;
    FakeTracking tracking;
    // Must run before the store is set up from cfg, or the change to the confirmation time would
    // come too late.
    c.arrange(cfg, fake, tracking);
    StoreScope store(cfg);
    LogCapture lines;
    auto res = post(c.body.empty() ? printBody("kitchen", {"black_16x2.png"}) : c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
    const auto errors = lines.withPrefix("PRINT_ERROR:");
    // Expects exactly the one line or none at all, so a failure logged twice is caught as well.
    EXPECT_EQ(errors, c.logLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logLine}) << c.name;
    // The memory is shared by all the cases, so the newest entry is the one to look at.
    const auto last = memory.history.newestFirst().front();
    EXPECT_EQ(last.state, c.state) << c.name;
    EXPECT_EQ(last.error, c.error) << c.name;
    EXPECT_EQ(last.outcome, c.outcome) << c.name;
  }
}

TEST_F(PrintHandler, ReadinessAndConfirmationFailures) {
  using spooler::JobPhase;
  using spooler::PrinterState;
  struct Case {
    const char* name;
    std::optional<spooler::PrinterStatus> status;  // of Kitchen Printer; else ready
    spooler::JobProgress progress;
    // Left empty, the configuration has no value of its own and the handler falls back to 20
    // seconds, as the expected text of one case shows.
    std::optional<std::int64_t> confirmSeconds;  // empty: the default (20)
    const char* stage;
    const char* text;
    bool opened;
    bool withdrawn;
  } cases[] = {
      {"paused", spooler::PrinterStatus{PrinterState::paused, {"paused"}, 1}, {JobPhase::taken, ""}, {}, "printer",
       "Printer Kitchen Printer is paused: paused", false, false},
      {"offline", spooler::PrinterStatus{PrinterState::offline, {"connection-refused"}, 0}, {JobPhase::taken, ""}, {},
       "printer", "Printer Kitchen Printer is offline: connection-refused", false, false},
      {"error", spooler::PrinterStatus{PrinterState::error, {"media-empty-error", "media-needed"}, 0},
       {JobPhase::taken, ""}, {}, "printer", "Printer Kitchen Printer is error: media-empty-error, media-needed", false,
       false},
      {"not taken in time", std::nullopt, {JobPhase::waiting, "connecting-to-device"}, 3, "confirm",
       "Printer Kitchen Printer did not print the job within 3s (connecting-to-device); the job was withdrawn", true,
       true},
      {"not taken in the default time", std::nullopt, {JobPhase::waiting, ""}, {}, "confirm",
       "Printer Kitchen Printer did not print the job within 20s (no word from the spooler); the job was withdrawn",
       true, true},
      {"failed", std::nullopt, {JobPhase::failed, "job-aborted-by-system"}, {}, "confirm",
       "Printer Kitchen Printer failed (job-aborted-by-system); the job was withdrawn", true, true},
  };
  for (const auto& c : cases) {
    auto cfg = shop(false);
    cfg.PrintConfirmSeconds = c.confirmSeconds;
    StoreScope store(cfg);
    FakeSpooler fake;
    FakeTracking tracking;
    // Set for some cases only; without an entry the printer counts as ready.
    if (c.status) tracking.statuses.emplace("Kitchen Printer", *c.status);
    tracking.progress = {c.progress};
    LogCapture lines;
    EventRecorder recorder(seams::printCapture);
    auto res = post(printBody("kitchen", {"black_16x2.png"}));
    EXPECT_EQ(res.status, 500) << c.name;
    // The outcome is "not_printed" in all the cases: either nothing was sent, or the withdrawal
    // succeeded.
    EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", c.text}, {"outcome", "not_printed"}, {"success", false}})))
        << c.name;
    EXPECT_EQ(lines.withPrefix("PRINT_ERROR:"), (std::vector<std::string>{std::string("PRINT_ERROR: ") + c.text}))
        << c.name;
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 2u) << c.name;
    EXPECT_EQ(evs[1].name, "POS_PRINT_JOB_ERROR");
    EXPECT_EQ(evs[1].properties, sortedObject({{"error", c.text},
                                               {"order_id", "A-17"},
                                               {"printer_name", "Kitchen Printer"},
                                               {"printer_type", "kitchen"},
                                               {"stage", c.stage}}))
        << c.name;
    // A printer that is not ready must be noticed before a job is opened; the other failures can
    // be seen only once there is one.
    EXPECT_EQ(fake.opens(), c.opened ? 1 : 0) << c.name;
    EXPECT_EQ(tracking.withdrawn().size(), c.withdrawn ? 1u : 0u) << c.name;
    if (c.withdrawn) {
      // The withdrawal has to name the right job: the fake is new in each round, so its first job
      // has the number 1.
      EXPECT_EQ(tracking.withdrawn()[0], (std::pair<std::string, std::uint32_t>{"Kitchen Printer", 1})) << c.name;
    }
  }
}

TEST_F(PrintHandler, ConfirmedJobsTellHowLongThePrinterTook) {
  using spooler::JobPhase;
  struct Case {
    const char* name;
    std::optional<std::int64_t> confirmSeconds;
    std::vector<spooler::JobProgress> progress;
    Result<spooler::Withdrawal> withdraw;
    std::optional<std::int64_t> confirmMs;  // empty: not in the event
    const char* outcome;
  } cases[] = {
      {"taken at once", {}, {{JobPhase::taken, ""}}, spooler::Withdrawal::withdrawn, 0, "printed"},
      {"taken after 4 questions",
       {},
       {{JobPhase::waiting, "job-printing"}, {JobPhase::waiting, ""}, {JobPhase::waiting, ""}, {JobPhase::taken, ""}},
       spooler::Withdrawal::withdrawn,
       30,
       "printed"},
      {"the withdrawal finds it taken", 1, {{JobPhase::waiting, ""}}, spooler::Withdrawal::taken, 1000, "printed"},
      {"confirmation off", 0, {{JobPhase::waiting, ""}}, spooler::Withdrawal::withdrawn, std::nullopt, "may_print"},
  };
  for (const auto& c : cases) {
    auto cfg = shop(false);
    cfg.PrintConfirmSeconds = c.confirmSeconds;
    StoreScope store(cfg);
    FakeSpooler fake;
    FakeTracking tracking;
    tracking.progress = c.progress;
    // Asked for only when the time runs out; in the other cases this answer has no effect.
    tracking.withdrawAnswer = c.withdraw;
    EventRecorder recorder(seams::printCapture);
    auto res = post(printBody("kitchen", {"black_16x2.png"}));
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, cat(R"({"outcome":")", c.outcome, R"(","success":true,"via":"fake"})")) << c.name;
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 2u) << c.name;
    EXPECT_EQ(evs[1].name, "POS_PRINT_JOB_SUCCESS") << c.name;
    if (c.confirmMs) {
      EXPECT_EQ(evs[1].properties["confirm_ms"], *c.confirmMs) << c.name;
      // The six properties of a success without confirmation, and confirm_ms.
      EXPECT_EQ(evs[1].properties.size(), 7u) << c.name;
    } else {
      EXPECT_FALSE(evs[1].properties.contains("confirm_ms")) << c.name;
      // With confirmation set to 0 the spooler is not asked about the job at all, which is why the
      // outcome stays "may_print".
      EXPECT_TRUE(tracking.questions().empty()) << c.name;
    }
  }
}

TEST_F(PrintHandler, AStatusThatCannotBeAskedDoesNotStopTheJob) {
  StoreScope store(shop(false));
  FakeSpooler fake;
  FakeTracking tracking;
  // The question itself fails, which says nothing about the printer. Refusing the job here would
  // stop printing whenever the status service has trouble.
  tracking.statuses.emplace("Kitchen Printer", fail("connection to the print service failed"));
  auto res = post(printBody("kitchen", {"black_16x2.png"}));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(fake.opens(), 1);
  // The cause goes into a warning, so the decision to send regardless can be traced.
  EXPECT_EQ(log.withPrefix("WARN:"),
            (std::vector<std::string>{"WARN: status of printer Kitchen Printer unknown (connection to the print "
                                      "service failed); sending the job anyway"}));
}

TEST_F(PrintHandler, JobWithoutTransportNameAnswersEmptyVia) {
  StoreScope store(shop(false));
  FakeSpooler fake;
  // The job comes without a transport name, and the answer keeps an empty "via" instead of
  // dropping the key.
  fake.withoutVia = true;
  auto res = post(printBody("kitchen", {"black_16x2.png"}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"outcome":"may_print","success":true,"via":""})") << "the spooler gave it no id to follow";
  auto ok = log.withPrefix("PRINT_SUCCESS:");
  ASSERT_EQ(ok.size(), 1u);
  // The line ends in a space, where the name would have followed.
  EXPECT_TRUE(ok[0].ends_with(" via ")) << ok[0];
}

TEST_F(PrintHandler, BadImagesAnswerWithTheirError) {
  StoreScope store(shop(false));
  struct Case {
    std::string body, error;
  };
  // Three ways for an image to fail: it arrives but is no picture, its scheme is refused, or its
  // URL is empty. The empty error in the last case means that just the beginning of the message is
  // compared.
  for (const auto& c : {Case{printBody("kitchen", {"not_png.png"}), "image: unknown format"},
                        Case{R"({"printer_type":"kitchen","image_urls":["file:///etc/passwd"]})",
                             "build request for file:///etc/passwd: unsupported protocol scheme \"file\""},
                        Case{R"({"printer_type":"kitchen","image_urls":[""]})", ""}}) {
    auto res = post(c.body);
    EXPECT_EQ(res.status, 500) << c.body;
    auto answer = Json::parse(res.body);
    EXPECT_EQ(answer["success"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(answer["error"], c.error);
    } else {
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("download : ")) << res.body;
    }
  }
  // One bad image is enough to keep the printer closed.
  EXPECT_EQ(spooler.opens(), 0);
}

// Another job holds most of the memory all jobs may hold: a job that would pass it waits
// for memory, prints once the other gives it back, and answers busy when its wait runs out
// (printing nothing). A job alone prints whatever it needs.
TEST_F(PrintHandler, AJobOverTheMemoryBudgetWaitsForItAndIsAnsweredBusyWhenItRunsOut) {
  StoreScope store(shop(false));
  const std::string body = printBody("kitchen", {"black_16x2.png"});
  // A budget of 1024 with 1000 taken leaves 24, which is too little for this job. It gives up
  // after 200 ms.
  RequestMemory small(1024, std::chrono::milliseconds(200));
  MemoryBudget::Hold other(small.budget);
  ASSERT_TRUE(other.grow(1000));

  auto busy = post(body, small);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"busy: too many large jobs at once","outcome":"not_printed","success":false})");
  EXPECT_TRUE(spooler.jobs().empty());
  EXPECT_EQ(printLines().back(), "PRINT_ERROR: busy: too many large jobs at once");
  // Just the 1000 of the other holder remain, so the refused job gave back whatever it had taken.
  EXPECT_EQ(small.budget.used(), 1000);

  // The wait is an hour, so a success within the test can come only from the memory being released
  // and not from a timeout.
  RequestMemory patient(1024, std::chrono::hours(1));
  MemoryBudget::Hold holder(patient.budget);
  ASSERT_TRUE(holder.grow(1000));
  http::Response waited;
  // On a thread of its own, because the post blocks until memory is free and this thread is the
  // one that frees it.
  std::thread job([&] { waited = post(body, patient); });
  // Returns once a job is really waiting. Without it the check below could pass simply because the
  // thread had not got that far.
  patient.budget.awaitWaiting(1);
  EXPECT_TRUE(spooler.jobs().empty()) << "printed before the memory was free";
  holder.release(1000);
  // Joined before `waited` is read, since the other thread writes it.
  job.join();
  EXPECT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(spooler.jobs().size(), 1u);
  EXPECT_EQ(patient.budget.used(), 0) << "the job kept memory after it ended";

  // The whole budget is 16 and nobody else holds any of it. A job that is alone goes ahead even
  // past the limit, or a large one could not be printed at all.
  RequestMemory tiny(16, std::chrono::milliseconds(200));
  EXPECT_EQ(post(body, tiny).status, 200) << "a job alone is never refused for its size";
  EXPECT_EQ(spooler.jobs().size(), 2u);
}

}  // namespace
}  // namespace quelta::print

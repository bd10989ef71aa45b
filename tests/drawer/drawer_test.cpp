// The drawer pulse and buzzer commands, and POST /drawer: the skip, the kick on each pin,
// and every failure stage with its log line, event and answer.
#include <gtest/gtest.h>

#include <functional>

#include "drawer/drawer.h"
#include "event_recorder.h"
#include "log_capture.h"
#include "print_fakes.h"

namespace quelta::drawer {
namespace {

using namespace quelta::testing;

// Only exactly 5 gives 1 in the third byte; the other pins tested give 0. 261 is 256 + 5, so a pin
// cut down to one byte before the comparison would pass for 5 and fail here.
TEST(DrawerBytes, PinFiveSelectsTheSecondConnector) {
  struct Case {
    std::int64_t pin;
    std::uint8_t m;
  };
  for (const auto& c : {Case{2, 0x00}, Case{5, 0x01}, Case{3, 0x00}, Case{0, 0x00}, Case{-5, 0x00},
                        Case{261, 0x00}}) {
    EXPECT_EQ(drawerBytes(c.pin), (Bytes{0x1B, 0x70, c.m, 0x19, 0xFA})) << c.pin;
  }
}

// The mode must match to the letter: another case or a trailing space gives no bytes at all, not a
// default sound.
TEST(BuzzerBytes, ByMode) {
  EXPECT_EQ(buzzerBytes("bill"), (Bytes{0x1B, 0x42, 0x02, 0x02}));
  EXPECT_EQ(buzzerBytes("label"), bytesOf("SOUND 2,100\r\n"));
  // Eleven characters plus CR and LF make 13, so a terminating NUL that slipped in from the
  // literal would be caught.
  EXPECT_EQ(buzzerBytes("label").size(), 13u);
  for (const char* mode : {"", "Bill", "LABEL", "kitchen", "bill "}) EXPECT_TRUE(buzzerBytes(mode).empty()) << mode;
}

// Starts from the default configuration, so a test states only what matters to it; std::nullopt
// stands for a shop with no drawer set up.
config::Config withDrawer(std::optional<config::CashDrawerConfig> drawer, bool beep = false) {
  auto c = config::DefaultConfig();
  c.CashDrawer = std::move(drawer);
  c.Beep = beep;
  return c;
}

// Calls the handlers directly, without a server. The fakes and recorders take effect by being
// constructed, as nothing passes them to the handler. Tests that loop over cases make new ones
// inside the loop, so each case counts only its own jobs, lines and events.
class DrawerKick : public ::testing::Test {
 protected:
  http::Response kick(const std::string& body = "") {
    http::Request req;
    req.method = "POST";
    req.path = "/drawer";
    req.body = body;
    // The address is fixed because the skip line in the log quotes it.
    req.clientIP = "192.168.1.20";
    http::Response res;
    handleDrawerKick(req, res);
    return res;
  }
  FakeSpooler spooler;
  LogCapture log;
  EventRecorder events{seams::drawerCapture};
};

TEST_F(DrawerKick, NotConfiguredIsSkipped) {
  // A drawer counts as not configured both when it is absent and when its printer name is empty;
  // the pin 5 of the second case changes nothing.
  for (auto drawer : {std::optional<config::CashDrawerConfig>(),
                      std::optional<config::CashDrawerConfig>(config::CashDrawerConfig{"", 5})}) {
    StoreScope store(withDrawer(drawer));
    LogCapture lines;
    auto res = kick();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body,
              R"({"outcome":"not_printed","reason":"cash drawer not configured","skipped":true,"success":true})");
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"DRAWER_SKIP: from 192.168.1.20 - cash drawer not configured"}));
  }
  // Checked after both cases: a skip answers before the spooler is opened and sends no event,
  // although its status is 200.
  EXPECT_EQ(spooler.opens(), 0);
  EXPECT_TRUE(events.events().empty());
}

// Only a printer reached directly can say whether the drawer is open; the answers when
// there is none to ask.
TEST_F(DrawerKick, DrawerStatusNeedsANetworkPrinter) {
  struct Case {
    std::optional<config::CashDrawerConfig> drawer;
    const char* error;
  } cases[] = {
      {std::nullopt, "cash drawer not configured"},
      {config::CashDrawerConfig{"Front Desk", 2},
       "Printer Front Desk cannot report the drawer: only network printers (tcp://) are asked directly"},
      {config::CashDrawerConfig{"tcp://10.0.0.5/x", 2},
       "Printer tcp://10.0.0.5/x did not report the drawer: invalid network printer address \"tcp://10.0.0.5/x\""},
  };
  for (const auto& c : cases) {
    StoreScope store(withDrawer(c.drawer));
    http::Request req;
    req.method = "GET";
    req.path = "/drawer/status";
    req.clientIP = "192.168.1.20";
    http::Response res;
    handleDrawerStatus(req, res);
    EXPECT_EQ(res.status, 500) << c.error;
    // A body that is not JSON becomes a null value here, so the comparison fails instead of an
    // empty result being read.
    EXPECT_EQ(parseFirstJsonValue(res.body).value_or(Json()), Json::object({{"error", c.error}, {"success", false}}));
  }
  EXPECT_EQ(spooler.opens(), 0);
}

TEST_F(DrawerKick, PulsesTheConfiguredPin) {
  // The pin reported in the log and the event is not always the configured one: 0 is reported as
  // 2, while 3 stays 3 although it sends the same bytes as 2.
  struct Case {
    std::int64_t configured, reported;
    std::uint8_t m;
  };
  for (const auto& c : {Case{2, 2, 0x00}, Case{5, 5, 0x01}, Case{3, 3, 0x00}, Case{0, 2, 0x00}}) {
    // Beep is switched on here, so a buzzer command sent along with the pulse would show up as
    // extra bytes or a second write.
    StoreScope store(withDrawer(config::CashDrawerConfig{"Front Desk", c.configured}, true));
    FakeSpooler fake;
    // With the fake's default progress the job is taken at once, which is why the outcome is
    // "printed" and confirm_ms is 0.
    FakeTracking tracking;
    LogCapture lines;
    EventRecorder recorder(seams::drawerCapture);
    // The body never counts, the beep setting neither.
    auto res = kick(R"({"pin":5,"printer_name":"Other"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"outcome":"printed","success":true,"via":"fake"})");
    auto jobs = fake.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].printer, "Front Desk");
    EXPECT_EQ(jobs[0].writes, (std::vector<Bytes>{{0x1B, 0x70, c.m, 0x19, 0xFA}})) << "one write of five bytes";
    EXPECT_EQ(jobs[0].closes, 1);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{cat("DRAWER_KICK: Front Desk pin ", c.reported, " via fake")}));
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_KICK");
    // Comparing the dumped text also pins the order of the keys, which the event sends sorted.
    EXPECT_EQ(evs[0].properties.dump(),
              cat(R"({"confirm_ms":0,"pin":)", c.reported, R"(,"printer_name":"Front Desk","via":"fake"})"));
  }
}

// Without job tracking a document the spooler got part of cannot be withdrawn: it may print.
TEST_F(DrawerKick, FailuresByStage) {
  // The stage both chooses the fault to arrange and is expected in the event. The answer to the
  // client names only the step that failed; the cause itself goes to the log line and the event's
  // error.
  struct Case {
    const char* stage;
    std::string answer, logLine, error;
    const char* outcome;
    std::string warning = "";  // the spooler's word on a pulse not handed over whole
  };
  StoreScope store(withDrawer(config::CashDrawerConfig{"Front Desk", 2}));
  for (const auto& c :
       {Case{"open", "Failed to open printer", "DRAWER_ERROR: open Front Desk: unknown printer", "unknown printer",
             "not_printed"},
        Case{"write", "Failed to write to printer; the ticket may still print",
             "DRAWER_ERROR: write to Front Desk: the printer is out of paper; the ticket may still print",
             "the printer is out of paper", "may_print",
             "WARN: job 1 on Front Desk was not handed over whole (write); withdrawing jobs is not "
             "available; the ticket may still print"},
        Case{"finalize", "Failed to finalize drawer kick; the ticket may still print",
             // A spooler error of two lines stays on one line of the log.
             "DRAWER_ERROR: finalize on Front Desk: \"end document: refused\\nclose printer: gone; the "
             "ticket may still print\"",
             "end document: refused\nclose printer: gone", "may_print",
             "WARN: job 1 on Front Desk was not handed over whole (finalize); withdrawing jobs is not "
             "available; the ticket may still print"}}) {
    FakeSpooler fake;
    const std::string stage = c.stage;
    if (stage == "open") fake.failOpen = Error("unknown printer");
    // A kick makes a single write, so 0 makes that one fail.
    if (stage == "write") fake.failWriteAt = 0;
    // The event must carry this text with its newline as it is, while the log line quotes the
    // whole message.
    if (stage == "finalize") fake.failClose = Error("end document: refused\nclose printer: gone");
    LogCapture lines;
    EventRecorder recorder(seams::drawerCapture);
    auto res = kick();
    EXPECT_EQ(res.status, 500) << stage;
    EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", c.answer}, {"outcome", c.outcome}, {"success", false}})));
    std::vector<std::string> expected{c.logLine};
    // The spooler's warning comes first, because the attempt to withdraw the job is over before
    // the drawer logs its own error. An open that fails leaves no job and so no warning.
    if (!c.warning.empty()) expected.insert(expected.begin(), c.warning);
    EXPECT_EQ(lines.lines(), expected);
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_ERROR");
    EXPECT_EQ(evs[0].properties.dump(),
              encodeJson(sortedObject({{"error", c.error}, {"printer_name", "Front Desk"}, {"stage", c.stage}})));
    auto jobs = fake.jobs();
    // With no job ever made there is nothing that could still print, hence "not_printed" for this
    // stage alone.
    if (stage == "open") {
      EXPECT_TRUE(jobs.empty());
    } else {
      ASSERT_EQ(jobs.size(), 1u);
      // In the finalize case it is the close itself that fails, so a count of 1 also shows that it
      // is not tried again.
      EXPECT_EQ(jobs[0].closes, 1) << "closed once, also after a failed write";
    }
  }
}

// A job that cannot be followed is no failure: the answer stays 200 with success true, and only
// the outcome drops to "may_print". The empty transport name leaves the log line ending in "via "
// with its space. The configured pin 0 is reported as 2 here too.
TEST_F(DrawerKick, JobWithoutTransportName) {
  StoreScope store(withDrawer(config::CashDrawerConfig{"Front Desk", 0}));
  FakeSpooler fake;
  fake.withoutVia = true;
  LogCapture lines;
  auto res = kick();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"outcome":"may_print","success":true,"via":""})") << "the spooler gave it no id to follow";
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"WARN: job on Front Desk cannot be followed (the spooler gave it no "
                                                     "id); the printer's taking it is not confirmed",
                                                     "DRAWER_KICK: Front Desk pin 2 via "}));
}

// A kick's answer and its log line say what became of it, as a print job's do.
TEST_F(DrawerKick, EveryAnswerSaysWhatBecameOfTheKick) {
  using spooler::JobPhase;
  const std::string may = "; the ticket may still print";
  struct Case {
    const char* name;
    std::function<void(config::Config&, FakeSpooler&, FakeTracking&)> arrange;
    int status;
    std::string answer;
    std::string logLine;  // the last line
  };
  // Status and outcome are separate. A 200 may still be "may_print", when confirmation is off. A
  // 500 is "not_printed" only if the job was withdrawn; if the withdrawal came too late or failed,
  // the outcome is "may_print" and both the answer and the log line end with the warning about the
  // ticket.
  const std::vector<Case> cases = {
      {"taken", [](auto&, auto&, auto&) {}, 200, R"({"outcome":"printed","success":true,"via":"fake"})",
       "DRAWER_KICK: Front pin 2 via fake"},
      {"confirmation off", [](auto& cfg, auto&, auto&) { cfg.PrintConfirmSeconds = 0; }, 200,
       R"({"outcome":"may_print","success":true,"via":"fake"})", "DRAWER_KICK: Front pin 2 via fake"},
      {"write fails, withdrawn in time", [](auto&, auto& fake, auto&) { fake.failWriteAt = 0; }, 500,
       R"({"error":"Failed to write to printer","outcome":"not_printed","success":false})",
       "DRAWER_ERROR: write to Front: the printer is out of paper"},
      {"write fails while the printer was being sent it",
       [](auto&, auto& fake, auto& tracking) {
         fake.failWriteAt = 0;
         // The withdrawal itself did not fail, but it came after the printer had begun to receive
         // the job, so the result is the same as for a refused one.
         tracking.withdrawAnswer = spooler::Withdrawal::tooLate;
       },
       500,
       R"({"error":"Failed to write to printer; the ticket may still print","outcome":"may_print","success":false})",
       "DRAWER_ERROR: write to Front: the printer is out of paper" + may},
      {"finalize fails and cannot be withdrawn",
       [](auto&, auto& fake, auto& tracking) {
         fake.failClose = Error("end document: refused");
         tracking.withdrawAnswer = fail("forbidden");
       },
       500,
       R"({"error":"Failed to finalize drawer kick; the ticket may still print","outcome":"may_print",)"
       R"("success":false})",
       "DRAWER_ERROR: finalize on Front: end document: refused" + may},
      {"not taken, and the withdrawal fails",
       [](auto&, auto&, auto& tracking) {
         // A job that stays waiting uses up the 5 seconds of PrintConfirmSeconds. As the
         // withdrawal then fails too, one error text carries both reasons.
         tracking.progress = {{JobPhase::waiting, ""}};
         tracking.withdrawAnswer = fail("forbidden");
       },
       500,
       R"({"error":"Printer Front did not print the job within 5s (no word from the spooler); withdrawing the job )"
       R"(failed: forbidden; the ticket may still print","outcome":"may_print","success":false})",
       "DRAWER_ERROR: Printer Front did not print the job within 5s (no word from the spooler); withdrawing the job "
       "failed: forbidden; the ticket may still print"},
  };
  for (const auto& c : cases) {
    auto cfg = withDrawer(config::CashDrawerConfig{"Front", 2});
    cfg.PrintConfirmSeconds = 5;
    FakeSpooler fake;
    FakeTracking tracking;
    // Must run before the StoreScope below is built from cfg, since the "confirmation off" case
    // changes the configuration itself.
    c.arrange(cfg, fake, tracking);
    StoreScope store(cfg);
    LogCapture lines;
    auto res = kick();
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
    // Stops the test on an empty log, where back() would be undefined behaviour.
    ASSERT_FALSE(lines.lines().empty()) << c.name;
    // Only the last line is compared, because warnings about the job can come before it.
    EXPECT_EQ(lines.lines().back(), c.logLine) << c.name;
  }
}

TEST_F(DrawerKick, ReadinessConfirmationAndConfirmMs) {
  using spooler::JobPhase;
  using spooler::PrinterState;
  // A printer known to be paused or offline is refused before the spooler is opened, so opens is 0
  // and the stage is "printer". Trouble found once the job is handed over has the stage "confirm"
  // and opens 1. Reasons follow the state after a colon, and an empty list leaves the colon out:
  // "Printer Front is offline".
  struct Case {
    const char* name;
    // With no status set for the printer the kick goes ahead; not knowing its state does not count
    // as not ready.
    std::optional<spooler::PrinterStatus> status;
    spooler::JobProgress progress;
    const char* stage;  // empty: kicked
    const char* text;
    int opens;
  } cases[] = {
      {"paused", spooler::PrinterStatus{PrinterState::paused, {"not-accepting-jobs"}, 0}, {JobPhase::taken, ""},
       "printer", "Printer Front is paused: not-accepting-jobs", 0},
      {"offline", spooler::PrinterStatus{PrinterState::offline, {}, 0}, {JobPhase::taken, ""}, "printer",
       "Printer Front is offline", 0},
      {"failed", std::nullopt, {JobPhase::failed, "printer offline"}, "confirm",
       "Printer Front failed (printer offline); the job was withdrawn", 1},
      {"not taken", std::nullopt, {JobPhase::waiting, ""}, "confirm",
       "Printer Front did not print the job within 5s (no word from the spooler); the job was withdrawn", 1},
      {"taken", std::nullopt, {JobPhase::taken, ""}, "", "", 1},
  };
  for (const auto& c : cases) {
    auto cfg = withDrawer(config::CashDrawerConfig{"Front", 5});
    cfg.PrintConfirmSeconds = 5;
    StoreScope store(cfg);
    FakeSpooler fake;
    FakeTracking tracking;
    // The key must be the printer name from the configuration above, or the state would not be
    // found for it.
    if (c.status) tracking.statuses.emplace("Front", *c.status);
    tracking.progress = {c.progress};
    LogCapture lines;
    EventRecorder recorder(seams::drawerCapture);
    auto res = kick();
    auto evs = recorder.events();
    // Each kick that is not skipped sends exactly one event, for success or for error, never both.
    ASSERT_EQ(evs.size(), 1u) << c.name;
    EXPECT_EQ(fake.opens(), c.opens) << c.name;
    // True for the empty string, whose first character is the terminating NUL.
    if (*c.stage == 0) {
      EXPECT_EQ(res.status, 200) << c.name;
      EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_KICK");
      EXPECT_EQ(evs[0].properties,
                sortedObject({{"confirm_ms", 0}, {"pin", 5}, {"printer_name", "Front"}, {"via", "fake"}}));
      continue;
    }
    EXPECT_EQ(res.status, 500) << c.name;
    // All failing cases here end as "not_printed": either nothing was sent, or the job was
    // withdrawn in time.
    EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", c.text}, {"outcome", "not_printed"}, {"success", false}})))
        << c.name;
    // Filtered by prefix so that other lines logged on the way do not matter; there must still be
    // exactly one error line.
    EXPECT_EQ(lines.withPrefix("DRAWER_ERROR:"), (std::vector<std::string>{std::string("DRAWER_ERROR: ") + c.text}))
        << c.name;
    EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_ERROR");
    // The stage appears in the event only; the answer and the log line give just the text.
    EXPECT_EQ(evs[0].properties, sortedObject({{"error", c.text}, {"printer_name", "Front"}, {"stage", c.stage}}))
        << c.name;
  }
}

}  // namespace
}  // namespace quelta::drawer

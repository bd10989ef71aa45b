// The drawer pulse and buzzer commands, and POST /drawer: the skip, the kick on each pin,
// and every failure stage with its log line, event and answer.
#include <gtest/gtest.h>

#include "drawer/drawer.h"
#include "event_recorder.h"
#include "log_capture.h"
#include "print_fakes.h"

namespace quelta::drawer {
namespace {

using namespace quelta::testing;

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

TEST(BuzzerBytes, ByMode) {
  EXPECT_EQ(buzzerBytes("bill"), (Bytes{0x1B, 0x42, 0x02, 0x02}));
  EXPECT_EQ(buzzerBytes("label"), bytesOf("SOUND 2,100\r\n"));
  EXPECT_EQ(buzzerBytes("label").size(), 13u);
  for (const char* mode : {"", "Bill", "LABEL", "kitchen", "bill "}) EXPECT_TRUE(buzzerBytes(mode).empty()) << mode;
}

config::Config withDrawer(std::optional<config::CashDrawerConfig> drawer, bool beep = false) {
  auto c = config::DefaultConfig();
  c.CashDrawer = std::move(drawer);
  c.Beep = beep;
  return c;
}

class DrawerKick : public ::testing::Test {
 protected:
  http::Response kick(const std::string& body = "") {
    http::Request req;
    req.method = "POST";
    req.path = "/drawer";
    req.body = body;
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
  for (auto drawer : {std::optional<config::CashDrawerConfig>(),
                      std::optional<config::CashDrawerConfig>(config::CashDrawerConfig{"", 5})}) {
    StoreScope store(withDrawer(drawer));
    LogCapture lines;
    auto res = kick();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"reason":"cash drawer not configured","skipped":true,"success":true})");
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"DRAWER_SKIP: from \"192.168.1.20\" - cash drawer not configured"}));
  }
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
    EXPECT_EQ(parseFirstJsonValue(res.body).value_or(Json()), Json::object({{"error", c.error}, {"success", false}}));
  }
  EXPECT_EQ(spooler.opens(), 0);
}

TEST_F(DrawerKick, PulsesTheConfiguredPin) {
  struct Case {
    std::int64_t configured, reported;
    std::uint8_t m;
  };
  for (const auto& c : {Case{2, 2, 0x00}, Case{5, 5, 0x01}, Case{3, 3, 0x00}, Case{0, 2, 0x00}}) {
    StoreScope store(withDrawer(config::CashDrawerConfig{"Front Desk", c.configured}, true));
    FakeSpooler fake;
    FakeTracking tracking;
    LogCapture lines;
    EventRecorder recorder(seams::drawerCapture);
    // The body never counts, the beep setting neither.
    auto res = kick(R"({"pin":5,"printer_name":"Other"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"success":true,"via":"fake"})");
    auto jobs = fake.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].printer, "Front Desk");
    EXPECT_EQ(jobs[0].writes, (std::vector<Bytes>{{0x1B, 0x70, c.m, 0x19, 0xFA}})) << "one write of five bytes";
    EXPECT_EQ(jobs[0].closes, 1);
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{cat("DRAWER_KICK: Front Desk pin ", c.reported, " via fake")}));
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_KICK");
    EXPECT_EQ(evs[0].properties.dump(),
              cat(R"({"confirm_ms":0,"pin":)", c.reported, R"(,"printer_name":"Front Desk","via":"fake"})"));
  }
}

TEST_F(DrawerKick, FailuresByStage) {
  struct Case {
    const char* stage;
    std::string answer, logLine, error;
    std::string warning = "";  // the spooler's word on a pulse not handed over whole
  };
  StoreScope store(withDrawer(config::CashDrawerConfig{"Front Desk", 2}));
  for (const auto& c : {Case{"open", "Failed to open printer", "DRAWER_ERROR: open Front Desk: unknown printer",
                             "unknown printer"},
                        Case{"write", "Failed to write to printer",
                             "DRAWER_ERROR: write to Front Desk: the printer is out of paper",
                             "the printer is out of paper",
                             "WARN: job 1 on Front Desk was not handed over whole (write); withdrawing jobs is not "
                             "available; the ticket may still print"},
                        Case{"finalize", "Failed to finalize drawer kick",
                             "DRAWER_ERROR: finalize on Front Desk: end document: refused\nclose printer: gone",
                             "end document: refused\nclose printer: gone",
                             "WARN: job 1 on Front Desk was not handed over whole (finalize); withdrawing jobs is not "
                             "available; the ticket may still print"}}) {
    FakeSpooler fake;
    const std::string stage = c.stage;
    if (stage == "open") fake.failOpen = "unknown printer";
    if (stage == "write") fake.failWriteAt = 0;
    if (stage == "finalize") fake.failClose = "end document: refused\nclose printer: gone";
    LogCapture lines;
    EventRecorder recorder(seams::drawerCapture);
    auto res = kick();
    EXPECT_EQ(res.status, 500) << stage;
    EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", c.answer}, {"success", false}})));
    std::vector<std::string> expected{c.logLine};
    if (!c.warning.empty()) expected.insert(expected.begin(), c.warning);
    EXPECT_EQ(lines.lines(), expected);
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_ERROR");
    EXPECT_EQ(evs[0].properties.dump(),
              encodeJson(sortedObject({{"error", c.error}, {"printer_name", "Front Desk"}, {"stage", c.stage}})));
    auto jobs = fake.jobs();
    if (stage == "open") {
      EXPECT_TRUE(jobs.empty());
    } else {
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0].closes, 1) << "closed once, also after a failed write";
    }
  }
}

TEST_F(DrawerKick, JobWithoutTransportName) {
  StoreScope store(withDrawer(config::CashDrawerConfig{"Front Desk", 0}));
  FakeSpooler fake;
  fake.withoutVia = true;
  LogCapture lines;
  auto res = kick();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"success":true,"via":""})");
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"WARN: job on Front Desk cannot be followed (the spooler gave it no "
                                                     "id); the printer's taking it is not confirmed",
                                                     "DRAWER_KICK: Front Desk pin 2 via "}));
}

TEST_F(DrawerKick, ReadinessConfirmationAndConfirmMs) {
  using spooler::JobPhase;
  using spooler::PrinterState;
  struct Case {
    const char* name;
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
    if (c.status) tracking.statuses.emplace("Front", *c.status);
    tracking.progress = {c.progress};
    LogCapture lines;
    EventRecorder recorder(seams::drawerCapture);
    auto res = kick();
    auto evs = recorder.events();
    ASSERT_EQ(evs.size(), 1u) << c.name;
    EXPECT_EQ(fake.opens(), c.opens) << c.name;
    if (*c.stage == 0) {
      EXPECT_EQ(res.status, 200) << c.name;
      EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_KICK");
      EXPECT_EQ(evs[0].properties,
                sortedObject({{"confirm_ms", 0}, {"pin", 5}, {"printer_name", "Front"}, {"via", "fake"}}));
      continue;
    }
    EXPECT_EQ(res.status, 500) << c.name;
    EXPECT_EQ(res.body, encodeJson(sortedObject({{"error", c.text}, {"success", false}}))) << c.name;
    EXPECT_EQ(lines.withPrefix("DRAWER_ERROR:"), (std::vector<std::string>{std::string("DRAWER_ERROR: ") + c.text}))
        << c.name;
    EXPECT_EQ(evs[0].name, "POS_CASH_DRAWER_ERROR");
    EXPECT_EQ(evs[0].properties, sortedObject({{"error", c.text}, {"printer_name", "Front"}, {"stage", c.stage}}))
        << c.name;
  }
}

}  // namespace
}  // namespace quelta::drawer

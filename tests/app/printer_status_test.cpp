/*
 * Drives the status and printer test handlers in process and compares their JSON answers with
 * exact expected entries. The fixture gives each test a fresh configuration store in its own
 * temporary directory, and configure writes the printer names into it. A test then puts a spooler
 * double in place, either a FakeSpooler or a Tracking behind an Override, before it makes the
 * request. The double has to exist before the call and outlive it, because the handler's questions
 * run on other threads and reach into the test's local variables. Network and preview printers
 * must be answered without the spooler being asked.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/api.h"
#include "app/seams.h"
#include "spooler/fake/spooler_fake.h"

namespace fs = std::filesystem;

namespace quelta::api {
namespace {

using spooler::PrinterState;
using spooler::PrinterStatus;

// The test's name and a random number keep two processes running the same case apart. It reads
// current_test_info, so it may only be called while a test is running, which holds for the
// fixture's member initialisers.
fs::path freshDir() {
  auto dir = fs::temp_directory_path() /
             ("quelta-status-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
              std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A spooler's tracking that answers from a table (a printer not in it is missing).
struct FakeSpooler : spooler::fake::Tracking {
  // The tests only declare a FakeSpooler before the request and hand it to nobody. The answer in
  // `others` serves names without an entry in `statuses`, so a name that reaches the spooler by
  // mistake shows up as "missing".
  FakeSpooler() : spooler::fake::Tracking(askStatus) { others = PrinterStatus{PrinterState::missing, {}, 0}; }
  // How often each printer was asked.
  std::map<std::string, int> asked() const {
    // A name's first ++ starts from zero, so a printer asked twice counts 2 and one never asked
    // has no entry at all. Comparing the whole map therefore also catches questions that nobody
    // expected.
    std::map<std::string, int> out;
    for (const auto& name : statusAsked()) ++out[name];
    return out;
  }
};

class PrinterStatusTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the store is still in place here. With the error
  // code remove_all does not throw, and a directory that cannot be deleted does not fail the test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Names the printers of the slots (and of the drawer when `drawer` is not empty).
  void configure(std::map<std::string, std::string> slots, std::string drawer = "") {
    // Starts from the defaults each time, so a call replaces the whole configuration and the slots
    // not named stay unconfigured. A failed ASSERT leaves only this helper; the test that called
    // it goes on.
    config::Config c = config::DefaultConfig();
    for (auto& [key, name] : slots) c.Printers[key].PrinterName = name;
    if (!drawer.empty()) c.CashDrawer = config::CashDrawerConfig{drawer, 5};
    ASSERT_TRUE(config::printerStore->Set(c));
  }
  // Calls the handler directly, so the router and its access rules play no part in these tests.
  http::Response get() {
    http::Request r;
    r.method = "GET";
    r.path = "/printers/status";
    http::Response res;
    handlePrinterStatus(r, res);
    return res;
  }
  // Must stay declared before store_: members are initialised in the order of declaration, and the
  // store's path is built from this one.
  fs::path dir_ = freshDir();
  seams::Override<std::shared_ptr<config::ConfigStore>> store_{seams::printerStore,
                                                               config::NewConfigStore(dir_ / "config.json")};
};

// The full entry for a slot without a printer. Its keys are in alphabetical order, as the encoder
// writes them, since it is pasted into bodies that are compared as text.
const std::string unconfigured = R"({"pending_jobs":0,"printer_name":"","reasons":[],"state":"unconfigured"})";

TEST_F(PrinterStatusTest, EverySlotUnconfiguredAsksNothing) {
  // Configures nothing; the fake is here only to show that no question was asked, not even with an
  // empty name.
  FakeSpooler fake;
  auto res = get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"data":{"cash_drawer":)" + unconfigured + R"(,"complete":)" + unconfigured +
                          R"(,"kitchen":)" + unconfigured + R"(,"label":)" + unconfigured + R"(,"payment":)" +
                          unconfigured + R"(},"success":true})");
  EXPECT_TRUE(fake.asked().empty());
}

// Each state the spooler gives is reported under its name, with its reasons and queue.
TEST_F(PrinterStatusTest, EveryState) {
  struct Case {
    PrinterStatus status;
    const char* entry;
  } cases[] = {
      {{PrinterState::ready, {}, 0}, R"({"pending_jobs":0,"printer_name":"Bếp 80","reasons":[],"state":"ready"})"},
      {{PrinterState::busy, {"processing"}, 3},
       R"({"pending_jobs":3,"printer_name":"Bếp 80","reasons":["processing"],"state":"busy"})"},
      {{PrinterState::paused, {"paused", "not-accepting-jobs"}, 1},
       R"({"pending_jobs":1,"printer_name":"Bếp 80","reasons":["paused","not-accepting-jobs"],"state":"paused"})"},
      {{PrinterState::offline, {"connection-refused"}, 2},
       R"({"pending_jobs":2,"printer_name":"Bếp 80","reasons":["connection-refused"],"state":"offline"})"},
      {{PrinterState::error, {"media-empty-error"}, 0},
       R"({"pending_jobs":0,"printer_name":"Bếp 80","reasons":["media-empty-error"],"state":"error"})"},
      {{PrinterState::missing, {}, 0}, R"({"pending_jobs":0,"printer_name":"Bếp 80","reasons":[],"state":"missing"})"},
  };
  configure({{"kitchen", "Bếp 80"}});
  for (const auto& c : cases) {
    // A new fake for each case starts the counts at zero; with one shared by the loop, the second
    // case would already count 2.
    FakeSpooler fake;
    fake.statuses.emplace("Bếp 80", c.status);
    auto res = get();
    EXPECT_EQ(res.status, 200);
    // The other four entries must stay unconfigured whatever the kitchen's state is, and the
    // answer stays 200 even when the printer is in error or missing.
    EXPECT_EQ(res.body, R"({"data":{"cash_drawer":)" + unconfigured + R"(,"complete":)" + unconfigured +
                            R"(,"kitchen":)" + c.entry + R"(,"label":)" + unconfigured + R"(,"payment":)" +
                            unconfigured + R"(},"success":true})");
    EXPECT_EQ(fake.asked(), (std::map<std::string, int>{{"Bếp 80", 1}}));
  }
}

// A printer shared by slots and the drawer is asked once; every slot shows its answer.
// A spooler that cannot be asked makes that printer's entry an error with its text.
TEST_F(PrinterStatusTest, SharedPrinterAskedOnceAndErrorsAsReasons) {
  // Five entries but three distinct printers: "Front" serves payment, complete and the drawer, so
  // three questions are expected and not five.
  configure({{"payment", "Front"}, {"complete", "Front"}, {"kitchen", "Back"}, {"label", "Tem"}}, "Front");
  FakeSpooler fake;
  fake.statuses.emplace("Front", PrinterStatus{PrinterState::busy, {}, 1});
  // The table can hold a failed Result as well as a status. Its text must become the entry's only
  // reason, with a queue of 0.
  fake.statuses.emplace("Back", fail("scheduler is down"));
  fake.statuses.emplace("Tem", PrinterStatus{PrinterState::ready, {}, 0});
  auto data = parseJsonDocument(get().body).value().at("data");
  // Compared as parsed values, so the order of keys does not matter here, unlike in the
  // comparisons through encodeJson.
  const Json front = parseJsonDocument(R"({"pending_jobs":1,"printer_name":"Front","reasons":[],"state":"busy"})").value();
  EXPECT_EQ(data.at("payment"), front);
  EXPECT_EQ(data.at("complete"), front);
  EXPECT_EQ(data.at("cash_drawer"), front);
  EXPECT_EQ(encodeJson(data.at("kitchen")),
            R"({"pending_jobs":0,"printer_name":"Back","reasons":["scheduler is down"],"state":"error"})");
  EXPECT_EQ(data.at("label").at("state"), "ready");
  EXPECT_EQ(fake.asked(), (std::map<std::string, int>{{"Back", 1}, {"Front", 1}, {"Tem", 1}}));
}

// A default Tracking has no status operation, so there is nothing to call for "Tem". Its entry has
// to say so, while slots without a printer are still reported as unconfigured.
TEST_F(PrinterStatusTest, NoStatusOperationIsAnError) {
  configure({{"label", "Tem"}});
  seams::Override t(seams::spoolerTracking, spooler::Tracking{});
  auto data = parseJsonDocument(get().body).value().at("data");
  EXPECT_EQ(encodeJson(data.at("label")),
            R"({"pending_jobs":0,"printer_name":"Tem","reasons":["status not available"],"state":"error"})");
  EXPECT_EQ(encodeJson(data.at("payment")), unconfigured);
}

// The printers are asked at the same time: each question waits until the other one has
// arrived too, which would not happen if they were asked one after the other.
TEST_F(PrinterStatusTest, PrintersAreAskedConcurrently) {
  configure({{"payment", "A"}, {"kitchen", "B"}});
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  spooler::Tracking t;
  // The first question raises arrived to 1 and waits, which releases the mutex; the second raises
  // it to 2 and wakes the first. Asked in turn, the first would time out after two seconds and its
  // entry would not be "ready". The test for exactly 2 relies on two distinct printers being
  // configured: a third could move the count to 3 before a waiter looks.
  t.status = [&](const std::string&) -> Result<PrinterStatus> {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(2), [&] { return arrived == 2; })) return fail("asked alone");
    // A default PrinterStatus is "ready", which the expectations below rely on.
    return PrinterStatus{};
  };
  seams::Override guard(seams::spoolerTracking, t);
  auto data = parseJsonDocument(get().body).value().at("data");
  EXPECT_EQ(data.at("payment").at("state"), "ready");
  EXPECT_EQ(data.at("kitchen").at("state"), "ready");
}

// A printer whose answer comes after the wait is offline ("no-answer"); the others are
// reported as they answered, and the slow question has ended when the answer is made.
TEST_F(PrinterStatusTest, LateAnswerIsOfflineAndItsThreadJoined) {
  // Slow sleeps for 400 ms against a wait of 300 ms, so its answer comes about 100 ms too late.
  constexpr auto wait = std::chrono::milliseconds(300);
  configure({{"payment", "Slow"}, {"label", "Quick"}});
  std::mutex mu;
  bool slowEnded = false;
  spooler::Tracking t;
  t.status = [&](const std::string& name) -> Result<PrinterStatus> {
    if (name == "Slow") {
      // Starts after the handler's clock did, so it answers after the wait has ended.
      std::this_thread::sleep_for(wait + std::chrono::milliseconds(100));
      // The flag is written on the asking thread and read on the test's, hence the lock on both
      // sides.
      std::lock_guard lk(mu);
      slowEnded = true;
      return PrinterStatus{};
    }
    return PrinterStatus{PrinterState::busy, {}, 4};
  };
  seams::Override guard(seams::spoolerTracking, t);
  // Called directly because get() has no way to pass a shorter wait.
  Json data = printerStatusData(wait);
  {
    std::lock_guard lk(mu);
    // False here would mean that the call returned while the question was still running. That
    // thread would then use mu and slowEnded after the test had left them.
    EXPECT_TRUE(slowEnded);
  }
  EXPECT_EQ(encodeJson(data.at("payment")),
            R"({"pending_jobs":0,"printer_name":"Slow","reasons":["no-answer"],"state":"offline"})");
  EXPECT_EQ(encodeJson(data.at("label")),
            R"({"pending_jobs":4,"printer_name":"Quick","reasons":[],"state":"busy"})");
}

// A loopback port where nothing listens.
std::string closedPortName() {
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so a
  // connection to that port is refused at once instead of running into a timeout.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "tcp://127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

TEST_F(PrinterStatusTest, NetworkPrintersAreAskedThemselvesNotTheSpooler) {
  const std::string gone = closedPortName();
  // The same address serves a slot and the drawer, and one ordinary name stands beside them to
  // show that the spooler is still asked for that one.
  configure({{"payment", gone}, {"kitchen", "Kitchen"}}, gone);
  FakeSpooler fake;
  fake.statuses["Kitchen"] = PrinterStatus{};
  Json data = printerStatusData(printerStatusWait);
  const std::string offline =
      R"({"pending_jobs":0,"printer_name":")" + gone + R"(","reasons":["connection-refused"],"state":"offline"})";
  EXPECT_EQ(encodeJson(data.at("payment")), offline);
  EXPECT_EQ(encodeJson(data.at("cash_drawer")), offline);
  // The network address must not appear in this map. Had the spooler been asked about it, the fake
  // would have answered "missing" instead of "offline".
  EXPECT_EQ(fake.asked(), (std::map<std::string, int>{{"Kitchen", 1}}));
}

TEST_F(PrinterStatusTest, ThePreviewPrinterIsAlwaysReady) {
  configure({{"label", "preview:"}}, "");
  FakeSpooler fake;
  // The fake would answer "missing" for this name, so a "ready" entry cannot have come from it.
  Json data = printerStatusData(printerStatusWait);
  EXPECT_EQ(encodeJson(data.at("label")), R"({"pending_jobs":0,"printer_name":"preview:","reasons":[],"state":"ready"})");
  EXPECT_TRUE(fake.asked().empty()) << "the spooler is not asked";
}

TEST_F(PrinterStatusTest, TestingANetworkPrinterBeforeChoosingIt) {
  const std::string gone = closedPortName();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"printer_name":")" + gone + R"(","printer_type":"label"})", 200,
       R"({"data":{"pending_jobs":0,"printer_name":")" + gone +
           R"(","reasons":["connection-refused"],"state":"offline"},"success":true})"},
      {R"({"printer_name":"Kitchen"})", 400, R"({"error":"invalid network printer address","success":false})"},
      {R"({"printer_name":"tcp://10.0.0.5:99999"})", 400,
       R"({"error":"invalid network printer address","success":false})"},
      {R"({"printer_name":")" + gone + R"(","printer_type":"bar"})", 400,
       R"({"error":"unknown printer_type","success":false})"},
      {"[]", 400, R"({"error":"invalid request","success":false})"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.path = "/printers/test";
    r.body = c.body;
    http::Response res;
    // Called without the router, so the access rule of this route is not checked here.
    handlePrinterTest(r, res);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
}

}  // namespace
}  // namespace quelta::api

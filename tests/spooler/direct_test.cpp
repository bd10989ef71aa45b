// Network printers reached directly: their names, what their status answers mean, and
// jobs sent to a scripted printer on a loopback port that answers status requests the
// way receipt and label printers do.
#include "spooler/direct.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace quelta::spooler {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

TEST(DirectName, Parsing) {
  struct Case {
    const char* name;
    std::optional<DeviceAddress> want;
  } cases[] = {
      {"tcp://192.168.1.50", DeviceAddress{"192.168.1.50", 9100}},
      {"tcp://192.168.1.50:9101", DeviceAddress{"192.168.1.50", 9101}},
      {"TCP://Kitchen-Printer.local", DeviceAddress{"Kitchen-Printer.local", 9100}},
      {"tcp://[::1]:9100", DeviceAddress{"::1", 9100}},
      {"tcp://[fe80::1]", DeviceAddress{"fe80::1", 9100}},
      {"tcp://", std::nullopt},
      {"tcp://:9100", std::nullopt},
      {"tcp://10.0.0.9:0", std::nullopt},
      {"tcp://10.0.0.9:65536", std::nullopt},
      {"tcp://10.0.0.9:", std::nullopt},
      {"tcp://10.0.0.9/queue", std::nullopt},
      {"tcp://user@10.0.0.9", std::nullopt},
      {"tcp://[::1", std::nullopt},
      {"tcp://[nothing]:9100", std::nullopt},
      {"tcp://10.0.0.9:91x0", std::nullopt},
      {"socket://10.0.0.9", std::nullopt},
      {"Kitchen", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDirectName(c.name);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  EXPECT_TRUE(isDirectName("Tcp://x"));
  EXPECT_FALSE(isDirectName("tcp:/x"));
  EXPECT_FALSE(isDirectName("Bếp"));
}

TEST(DeviceStatus, EscposAnswers) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::array<std::uint8_t, 4> answers;  // DLE EOT 1, 2, 3, 4
    V conditions;
    PrinterState state;
  } cases[] = {
      {"ready, drawer closed", {0x12, 0x12, 0x12, 0x12}, {}, PrinterState::ready},
      {"drawer open", {0x16, 0x12, 0x12, 0x12}, {"drawer-open"}, PrinterState::ready},
      {"paper near end", {0x12, 0x12, 0x12, 0x1E}, {"media-low"}, PrinterState::ready},
      {"paper end", {0x1A, 0x32, 0x12, 0x7E}, {"media-empty"}, PrinterState::error},
      {"cover open", {0x1A, 0x16, 0x12, 0x12}, {"cover-open"}, PrinterState::error},
      {"fed by the button", {0x5A, 0x1A, 0x12, 0x12}, {"paper-feed"}, PrinterState::ready},
      {"auto-cutter error", {0x1A, 0x52, 0x1A, 0x12}, {"cutter-error"}, PrinterState::error},
      {"unrecoverable error", {0x1A, 0x52, 0x32, 0x12}, {"unrecoverable-error"}, PrinterState::error},
      {"recoverable error", {0x1A, 0x52, 0x52, 0x12}, {"recoverable-error"}, PrinterState::error},
      {"offline without a named cause", {0x1A, 0x12, 0x12, 0x12}, {"offline"}, PrinterState::offline},
      {"cover open and paper end, drawer open", {0x1E, 0x36, 0x12, 0x7E},
       {"cover-open", "media-empty", "drawer-open"}, PrinterState::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceStatus s = decodeEscposStatus(c.answers);
    EXPECT_EQ(s.conditions, c.conditions);
    EXPECT_EQ(printerStatusOf(s).state, c.state);
    EXPECT_EQ(printerStatusOf(s).reasons, c.conditions);
    ASSERT_TRUE(s.drawerOpen.has_value());
    EXPECT_EQ(*s.drawerOpen, (c.answers[0] & 0x04) != 0);
  }
  EXPECT_TRUE(isEscposAnswer(0x12));
  EXPECT_FALSE(isEscposAnswer(0x00));  // not an answer (an automatic status block, noise)
  EXPECT_FALSE(isEscposAnswer(0x92));
}

TEST(DeviceStatus, TsplAnswers) {
  using V = std::vector<std::string>;
  struct Case {
    std::uint8_t answer;
    V conditions;
    PrinterState state;
  } cases[] = {
      {0x00, {}, PrinterState::ready},
      {0x40, {}, PrinterState::ready},
      {0x01, {"head-open"}, PrinterState::error},
      {0x02, {"media-jam"}, PrinterState::error},
      {0x04, {"media-empty"}, PrinterState::error},
      {0x08, {"ribbon-empty"}, PrinterState::error},
      {0x10, {"paused"}, PrinterState::paused},
      {0x20, {"printing"}, PrinterState::busy},
      {0x80, {"other-error"}, PrinterState::error},
      {0x05, {"head-open", "media-empty"}, PrinterState::error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    DeviceStatus s = decodeTsplStatus(c.answer);
    EXPECT_EQ(s.conditions, c.conditions);
    EXPECT_EQ(printerStatusOf(s).state, c.state);
    EXPECT_FALSE(s.drawerOpen.has_value());
  }
}

TEST(DeviceStatus, WhatStopsAJob) {
  for (const char* c : {"offline", "cover-open", "media-empty", "cutter-error", "unrecoverable-error",
                        "recoverable-error", "head-open", "media-jam", "ribbon-empty", "paused", "other-error"})
    EXPECT_TRUE(stopsPrinting(c)) << c;
  for (const char* c : {"paper-feed", "media-low", "drawer-open", "printing"}) EXPECT_FALSE(stopsPrinting(c)) << c;
  DeviceStatus s{{"media-low", "drawer-open"}, true};
  EXPECT_EQ(warningConditions(s), std::vector<std::string>{"media-low"});
  EXPECT_TRUE(stoppingConditions(s).empty());
}

// A network printer on a loopback port, one connection at a time. It answers every
// status request it finds in the stream with the answers set for the moment (none when
// silent), keeps everything else a connection sent (stored before the connection is
// closed), and can be told to hold a finished connection open, or to close one after
// some bytes of its job.
class FakePrinter {
 public:
  struct Answers {
    std::array<std::uint8_t, 4> escpos{0x12, 0x12, 0x12, 0x12};
    std::uint8_t tspl = 0x00;
    bool silent = false;
  };

  FakePrinter() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakePrinter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      held_ = false;
    }
    changed_.notify_all();
    // A blocking accept wakes for a connection, not for the acceptor being closed.
    asio::io_context io;
    tcp::socket wake(io);
    boost::system::error_code ignored;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    thread_.join();
  }

  std::string name() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  void set(Answers a) {
    std::lock_guard lock(mu_);
    answers_ = a;
  }
  // Answers given once a connection has received this many bytes of its job.
  void setAfterJob(std::size_t jobBytes, Answers a) {
    std::lock_guard lock(mu_);
    afterBytes_ = jobBytes;
    after_ = a;
  }
  // Answers to requests that come after job bytes are held back until this many have
  // gathered, then sent together (a printer that works through its buffer late).
  void gatherLateAnswers(std::size_t count) {
    std::lock_guard lock(mu_);
    gather_ = count;
  }
  // The first requests that come after job bytes get no answer (a printer that does not
  // answer requests inside job data).
  void ignoreLateRequests(std::size_t count) {
    std::lock_guard lock(mu_);
    ignore_ = count;
  }
  void closeAfter(std::size_t bytes) {
    std::lock_guard lock(mu_);
    closeAfter_ = bytes;
  }
  // Keeps the next connections open once their sender has finished, until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Waits until this many connections have ended on the sender's side.
  void waitForJobs(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return jobs_.size() >= n; });
  }
  // What each finished connection sent, status requests left out.
  std::vector<Bytes> jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }

 private:
  void serve() {
    while (true) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      handle(s);
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !held_; });
      if (stopping_) return;
    }
  }

  static bool startsRequest(const Bytes& b, std::size_t i, std::size_t& len, int& which) {
    if (i + 3 > b.size()) return false;
    if (b[i] == 0x10 && b[i + 1] == 0x04 && b[i + 2] >= 1 && b[i + 2] <= 4) {
      len = 3;
      which = b[i + 2];
      return true;
    }
    if (b[i] == 0x1B && b[i + 1] == 0x21 && b[i + 2] == 0x3F) {
      len = 3;
      which = 0;
      return true;
    }
    return false;
  }

  void handle(tcp::socket& s) {
    Bytes all;
    Bytes job;
    Bytes late;
    std::size_t scanned = 0;
    while (true) {
      std::uint8_t chunk[4096];
      boost::system::error_code ec;
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      if (n == 0 && ec) break;
      all.insert(all.end(), chunk, chunk + n);
      Bytes reply;
      while (scanned < all.size()) {
        std::size_t len = 0;
        int which = 0;
        if (startsRequest(all, scanned, len, which)) {
          std::lock_guard lock(mu_);
          const Answers& a = afterBytes_ && job.size() >= *afterBytes_ ? after_ : answers_;
          const bool ignored = !job.empty() && ignored_ < ignore_ && ++ignored_;
          if (!a.silent && !ignored) {
            const std::uint8_t answer = which == 0 ? a.tspl : a.escpos[static_cast<std::size_t>(which - 1)];
            if (gather_ && !job.empty()) {
              late.push_back(answer);
              if (late.size() >= *gather_) reply.insert(reply.end(), late.begin(), late.end()), late.clear();
            } else {
              reply.push_back(answer);
            }
          }
          scanned += len;
          continue;
        }
        if (all.size() - scanned < 3 && (all[scanned] == 0x10 || all[scanned] == 0x1B)) break;  // wait for more
        job.push_back(all[scanned++]);
      }
      if (!reply.empty()) asio::write(s, asio::buffer(reply), ec);
      std::optional<std::size_t> cut;
      {
        std::lock_guard lock(mu_);
        cut = closeAfter_;
      }
      if (cut && job.size() >= *cut) {
        s.close(ec);  // unread data makes this a reset
        break;
      }
    }
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  Answers answers_;
  std::optional<std::size_t> afterBytes_;
  Answers after_;
  std::optional<std::size_t> closeAfter_;
  std::optional<std::size_t> gather_;
  std::size_t ignore_ = 0, ignored_ = 0;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<Bytes> jobs_;
};

// Quick limits: the status answers of a loopback printer come at once.
constexpr DirectLimits quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
                             std::chrono::milliseconds(200), std::chrono::milliseconds(2000)};

Bytes jobBytes(std::size_t n, std::uint8_t seed = 0x41) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i % 7);
  return b;
}

struct Told {
  std::vector<std::string> unknown, warnings;
};

SendOptions optionsTelling(Told& told, DeviceLanguage language = DeviceLanguage::escpos) {
  SendOptions o;
  o.confirmWithin = std::chrono::seconds(20);
  o.language = language;
  o.statusUnknown = [&told](const Error& e) { told.unknown.push_back(e.text()); };
  o.warn = [&told](const std::string& s) { told.warnings.push_back(s); };
  return o;
}

TEST(SendDirect, AReadyPrinterGetsTheWholeJobAndConfirmsIt) {
  FakePrinter printer;
  const std::vector<Bytes> buffers{jobBytes(70000), jobBytes(3, 0x61)};
  Told told;
  auto sent = sendDirect(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_EQ(sent->via, "tcp");
  EXPECT_TRUE(sent->confirmMs.has_value());
  Bytes want = buffers[0];
  want.insert(want.end(), buffers[1].begin(), buffers[1].end());
  ASSERT_EQ(printer.jobs().size(), 1u);
  EXPECT_EQ(printer.jobs()[0], want);
  EXPECT_TRUE(told.unknown.empty());
  EXPECT_TRUE(told.warnings.empty());
}

TEST(SendDirect, StoppingConditionsRefuseBeforeAnythingIsSent) {
  struct Case {
    DeviceLanguage language;
    FakePrinter::Answers answers;
    const char* conditions;
  } cases[] = {
      {DeviceLanguage::escpos, {{0x1A, 0x32, 0x12, 0x7E}, 0, false}, "media-empty"},
      {DeviceLanguage::escpos, {{0x1A, 0x16, 0x12, 0x12}, 0, false}, "cover-open"},
      {DeviceLanguage::tspl, {{}, 0x04, false}, "media-empty"},
      {DeviceLanguage::tspl, {{}, 0x11, false}, "head-open, paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conditions);
    FakePrinter printer;
    printer.set(c.answers);
    Told told;
    const std::vector<Bytes> buffers{jobBytes(100)};
    auto sent = sendDirect(printer.name(), buffers, optionsTelling(told, c.language), quick);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().stage, SendStage::printer);
    EXPECT_EQ(sent.error().error.text(), "Printer " + printer.name() + " is not ready: " + c.conditions);
    printer.waitForJobs(1);
    EXPECT_TRUE(printer.jobs()[0].empty());
  }
}

TEST(SendDirect, PaperNearItsEndPrintsWithAWarning) {
  FakePrinter printer;
  printer.set({{0x12, 0x12, 0x12, 0x1E}, 0, false});
  Told told;
  const std::vector<Bytes> buffers{jobBytes(500)};
  auto sent = sendDirect(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  ASSERT_EQ(told.warnings.size(), 1u);
  EXPECT_EQ(told.warnings[0], "printer " + printer.name() + " reports media-low; printing anyway");
  ASSERT_EQ(printer.jobs().size(), 1u);
  EXPECT_EQ(printer.jobs()[0], buffers[0]);
}

TEST(SendDirect, AnswersToRequestsHiddenInTheJobAreNotTakenForTheLastOnes) {
  // Image data may happen to hold a status request; the printer answers it too. Read as
  // the answer to DLE EOT 1, this paper answer would say "offline". The request lies in
  // one buffer, or across two.
  for (std::size_t split : {std::size_t{0}, std::size_t{30001}, std::size_t{30002}}) {
    SCOPED_TRACE(split);
    FakePrinter printer;
    printer.set({{0x12, 0x12, 0x12, 0x1E}, 0, false});
    printer.gatherLateAnswers(5);  // the hidden one and the four asked after the job
    Bytes job = jobBytes(60000);
    job[30000] = 0x10;
    job[30001] = 0x04;
    job[30002] = 0x04;
    std::vector<Bytes> buffers{job};
    if (split) buffers = {Bytes(job.begin(), job.begin() + split), Bytes(job.begin() + split, job.end())};
    Told told;
    auto sent = sendDirect(printer.name(), buffers, optionsTelling(told), quick);
    ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
    EXPECT_TRUE(sent->confirmMs.has_value());
  }
  // A printer that leaves requests inside job data unanswered is confirmed all the same.
  FakePrinter quiet;
  quiet.ignoreLateRequests(1);
  Bytes job = jobBytes(1000);
  job[500] = 0x10, job[501] = 0x04, job[502] = 0x01;
  Told told;
  const std::vector<Bytes> buffers{job};
  auto sent = sendDirect(quiet.name(), buffers, optionsTelling(told), quick);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_TRUE(sent->confirmMs.has_value());
}

TEST(SendDirect, WithConfirmationOffTheJobIsDoneOnceWritten) {
  FakePrinter printer;
  printer.setAfterJob(100, {{0x1A, 0x32, 0x12, 0x7E}, 0, false});  // would fail the confirmation
  Told told;
  SendOptions off = optionsTelling(told);
  off.confirmWithin = std::chrono::seconds(0);
  const std::vector<Bytes> buffers{jobBytes(100)};
  auto sent = sendDirect(printer.name(), buffers, off, quick);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_FALSE(sent->confirmMs.has_value());
  EXPECT_EQ(printer.jobs(), std::vector<Bytes>{buffers[0]});
}

TEST(SendDirect, ASilentPrinterIsPrintedToAsItIs) {
  FakePrinter printer;
  printer.set({{}, 0, true});
  Told told;
  const std::vector<Bytes> buffers{jobBytes(1000)};
  auto sent = sendDirect(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_FALSE(sent->confirmMs.has_value());
  EXPECT_EQ(told.unknown, std::vector<std::string>{"printer does not answer status requests"});
  ASSERT_EQ(printer.jobs().size(), 1u);
  EXPECT_EQ(printer.jobs()[0], buffers[0]);
}

TEST(SendDirect, AnErrorAfterTheJobIsNotCountedAsPrinted) {
  FakePrinter printer;
  printer.setAfterJob(1000, {{0x1A, 0x32, 0x12, 0x7E}, 0, false});
  Told told;
  const std::vector<Bytes> buffers{jobBytes(1000)};
  auto sent = sendDirect(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().stage, SendStage::confirm);
  EXPECT_EQ(sent.error().error.text(), "Printer " + printer.name() + " reported media-empty after the job");
}

TEST(SendDirect, APrinterThatClosesHalfWayFailsTheJob) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "answering");
    FakePrinter printer;
    printer.set({{0x12, 0x12, 0x12, 0x12}, 0, silent});
    printer.closeAfter(10000);
    Told told;
    const std::vector<Bytes> buffers{jobBytes(4 << 20)};
    auto sent = sendDirect(printer.name(), buffers, optionsTelling(told), quick);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().stage, SendStage::write) << sent.error().error.text();
  }
}

TEST(SendDirect, NothingListeningFailsToOpen) {
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  const std::string name = "tcp://127.0.0.1:" + std::to_string(port);
  Told told;
  const std::vector<Bytes> buffers{jobBytes(10)};
  auto sent = sendDirect(name, buffers, optionsTelling(told), quick);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().stage, SendStage::open);
  EXPECT_EQ(sent.error().error.text(), "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");

  auto bad = sendDirect("tcp://10.0.0.1/x", buffers, optionsTelling(told), quick);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().stage, SendStage::open);

  auto st = directStatus(name, DeviceLanguage::escpos, std::chrono::milliseconds(0), quick);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status.state, PrinterState::offline);
  EXPECT_EQ(st->status.reasons, std::vector<std::string>{"connection-refused"});
}

TEST(SendDirect, JobsToOnePrinterTakeTurnsInArrivalOrder) {
  FakePrinter printer;
  printer.hold();
  Told told;
  // The first job waits for the held printer to close for as long as the test needs.
  DirectLimits patient = quick;
  patient.closeWait = std::chrono::seconds(120);
  const std::vector<Bytes> first{jobBytes(2000, 0x30)}, second{jobBytes(2000, 0x50)};
  auto a = std::async(std::launch::async, [&] { return sendDirect(printer.name(), first, optionsTelling(told), patient); });
  printer.waitForJobs(1);
  // While the first job holds the printer, the status is "busy" without a connection.
  auto busy = directStatus(printer.name(), DeviceLanguage::escpos, std::chrono::milliseconds(0), quick);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status.state, PrinterState::busy);
  EXPECT_EQ(busy->status.pendingJobs, 1);
  // A job whose turn does not come within its wait fails at the printer stage.
  SendOptions impatient = optionsTelling(told);
  impatient.confirmWithin = std::chrono::seconds(1);
  auto late = sendDirect(printer.name(), second, impatient, quick);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().stage, SendStage::printer);
  EXPECT_EQ(late.error().error.text(),
            "Printer " + printer.name() + " is busy: 1 earlier job did not finish within 1s");

  auto b = std::async(std::launch::async, [&] { return sendDirect(printer.name(), second, optionsTelling(told), quick); });
  printer.release();
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_EQ(printer.jobs(), (std::vector<Bytes>{first[0], second[0]}));
}

TEST(DirectStatus, WhatThePrinterSays) {
  FakePrinter printer;
  printer.set({{0x16, 0x12, 0x12, 0x1E}, 0, false});
  auto st = directStatus(printer.name(), DeviceLanguage::escpos, std::chrono::milliseconds(0), quick);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status.state, PrinterState::ready);
  EXPECT_EQ(st->status.reasons, (std::vector<std::string>{"media-low", "drawer-open"}));
  ASSERT_TRUE(st->device && st->device->drawerOpen);
  EXPECT_TRUE(*st->device->drawerOpen);

  printer.set({{}, 0x20, false});
  auto label = directStatus(printer.name(), DeviceLanguage::tspl, std::chrono::milliseconds(0), quick);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->status.state, PrinterState::busy);

  printer.set({{}, 0, true});
  auto silent = directStatus(printer.name(), DeviceLanguage::escpos, std::chrono::milliseconds(0), quick);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->status.state, PrinterState::unknown);
  EXPECT_EQ(silent->status.reasons, std::vector<std::string>{"no-status-answer"});
  EXPECT_FALSE(silent->device.has_value());
}

}  // namespace
}  // namespace quelta::spooler

// Network printers reached directly: their names, what their status answers mean, the
// turns on them, and jobs sent to a scripted printer on a loopback port that answers
// status requests the way receipt and label printers do (also slowly, late, or while it
// serves another computer).
#include "spooler/direct.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "spooler/direct_answers.h"
#include "transport_contract.h"

namespace quelta::spooler {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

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
      {"tcp://[fe80::1%eth0]:9100", DeviceAddress{"fe80::1%eth0", 9100}},
      {"tcp://printer.lan.", DeviceAddress{"printer.lan.", 9100}},
      {"tcp://010.0.0.9", std::nullopt},
      {"tcp://10.0.0", std::nullopt},
      {"tcp://::1", std::nullopt},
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
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), cat("invalid network printer address ", quote(c.name)));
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
      // The head too hot: the printer holds the job until it has cooled.
      {"automatically recoverable error", {0x1A, 0x52, 0x52, 0x12}, {"recoverable-error"}, PrinterState::busy},
      // Bit 2 of the error cause is undefined in the command reference.
      {"undefined error bit", {0x12, 0x12, 0x16, 0x12}, {}, PrinterState::ready},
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
  // Answers are 0xx1xx10b; no byte of an automatic status back block (first byte 0xx1xx00b,
  // the others 0xx0xxxxb) is one, nor is noise.
  for (std::uint8_t b : {0x12, 0x16, 0x1A, 0x1E, 0x32, 0x52, 0x72, 0x7E}) EXPECT_TRUE(isEscposAnswer(b)) << int(b);
  for (std::uint8_t b : {0x10, 0x14, 0x18, 0x30, 0x50, 0x7C, 0x00, 0x0C, 0x60, 0x6F, 0x0F, 0x92, 0x13, 0x11})
    EXPECT_FALSE(isEscposAnswer(b)) << int(b);
}

TEST(DeviceStatus, TsplAnswers) {
  using V = std::vector<std::string>;
  struct Case {
    std::uint8_t answer;
    V conditions;
    PrinterState state;
  } cases[] = {
      {0x00, {}, PrinterState::ready},
      {0x01, {"head-open"}, PrinterState::error},
      {0x02, {"media-jam"}, PrinterState::error},
      {0x04, {"media-empty"}, PrinterState::error},
      {0x08, {"ribbon-empty"}, PrinterState::error},
      {0x10, {"paused"}, PrinterState::paused},
      {0x20, {"printing"}, PrinterState::busy},
      {0x40, {"cover-open"}, PrinterState::error},
      {0x80, {"other-error"}, PrinterState::error},
      {0x05, {"head-open", "media-empty"}, PrinterState::error},
      {0x60, {"printing", "cover-open"}, PrinterState::error},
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
  for (const char* c : {"offline", "cover-open", "media-empty", "cutter-error", "unrecoverable-error", "head-open",
                        "media-jam", "ribbon-empty", "paused", "other-error"})
    EXPECT_TRUE(stopsPrinting(c)) << c;
  for (const char* c : {"paper-feed", "media-low", "drawer-open", "printing", "recoverable-error"})
    EXPECT_FALSE(stopsPrinting(c)) << c;
  DeviceStatus s{{"media-low", "recoverable-error", "drawer-open"}, true};
  EXPECT_EQ(warningConditions(s), (std::vector<std::string>{"media-low", "recoverable-error"}));
  EXPECT_TRUE(stoppingConditions(s).empty());
}

TEST(DirectAnswers, HiddenRequestsAndTheLastRound) {
  struct Case {
    const char* what;
    std::vector<Bytes> buffers;
    DeviceLanguage language;
    std::size_t requests;
  } cases[] = {
      {"none", {{0x1B, 0x40, 0x10, 0x04}}, DeviceLanguage::escpos, 0},
      {"one inside", {{0x00, 0x10, 0x04, 0x02, 0x00}}, DeviceLanguage::escpos, 1},
      {"n out of range", {{0x10, 0x04, 0x05, 0x10, 0x04, 0x00}}, DeviceLanguage::escpos, 0},
      {"across two buffers", {{0x00, 0x10}, {0x04, 0x04, 0x00}}, DeviceLanguage::escpos, 1},
      {"across three buffers", {{0x10}, {0x04}, {0x01}}, DeviceLanguage::escpos, 1},
      {"back to back", {{0x10, 0x04, 0x01, 0x10, 0x04, 0x04}}, DeviceLanguage::escpos, 2},
      {"TSPL", {{'A', 0x1B, 0x21}, {0x3F, 0x1B, 0x21, 0x3F}}, DeviceLanguage::tspl, 2},
      {"TSPL ignores DLE EOT", {{0x10, 0x04, 0x01}}, DeviceLanguage::tspl, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(requestsIn(c.buffers, c.language), c.requests) << c.what;

  // The last round's answers only once every answer owed came.
  const Bytes got{0x1E, 0x12, 0x12, 0x12, 0x16};
  EXPECT_EQ(lastRound(got, 5, 4), (Bytes{0x12, 0x12, 0x12, 0x16}));
  EXPECT_EQ(lastRound(got, 6, 4), std::nullopt) << "an answer is still owed";
  EXPECT_EQ(lastRound(Bytes(got.begin(), got.begin() + 4), 5, 4), std::nullopt);
  EXPECT_EQ(lastRound(Bytes{0x00, 0x04}, 2, 1), (Bytes{0x04}));
  EXPECT_EQ(lastRound(Bytes{0x00}, 2, 1), std::nullopt) << "the answer to the hidden request is not the printer's word";
}

TEST(PrinterTurns, OneLinePerAddressInArrivalOrder) {
  PrinterTurns turns;
  const auto later = PrinterTurns::Clock::now() + 10s;
  auto a = turns.take({"10.0.0.5|9100"}, later);
  ASSERT_TRUE(a);
  // A name that resolved to two addresses, one of them the first's: the same printer.
  EXPECT_FALSE(turns.takeIfFree({"::1|9100", "10.0.0.5|9100"}));
  EXPECT_FALSE(turns.take({"::1|9100", "10.0.0.5|9100"}, PrinterTurns::Clock::now() + 20ms));
  EXPECT_EQ(turns.count({"::1|9100", "10.0.0.5|9100"}), 1u) << "a ticket that ran out leaves no place behind";
  // Another printer, or the same address on another port, is free.
  auto other = turns.takeIfFree({"10.0.0.6|9100"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(turns.takeIfFree({"10.0.0.5|9101"}));

  std::promise<PrinterTurns::Ticket> second;
  std::thread waiter([&] { second.set_value(*turns.take({"::1|9100", "10.0.0.5|9100"}, later)); });
  auto got = second.get_future();
  while (turns.count({"10.0.0.5|9100"}) < 2) std::this_thread::yield();  // the second is in the line
  EXPECT_EQ(got.wait_for(0s), std::future_status::timeout) << "the second took its turn while the first held it";
  EXPECT_EQ(turns.count({"::1|9100"}), 1u);
  turns.release(*a);
  turns.release(*a);  // a second release changes nothing
  const auto b = got.get();
  waiter.join();
  EXPECT_EQ(turns.count({"::1|9100", "10.0.0.5|9100"}), 1u);
  turns.release(b);
  turns.release(*other);
  EXPECT_EQ(turns.count({"::1|9100", "10.0.0.5|9100", "10.0.0.6|9100"}), 0u);
}

// A network printer on a loopback port, one connection at a time. It answers every
// status request it finds in the stream with the answers set for the moment (none when
// silent), keeps everything else a connection sent (stored before the connection is
// closed), and can be told to answer slowly or late, to read slowly or stop reading, to
// close a connection at once, half way or cleanly after the job, and to hold a finished
// connection open.
class FakePrinter {
 public:
  struct Answers {
    std::array<std::uint8_t, 4> escpos{0x12, 0x12, 0x12, 0x12};
    std::uint8_t tspl = 0x00;
    bool silent = false;
  };
  struct Setup {
    unsigned short port = 0;  // 0: any free one
    int receiveBuffer = 0;    // the connections' receive buffer (0: the system's)
  };

  FakePrinter() : FakePrinter(Setup{}) {}
  explicit FakePrinter(Setup setup) : acceptor_(io_) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), setup.port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (setup.receiveBuffer) acceptor_.set_option(asio::socket_base::receive_buffer_size(setup.receiveBuffer));
    acceptor_.bind(at);
    acceptor_.listen();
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

  unsigned short port() const { return port_; }
  std::string name() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  void set(Answers a) {
    std::lock_guard lock(mu_);
    answers_ = a;
  }
  // Answers given once a connection has received this many bytes of its job; the first
  // of them `gap` after its request came (a printer working through its buffer).
  void setAfterJob(std::size_t jobBytes, Answers a, std::chrono::milliseconds gap = 0ms) {
    std::lock_guard lock(mu_);
    afterBytes_ = jobBytes;
    after_ = a;
    gap_ = gap;
  }
  // The first answer to a request that comes after job bytes goes this long after it (a
  // printer that reads the job as it prints gets to it late).
  void delayFirstLateAnswer(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    lateDelay_ = delay;
  }
  // Each answer goes this long after its request came (a slow printer).
  void answerAfter(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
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
  // An automatic status block (4 bytes) goes before every answer.
  void sendStatusBlocks() {
    std::lock_guard lock(mu_);
    asb_ = true;
  }
  // Closes a connection after this many job bytes, with bytes unread (a reset).
  void closeAfter(std::size_t bytes) {
    std::lock_guard lock(mu_);
    closeAfter_ = bytes;
  }
  // Once a connection has sent this many job bytes, answers nothing more and closes it
  // cleanly after `requests` more status requests (nothing unread).
  void closeCleanlyAfter(std::size_t jobBytes, std::size_t requests) {
    std::lock_guard lock(mu_);
    cleanAfter_ = jobBytes;
    cleanRequests_ = requests;
  }
  // Closes the next `count` connections at once, reading nothing (it serves another computer).
  void closeAtOnce(std::size_t count) {
    std::lock_guard lock(mu_);
    closeAtOnce_ = count;
  }
  // Reads at most `chunk` bytes at a time, pausing `pause` after each read (a printer
  // that reads as fast as it prints).
  void readSlowly(std::size_t chunk, std::chrono::milliseconds pause) {
    std::lock_guard lock(mu_);
    chunk_ = chunk;
    pause_ = pause;
  }
  // Stops reading once a connection has sent this many job bytes, until resume().
  void stallAfter(std::size_t jobBytes) {
    std::lock_guard lock(mu_);
    stallAfter_ = jobBytes;
  }
  void resume() {
    {
      std::lock_guard lock(mu_);
      stallAfter_.reset();
    }
    changed_.notify_all();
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
  // Waits until a connection has stopped reading (stallAfter).
  void waitForStall() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return stalled_; });
  }
  // What each finished connection sent, status requests left out.
  std::vector<Bytes> jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // The finished connections that sent job bytes.
  std::vector<Bytes> printed() {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    for (const auto& j : jobs_)
      if (!j.empty()) out.push_back(j);
    return out;
  }

 private:
  static constexpr std::uint8_t statusBlock[4] = {0x1C, 0x40, 0x0C, 0x0F};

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

  // Waits `d` unless the printer stops meanwhile.
  void pauseFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, d, [&] { return stopping_; });
  }

  void handle(tcp::socket& s) {
    boost::system::error_code ec;
    {
      std::lock_guard lock(mu_);
      if (closeAtOnce_ > 0) {
        --closeAtOnce_;
        s.close(ec);
        return;
      }
    }
    Bytes all;
    Bytes job;
    Bytes late;
    std::size_t scanned = 0, cleanSeen = 0;
    bool gapDone = false, lateDone = false, closing = false;
    while (!closing) {
      std::size_t want = 4096;
      std::chrono::milliseconds pause{0}, delay{0};
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] {
          if (stopping_ || !stallAfter_ || job.size() < *stallAfter_) return true;
          if (!stalled_) {
            stalled_ = true;
            changed_.notify_all();
          }
          return false;
        });
        if (chunk_) want = *chunk_;
        pause = pause_;
        delay = delay_;
      }
      std::vector<std::uint8_t> chunk(want);
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      if (n == 0 && ec) break;
      all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      Bytes reply;
      auto send = [&] {
        if (reply.empty()) return;
        if (delay > 0ms) pauseFor(delay);
        asio::write(s, asio::buffer(reply), ec);
        reply.clear();
      };
      while (scanned < all.size()) {
        std::size_t len = 0;
        int which = 0;
        if (startsRequest(all, scanned, len, which)) {
          scanned += len;
          std::unique_lock lock(mu_);
          if (cleanAfter_ && job.size() >= *cleanAfter_) {
            if (++cleanSeen >= cleanRequests_) closing = true;
            continue;
          }
          const bool isLate = afterBytes_ && job.size() >= *afterBytes_;
          const Answers& a = isLate ? after_ : answers_;
          const bool ignored = !job.empty() && ignored_ < ignore_ && ++ignored_;
          if (a.silent || ignored) continue;
          const std::uint8_t answer = which == 0 ? a.tspl : a.escpos[static_cast<std::size_t>(which - 1)];
          const auto gap = gap_, lateDelay = lateDelay_;
          const bool blocks = asb_;
          const auto gather = gather_;
          lock.unlock();
          if (!job.empty() && !lateDone && lateDelay > 0ms) {
            send();
            pauseFor(lateDelay);
            lateDone = true;
          }
          if (isLate && !gapDone && gap > 0ms) {
            send();  // what was answered before goes now; this answer comes later
            pauseFor(gap);
            gapDone = true;
          }
          if (blocks) reply.insert(reply.end(), std::begin(statusBlock), std::end(statusBlock));
          if (gather && !job.empty()) {
            late.push_back(answer);
            if (late.size() >= *gather) reply.insert(reply.end(), late.begin(), late.end()), late.clear();
          } else {
            reply.push_back(answer);
          }
          continue;
        }
        if (all.size() - scanned < 3 && (all[scanned] == 0x10 || all[scanned] == 0x1B)) break;  // wait for more
        job.push_back(all[scanned++]);
      }
      send();
      if (pause > 0ms) pauseFor(pause);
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
    {
      // Kept before the close, so that a sender that saw the close finds the job here.
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      changed_.notify_all();
    }
    if (closing) s.close(ec);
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
  std::chrono::milliseconds gap_{0}, delay_{0}, pause_{0}, lateDelay_{0};
  std::optional<std::size_t> chunk_, stallAfter_, closeAfter_, cleanAfter_, gather_;
  std::size_t cleanRequests_ = 0, closeAtOnce_ = 0;
  std::size_t ignore_ = 0, ignored_ = 0;
  bool asb_ = false, stalled_ = false;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<Bytes> jobs_;
};

// Quick limits: the status answers of a loopback printer come at once.
constexpr DirectLimits quick{2000ms, 5000ms, 200ms, 2000ms, 20ms};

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

// Every test starts from a transport that remembers nothing (a port of an earlier test's
// printer may come back).
class SendDirect : public ::testing::Test {
 protected:
  DirectTransport transport;
  seams::Override<seams::Shared<std::shared_ptr<DirectTransport>>> fresh{directTransport,
                                                                         std::make_shared<DirectTransport>()};
};

TEST_F(SendDirect, AReadyPrinterGetsTheWholeJobAndConfirmsIt) {
  // Automatic status blocks among the answers are no answers.
  for (bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "with status blocks" : "answers only");
    FakePrinter printer;
    if (blocks) {
      printer.sendStatusBlocks();
      printer.set({{0x16, 0x12, 0x12, 0x12}, 0, false});
    }
    const std::vector<Bytes> buffers{jobBytes(70000), jobBytes(3, 0x61)};
    Told told;
    auto sent = sendDirect(printer.name(), buffers, optionsTelling(told), quick);
    ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
    EXPECT_EQ(sent->via, "tcp");
    EXPECT_TRUE(sent->confirmMs.has_value());
    EXPECT_EQ(sent->outcome, Outcome::printed);
    Bytes want = buffers[0];
    want.insert(want.end(), buffers[1].begin(), buffers[1].end());
    printer.waitForJobs(1);
    EXPECT_EQ(printer.jobs(), std::vector<Bytes>{want});
    EXPECT_TRUE(told.unknown.empty());
    EXPECT_TRUE(told.warnings.empty());
    if (blocks) {
      auto st = directStatus(printer.name(), DeviceLanguage::escpos, 0ms, quick);
      ASSERT_TRUE(st && st->device);
      EXPECT_EQ(st->device->conditions, std::vector<std::string>{"drawer-open"});
    }
  }
}

TEST_F(SendDirect, StoppingConditionsRefuseBeforeAnythingIsSent) {
  struct Case {
    DeviceLanguage language;
    FakePrinter::Answers answers;
    const char* conditions;
  } cases[] = {
      {DeviceLanguage::escpos, {{0x1A, 0x32, 0x12, 0x7E}, 0, false}, "media-empty"},
      {DeviceLanguage::escpos, {{0x1A, 0x16, 0x12, 0x12}, 0, false}, "cover-open"},
      {DeviceLanguage::tspl, {{}, 0x04, false}, "media-empty"},
      {DeviceLanguage::tspl, {{}, 0x11, false}, "head-open, paused"},
      {DeviceLanguage::tspl, {{}, 0x40, false}, "cover-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conditions);
    FakePrinter printer;
    printer.set(c.answers);
    Told told;
    const std::vector<Bytes> buffers{jobBytes(100)};
    auto sent = transport.send(printer.name(), buffers, optionsTelling(told, c.language), quick);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().stage, SendStage::printer);
    EXPECT_EQ(sent.error().error.text(), "Printer " + printer.name() + " is not ready: " + c.conditions);
    EXPECT_EQ(sent.error().outcome, Outcome::notPrinted);
    printer.waitForJobs(1);
    EXPECT_TRUE(printer.jobs()[0].empty());
  }
}

TEST_F(SendDirect, ConditionsWorthAWarningPrint) {
  struct Case {
    std::array<std::uint8_t, 4> answers;
    const char* conditions;
  } cases[] = {
      {{0x12, 0x12, 0x12, 0x1E}, "media-low"},
      // The head too hot: the printer holds the job until it has cooled.
      {{0x1A, 0x52, 0x52, 0x12}, "recoverable-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conditions);
    FakePrinter printer;
    printer.set({c.answers, 0, false});
    Told told;
    const std::vector<Bytes> buffers{jobBytes(500)};
    auto sent = transport.send(printer.name(), buffers, optionsTelling(told), quick);
    ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
    EXPECT_EQ(sent->outcome, Outcome::printed);
    EXPECT_EQ(told.warnings,
              std::vector<std::string>{"printer " + printer.name() + " reports " + c.conditions + "; printing anyway"});
    printer.waitForJobs(1);
    EXPECT_EQ(printer.jobs(), std::vector<Bytes>{buffers[0]});
  }
}

TEST_F(SendDirect, AnswersToRequestsHiddenInTheJobAreNotTakenForTheLastOnes) {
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
    auto sent = transport.send(printer.name(), buffers, optionsTelling(told), quick);
    ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
    EXPECT_TRUE(sent->confirmMs.has_value());
  }
  // A printer that leaves requests inside job data unanswered is confirmed all the same
  // once the confirmation time is over: asked once more, it answers at once.
  FakePrinter quiet;
  quiet.ignoreLateRequests(1);
  Bytes job = jobBytes(1000);
  job[500] = 0x10, job[501] = 0x04, job[502] = 0x01;
  Told told;
  SendOptions brief = optionsTelling(told);
  brief.confirmWithin = 1s;
  DirectLimits limits = quick;
  limits.idle = 1000ms;
  const std::vector<Bytes> buffers{job};
  auto sent = transport.send(quiet.name(), buffers, brief, limits);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_TRUE(sent->confirmMs.has_value());
  EXPECT_EQ(sent->outcome, Outcome::printed);
}

TEST_F(SendDirect, AnswersArrivingSecondsApartAreAllWaitedFor) {
  // The printer answers the request hidden in the job as it reads it, after the whole job
  // was written, and the requests asked after the job only once it has worked through its
  // buffer, seconds later. Its word after the job is the last answer, never the hidden one.
  struct Case {
    const char* what;
    DeviceLanguage language;
    FakePrinter::Answers after;
    const char* error;  // empty: confirmed
  } cases[] = {
      {"label printer out of paper by then",
       DeviceLanguage::tspl,
       {{}, 0x04, false},
       " reported media-empty after the job"},
      {"receipt printer fine", DeviceLanguage::escpos, {{0x12, 0x12, 0x12, 0x12}, 0, false}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrinter printer;
    Bytes job = jobBytes(2000);
    const Bytes request = c.language == DeviceLanguage::tspl ? Bytes{0x1B, 0x21, 0x3F} : Bytes{0x10, 0x04, 0x04};
    std::copy(request.begin(), request.end(), job.begin() + 1000);
    printer.delayFirstLateAnswer(300ms);
    printer.setAfterJob(job.size() - request.size(), c.after, 1500ms);
    Told told;
    const std::vector<Bytes> buffers{job};
    auto sent = transport.send(printer.name(), buffers, optionsTelling(told, c.language), quick);
    if (*c.error) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().stage, SendStage::confirm);
      EXPECT_EQ(sent.error().error.text(), "Printer " + printer.name() + c.error);
      EXPECT_EQ(sent.error().outcome, Outcome::mayPrint);
    } else {
      ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
      EXPECT_EQ(sent->outcome, Outcome::printed);
    }
  }
}

TEST_F(SendDirect, WithConfirmationOffTheJobIsDoneOnceTheWholeJobWasRead) {
  FakePrinter printer;
  printer.setAfterJob(100, {{0x1A, 0x32, 0x12, 0x7E}, 0, false});  // would fail the confirmation
  Told told;
  SendOptions off = optionsTelling(told);
  off.confirmWithin = std::chrono::seconds(0);
  const std::vector<Bytes> buffers{jobBytes(100)};
  auto sent = transport.send(printer.name(), buffers, off, quick);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_FALSE(sent->confirmMs.has_value());
  EXPECT_EQ(sent->outcome, Outcome::printed) << "the printer closed after reading to the end";
  EXPECT_EQ(printer.jobs(), std::vector<Bytes>{buffers[0]});
}

TEST_F(SendDirect, ASilentPrinterIsPrintedToAsItIs) {
  FakePrinter printer;
  printer.set({{}, 0, true});
  Told told;
  const std::vector<Bytes> buffers{jobBytes(1000)};
  auto sent = transport.send(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_FALSE(sent->confirmMs.has_value());
  EXPECT_EQ(told.unknown, std::vector<std::string>{"printer does not answer status requests"});
  ASSERT_EQ(printer.jobs().size(), 1u);
  EXPECT_EQ(printer.jobs()[0], buffers[0]);
}

TEST_F(SendDirect, AnErrorAfterTheJobIsNotCountedAsPrinted) {
  FakePrinter printer;
  printer.setAfterJob(1000, {{0x1A, 0x32, 0x12, 0x7E}, 0, false});
  Told told;
  const std::vector<Bytes> buffers{jobBytes(1000)};
  auto sent = transport.send(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().stage, SendStage::confirm);
  EXPECT_EQ(sent.error().error.text(), "Printer " + printer.name() + " reported media-empty after the job");
  EXPECT_EQ(sent.error().outcome, Outcome::mayPrint);
}

TEST_F(SendDirect, APrinterThatClosesHalfWayFailsTheJob) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "answering");
    FakePrinter printer;
    printer.set({{0x12, 0x12, 0x12, 0x12}, 0, silent});
    printer.closeAfter(10000);
    Told told;
    const std::vector<Bytes> buffers{jobBytes(4 << 20)};
    auto sent = transport.send(printer.name(), buffers, optionsTelling(told), quick);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().stage, SendStage::write) << sent.error().error.text();
    EXPECT_EQ(sent.error().outcome, Outcome::mayPrint);
  }
}

TEST_F(SendDirect, APrinterThatClosesCleanlyAfterTheWholeJobPrintedIt) {
  for (DeviceLanguage language : {DeviceLanguage::escpos, DeviceLanguage::tspl}) {
    SCOPED_TRACE(language == DeviceLanguage::tspl ? "TSPL" : "ESC/POS");
    FakePrinter printer;
    printer.closeCleanlyAfter(5000, answerCount(language));
    Told told;
    const std::vector<Bytes> buffers{jobBytes(5000)};
    auto sent = transport.send(printer.name(), buffers, optionsTelling(told, language), quick);
    ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
    EXPECT_EQ(sent->outcome, Outcome::printed);
    EXPECT_FALSE(sent->confirmMs.has_value());
    EXPECT_EQ(told.warnings, std::vector<std::string>{"printer " + printer.name() +
                                                      " closed the connection after the whole job; its status "
                                                      "after the job is not known"});
    EXPECT_EQ(printer.jobs(), std::vector<Bytes>{buffers[0]});
  }
}

TEST_F(SendDirect, APrinterThatReadsAsItPrintsGetsTheWholeJob) {
  // The printer reads 64 KiB at a time, 10 ms apart, with a small receive buffer: the 8 MiB
  // job (more than the system's buffers hold) takes it several times the idle limit, but it
  // never stops taking bytes for long.
  FakePrinter printer(FakePrinter::Setup{0, 65536});
  printer.readSlowly(65536, 10ms);
  DirectLimits limits = quick;
  limits.idle = 500ms;
  Told told;
  const std::vector<Bytes> buffers{jobBytes(6 << 20), jobBytes(2 << 20, 0x30)};
  auto sent = transport.send(printer.name(), buffers, optionsTelling(told), limits);
  ASSERT_TRUE(sent.has_value()) << sent.error().error.text();
  EXPECT_EQ(sent->outcome, Outcome::printed);
  EXPECT_TRUE(sent->confirmMs.has_value());
  printer.waitForJobs(1);
  ASSERT_EQ(printer.jobs().size(), 1u);
  EXPECT_EQ(printer.jobs()[0].size(), 8u << 20);
}

TEST_F(SendDirect, APrinterThatStopsTakingTheJobFailsWithTheBytesItTook) {
  FakePrinter printer(FakePrinter::Setup{0, 8192});
  printer.stallAfter(100000);
  DirectLimits limits = quick;
  limits.idle = 300ms;
  Told told;
  const std::size_t size = 2 << 20;
  const std::vector<Bytes> buffers{jobBytes(size)};
  auto sent = transport.send(printer.name(), buffers, optionsTelling(told), limits);
  printer.resume();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().stage, SendStage::write);
  EXPECT_EQ(sent.error().outcome, Outcome::mayPrint);
  const std::string text = sent.error().error.text();
  const std::string head = "Printer " + printer.name() + " stopped taking the job after ";
  const std::string tail = " of " + std::to_string(size) + " bytes";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
  const auto taken = std::stoull(text.substr(head.size(), text.size() - head.size() - tail.size()));
  EXPECT_GE(taken, 100000u);
  EXPECT_LT(taken, size);
}

TEST_F(SendDirect, SlowStatusAnswersAreWaitedFor) {
  // A printer that takes 0.6 s for each answer is not taken for one that does not answer:
  // out of paper, it gets nothing (the limits are the agent's own).
  FakePrinter printer;
  printer.set({{0x1A, 0x32, 0x12, 0x7E}, 0, false});
  printer.answerAfter(600ms);
  Told told;
  const std::vector<Bytes> buffers{jobBytes(300)};
  auto sent = transport.send(printer.name(), buffers, optionsTelling(told));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().error.text(), "Printer " + printer.name() + " is not ready: media-empty");
  EXPECT_EQ(sent.error().outcome, Outcome::notPrinted);
  EXPECT_TRUE(told.unknown.empty());
  printer.waitForJobs(1);
  EXPECT_TRUE(printer.printed().empty());
}

TEST_F(SendDirect, APrinterKnownToAnswerIsWaitedForWithinTheTurnTime) {
  // Once a printer has answered, a later silence is a printer busy elsewhere: it is waited
  // for, not printed to blind. A transport that never heard it prints as to a silent one.
  FakePrinter printer;
  Told told;
  const std::vector<Bytes> buffers{jobBytes(300)};
  ASSERT_TRUE(transport.send(printer.name(), buffers, optionsTelling(told), quick));
  printer.set({{0x1A, 0x16, 0x12, 0x12}, 0, false});  // its cover opened
  printer.answerAfter(600ms);                         // over the quick limit of 200 ms
  auto known = transport.send(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error().error.text(), "Printer " + printer.name() + " is not ready: cover-open");
  EXPECT_TRUE(told.unknown.empty());

  DirectTransport stranger;
  auto blind = stranger.send(printer.name(), buffers, optionsTelling(told), quick);
  ASSERT_TRUE(blind.has_value()) << blind.error().error.text();
  EXPECT_EQ(told.unknown, std::vector<std::string>{"printer does not answer status requests"});

  // A printer known to answer that stays silent for the whole turn time fails the job
  // before any of it is sent, and is not waited for again.
  printer.set({{}, 0, true});
  SendOptions brief = optionsTelling(told);
  brief.confirmWithin = 1s;
  auto silent = transport.send(printer.name(), buffers, brief, quick);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().stage, SendStage::printer);
  EXPECT_EQ(silent.error().error.text(), "Printer " + printer.name() + " is busy: it did not answer within 1s");
  EXPECT_EQ(silent.error().outcome, Outcome::notPrinted);
  auto next = transport.send(printer.name(), buffers, brief, quick);
  ASSERT_TRUE(next.has_value()) << next.error().error.text();
  printer.waitForJobs(5);
  EXPECT_EQ(printer.printed(), std::vector<Bytes>(3, buffers[0]));
}

TEST_F(SendDirect, APrinterServingAnotherComputerIsTriedWithinTheTurnTime) {
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  const std::string name = "tcp://127.0.0.1:" + std::to_string(port);
  const std::vector<Bytes> buffers{jobBytes(10)};
  Told told;
  SendOptions brief = optionsTelling(told);
  brief.confirmWithin = 1s;

  // Nobody there for the whole turn time: the connection is refused, nothing printed.
  int pauses = 0;
  DirectTransport counting([&](std::chrono::milliseconds d) {
    ++pauses;
    std::this_thread::sleep_for(d);
  });
  auto sent = counting.send(name, buffers, brief, quick);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().stage, SendStage::open);
  EXPECT_EQ(sent.error().error.text(), "connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(sent.error().outcome, Outcome::notPrinted);
  EXPECT_GT(pauses, 1) << "refused connections are tried again";

  // The printer refuses while it serves another computer, then takes the connection.
  std::optional<FakePrinter> printer;
  DirectTransport patient([&](std::chrono::milliseconds) {
    if (!printer) printer.emplace(FakePrinter::Setup{port, 0});
  });
  auto later = patient.send(name, buffers, optionsTelling(told), quick);
  ASSERT_TRUE(later.has_value()) << later.error().error.text();
  EXPECT_EQ(later->outcome, Outcome::printed);

  // Or it takes the connection and closes it at once, twice.
  printer->closeAtOnce(2);
  auto again = patient.send(name, buffers, optionsTelling(told), quick);
  ASSERT_TRUE(again.has_value()) << again.error().error.text();
  printer->waitForJobs(2);
  EXPECT_EQ(printer->printed(), std::vector<Bytes>(2, buffers[0]));
}

TEST_F(SendDirect, JobsToOnePrinterTakeTurnsInArrivalOrder) {
  // A printer that does not answer holds the turn until it closes the connection.
  FakePrinter printer;
  printer.set({{}, 0, true});
  printer.hold();
  Told told;
  // The first job waits for the held printer to close for as long as the test needs.
  DirectLimits patient = quick;
  patient.closeWait = std::chrono::seconds(120);
  const std::vector<Bytes> first{jobBytes(2000, 0x30)}, second{jobBytes(2000, 0x50)};
  auto a = std::async(std::launch::async,
                      [&] { return transport.send(printer.name(), first, optionsTelling(told), patient); });
  printer.waitForJobs(1);
  // While the first job holds the printer, the status is "busy" without a connection.
  auto busy = transport.status(printer.name(), DeviceLanguage::escpos, 0ms, quick);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status.state, PrinterState::busy);
  EXPECT_EQ(busy->status.pendingJobs, 1);
  EXPECT_FALSE(busy->device.has_value()) << "the printer never answered";
  // A job whose turn does not come within its wait fails at the printer stage.
  SendOptions impatient = optionsTelling(told);
  impatient.confirmWithin = std::chrono::seconds(1);
  auto late = transport.send(printer.name(), second, impatient, quick);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().stage, SendStage::printer);
  EXPECT_EQ(late.error().error.text(),
            "Printer " + printer.name() + " is busy: 1 earlier job did not finish within 1s");
  EXPECT_EQ(late.error().outcome, Outcome::notPrinted);

  auto b = std::async(std::launch::async,
                      [&] { return transport.send(printer.name(), second, optionsTelling(told), quick); });
  printer.release();
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  EXPECT_EQ(printer.jobs(), (std::vector<Bytes>{first[0], second[0]}));
}

TEST_F(SendDirect, TheTurnEndsOnceThePrinterAnsweredAfterTheJob) {
  // The printer keeps the finished connection open: the job waits for its close, but the
  // printer's word after the job is in and the printer is no longer the job's.
  FakePrinter printer;
  printer.hold();
  Told told;
  DirectLimits patient = quick;
  patient.closeWait = std::chrono::seconds(120);
  const std::vector<Bytes> first{jobBytes(2000, 0x30)}, second{jobBytes(2000, 0x50)};
  auto a = std::async(std::launch::async,
                      [&] { return transport.send(printer.name(), first, optionsTelling(told), patient); });
  printer.waitForJobs(1);
  auto st = transport.status(printer.name(), DeviceLanguage::escpos, 0ms, quick);
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->status.state, PrinterState::busy) << "the turn was held through the close";
  // The next job has its turn at once and waits for the printer, known to answer.
  auto b = std::async(std::launch::async,
                      [&] { return transport.send(printer.name(), second, optionsTelling(told), quick); });
  printer.release();
  auto sentA = a.get(), sentB = b.get();
  ASSERT_TRUE(sentA.has_value()) << sentA.error().error.text();
  ASSERT_TRUE(sentB.has_value()) << sentB.error().error.text();
  EXPECT_EQ(printer.printed(), (std::vector<Bytes>{first[0], second[0]}));
}

TEST_F(SendDirect, TwoNamesOfOnePrinterShareItsTurns) {
  FakePrinter printer;
  printer.set({{}, 0, true});
  printer.hold();
  Told told;
  DirectLimits patient = quick;
  patient.closeWait = std::chrono::seconds(120);
  const std::vector<Bytes> job{jobBytes(2000)};
  auto a = std::async(std::launch::async,
                      [&] { return transport.send(printer.name(), job, optionsTelling(told), patient); });
  printer.waitForJobs(1);
  auto busy = transport.status("tcp://localhost:" + std::to_string(printer.port()), DeviceLanguage::escpos, 0ms, quick);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status.state, PrinterState::busy);
  EXPECT_EQ(busy->status.pendingJobs, 1);
  printer.release();
  ASSERT_TRUE(a.get().has_value());
}

TEST(DirectStatus, WhatThePrinterSays) {
  DirectTransport transport;
  FakePrinter printer;
  printer.set({{0x16, 0x12, 0x12, 0x1E}, 0, false});
  auto st = transport.status(printer.name(), DeviceLanguage::escpos, 0ms, quick);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status.state, PrinterState::ready);
  EXPECT_EQ(st->status.reasons, (std::vector<std::string>{"media-low", "drawer-open"}));
  ASSERT_TRUE(st->device && st->device->drawerOpen);
  EXPECT_TRUE(*st->device->drawerOpen);
  EXPECT_FALSE(st->remembered);

  printer.set({{}, 0x20, false});
  auto label = transport.status(printer.name(), DeviceLanguage::tspl, 0ms, quick);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->status.state, PrinterState::busy);

  FakePrinter silentOne;
  silentOne.set({{}, 0, true});
  auto silent = transport.status(silentOne.name(), DeviceLanguage::escpos, 0ms, quick);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->status.state, PrinterState::unknown);
  EXPECT_EQ(silent->status.reasons, std::vector<std::string>{"no-status-answer"});
  EXPECT_FALSE(silent->device.has_value());

  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto refused = transport.status("tcp://127.0.0.1:" + std::to_string(port), DeviceLanguage::escpos, 0ms, quick);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status.state, PrinterState::offline);
  EXPECT_EQ(refused->status.reasons, std::vector<std::string>{"connection-refused"});
}

TEST(DirectStatus, ABusyPrinterIsReportedWithWhatItLastSaid) {
  DirectTransport transport;
  FakePrinter printer;
  printer.set({{0x16, 0x12, 0x12, 0x12}, 0, false});  // the drawer is open
  printer.stallAfter(50);                             // and the printer takes its time with the job
  Told told;
  const std::vector<Bytes> job{jobBytes(100)};
  auto a =
      std::async(std::launch::async, [&] { return transport.send(printer.name(), job, optionsTelling(told), quick); });
  printer.waitForStall();
  auto busy = transport.status(printer.name(), DeviceLanguage::escpos, 0ms, quick);
  printer.resume();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status.state, PrinterState::busy);
  EXPECT_TRUE(busy->remembered);
  ASSERT_TRUE(busy->device && busy->device->drawerOpen);
  EXPECT_TRUE(*busy->device->drawerOpen);
  auto sent = a.get();
  EXPECT_TRUE(sent.has_value()) << sent.error().error.text();
}

// A loopback port nothing listens on.
unsigned short closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The tcp:// transport, through the transport table, over printers on loopback ports: one
// ready, one out of paper; a port nothing listens on is tried for the turn time (3 s).
struct DirectRig {
  const char* scheme = "tcp";
  const char* via = "tcp";
  bool confirms = true;
  FakePrinter readyOne, outOfPaper;
  seams::Override<seams::Shared<std::shared_ptr<DirectTransport>>> fresh{directTransport,
                                                                         std::make_shared<DirectTransport>()};
  DirectRig() { outOfPaper.set({{0x1A, 0x32, 0x12, 0x7E}, 0, false}); }
  std::string ready() { return readyOne.name(); }
  std::optional<std::string> refusing() { return outOfPaper.name(); }
  std::string absent() { return "tcp://127.0.0.1:" + std::to_string(closedPort()); }
  SendOptions options() { return {3s, {}, DeviceLanguage::escpos, {}}; }
  // Every connection is kept once it ends, a refused job's too (it carried only the status
  // request).
  std::vector<Bytes> delivered(const std::string& name, size_t count) {
    FakePrinter& printer = name == readyOne.name() ? readyOne : outOfPaper;
    printer.waitForJobs(std::max<size_t>(count, 1));
    return printer.printed();
  }
};

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Tcp, TransportContract, DirectRig);
}

}  // namespace quelta::spooler

// Real printing through the system's spooler into printer emulators: CUPS natively, the
// Windows spooler under Wine (which hands RAW documents to CUPS). Run through
// tests/tools/cups_harness.py, which starts a private scheduler with raw queues and
// names its record in QUELTA_CUPS_HARNESS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>

#include <cups/cups.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#endif

#include "base/json.h"
#include "base/seam.h"
#include "core/files.h"
#include "spooler/spooler.h"
#include "transport_contract.h"

namespace quelta::spooler {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* expectedVia = "windows";
// The harness records Unix paths; Wine shows the Unix root as drive Z:.
fs::path hostPath(const std::string& p) { return fs::path("Z:" + p); }
#else
constexpr const char* expectedVia = "cups";
fs::path hostPath(const std::string& p) { return fs::path(p); }
#endif

struct QueueInfo {
  std::string name;
  fs::path jobsDir;
};

struct HarnessRecord {
  int cupsdPid = 0;
  std::vector<std::string> cupsOrder;
  std::vector<QueueInfo> queues;
};

Result<HarnessRecord> loadHarness() {
  const char* path = std::getenv("QUELTA_CUPS_HARNESS");
  if (!path || !*path)
    return fail("QUELTA_CUPS_HARNESS is not set: run this through tests/tools/cups_harness.py");
  auto text = readWholeFile(hostPath(path));
  if (!text) return fail(text.error());
  auto json = parseJsonDocument(*text);
  if (!json) return fail(cat("harness record ", path, " is not JSON"));
  HarnessRecord r;
  if (json->contains("cupsd_pid") && (*json)["cupsd_pid"].is_number_integer())
    r.cupsdPid = (*json)["cupsd_pid"].get<int>();
  for (const auto& n : (*json)["cups_order"]) r.cupsOrder.push_back(n.get<std::string>());
  for (const auto& q : (*json)["queues"])
    r.queues.push_back({q["name"].get<std::string>(), hostPath(q["jobs_dir"].get<std::string>())});
  return r;
}

size_t jobCount(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".bin") ++n;
  return n;
}

// The bytes of job number `number` (1-based) of an emulator, waiting for it to arrive.
Result<std::string> waitForJob(const fs::path& dir, size_t number) {
  char file[32];
  std::snprintf(file, sizeof file, "job-%04zu.bin", number);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(dir / file)) return readWholeFile(dir / file);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(cat("job ", file, " never reached ", dir.string()));
}

std::span<const std::byte> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Every byte value, ESC/POS and TSPL framing included: nothing may be filtered.
std::string payload(const std::string& tag) {
  std::string p = "\x1b@" + tag + "\r\n";
  for (int i = 0; i < 256; ++i) p += static_cast<char>(i);
  p += std::string(70000, '\xAA');  // larger than one transfer buffer
  p += "\x1dV\x00";
  return p;
}

class SpoolerLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = loadHarness();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    harness_ = *r;
  }
  const QueueInfo& queue(size_t i) {
    EXPECT_LT(i, harness_.queues.size());
    return harness_.queues.at(i);
  }
  HarnessRecord harness_;
};

TEST_F(SpoolerLive, ListsTheQueues) {
  auto names = listNames();
  ASSERT_TRUE(names.has_value()) << names.error().text();
#ifdef _WIN32
  // Wine's spooler keeps its own order; every queue appears exactly once.
  auto got = *names;
  auto want = harness_.cupsOrder;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
#else
  EXPECT_EQ(*names, harness_.cupsOrder);
#endif
}

TEST_F(SpoolerLive, PrintsBytesUnchangedOnEveryQueue) {
  ASSERT_FALSE(harness_.queues.empty());
  for (const auto& q : harness_.queues) {
    SCOPED_TRACE(q.name);
    size_t before = jobCount(q.jobsDir);
    std::string bytes = payload(q.name);
    auto job = open(q.name);
    ASSERT_TRUE(job.has_value()) << job.error().text();
    // Written in pieces, as a print of several images is.
    size_t cut = bytes.size() / 3;
    ASSERT_TRUE((*job)->write(asBytes(bytes.substr(0, cut))).has_value());
    auto rest = (*job)->write(asBytes(bytes.substr(cut)));
    ASSERT_TRUE(rest.has_value()) << rest.error().text();
    auto closed = (*job)->close();
    ASSERT_TRUE(closed.has_value()) << closed.error().text();
    EXPECT_EQ(viaOf(**job), expectedVia);

    auto got = waitForJob(q.jobsDir, before + 1);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->size(), bytes.size());
    EXPECT_TRUE(*got == bytes) << "the printer received other bytes than were written";
  }
}

TEST_F(SpoolerLive, JobsOpenAtOnceStaySeparateDocuments) {
  const auto& q = queue(0);
  size_t before = jobCount(q.jobsDir);
  auto a = open(q.name);
  auto b = open(q.name);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  std::string first(5000, 'A'), second(3000, 'B');
  ASSERT_TRUE((*a)->write(asBytes(first.substr(0, 2000))).has_value());
  ASSERT_TRUE((*b)->write(asBytes(second)).has_value());
  ASSERT_TRUE((*a)->write(asBytes(first.substr(2000))).has_value());
  // b is finished first, a from another thread: a job is not tied to its thread.
  ASSERT_TRUE((*b)->close().has_value());
  Status closedA;
  std::thread([&] { closedA = (*a)->close(); }).join();
  ASSERT_TRUE(closedA.has_value()) << closedA.error().text();

  auto j1 = waitForJob(q.jobsDir, before + 1);
  auto j2 = waitForJob(q.jobsDir, before + 2);
  ASSERT_TRUE(j1.has_value() && j2.has_value());
  std::vector<std::string> got = {*j1, *j2}, want = {first, second};
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(SpoolerLive, JobDroppedWithoutCloseIsStillFinished) {
  const auto& q = queue(0);
  size_t before = jobCount(q.jobsDir);
  std::string bytes = "\x1bp\x00\x19\xfa";
  {
    auto job = open(q.name);
    ASSERT_TRUE(job.has_value()) << job.error().text();
    ASSERT_TRUE((*job)->write(asBytes(bytes)).has_value());
  }
  auto got = waitForJob(q.jobsDir, before + 1);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, bytes);
}

TEST_F(SpoolerLive, UnknownQueueFailsInOpen) {
  auto job = open("NoSuchQueue");
  ASSERT_FALSE(job.has_value());
  const std::string& text = job.error().text();
  EXPECT_FALSE(text.empty());
  // The failure is the open itself, not a later step.
  EXPECT_EQ(text.find("start document"), std::string::npos) << text;
  EXPECT_EQ(text.find("start page"), std::string::npos) << text;
#ifndef _WIN32
  EXPECT_NE(text.find("no printer named \"NoSuchQueue\""), std::string::npos) << text;
#endif
}

#ifndef _WIN32
// Waits until some job at the emulator holds exactly these bytes.
bool waitForContent(const fs::path& dir, const std::string& bytes) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().extension() != ".bin") continue;
      auto got = readWholeFile(e.path());
      if (got && *got == bytes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Keeps the scheduler frozen (as a hung or swapped-out one is) for its lifetime.
class FrozenScheduler {
 public:
  explicit FrozenScheduler(int pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~FrozenScheduler() { ::kill(pid_, SIGCONT); }
  FrozenScheduler(const FrozenScheduler&) = delete;
  FrozenScheduler& operator=(const FrozenScheduler&) = delete;

 private:
  int pid_;
};

// The whole document is written, then the scheduler stops answering: the job must fail
// (not report the success of an earlier exchange) once the time limit has passed, and
// the queue must take the next job once the scheduler is back.
TEST_F(SpoolerLive, SchedulerThatStopsAnsweringFailsTheJob) {
  ASSERT_GT(harness_.cupsdPid, 0) << "the harness record names no scheduler process";
  const auto& q = queue(0);
  auto job = open(q.name);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  ASSERT_TRUE((*job)->write(asBytes(payload("frozen"))).has_value());
  Status closed;
  {
    FrozenScheduler frozen(harness_.cupsdPid);
    closed = (*job)->close();
  }
  ASSERT_FALSE(closed.has_value()) << "a job the scheduler never confirmed was reported printed";
  EXPECT_NE(closed.error().text().find("finish document: CUPS at "), std::string::npos)
      << closed.error().text();
  EXPECT_NE(closed.error().text().find("did not answer within 30s"), std::string::npos)
      << closed.error().text();

  std::string next = payload("after the stall");
  auto again = open(q.name);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_TRUE((*again)->write(asBytes(next)).has_value());
  auto ok = (*again)->close();
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_TRUE(waitForContent(q.jobsDir, next)) << "the next job never reached the printer";
}

// --- Printer status, job progress and withdrawal -------------------------------------

// A scheduler that has stopped answering makes the status an error, inside the 3 s a
// status may take (libcups waits 1 s for a "100 Continue" before the exchange's own limit).
TEST_F(SpoolerLive, StatusOfAFrozenSchedulerIsAnErrorInTime) {
  ASSERT_GT(harness_.cupsdPid, 0) << "the harness record names no scheduler process";
  Result<PrinterStatus> st;
  std::chrono::steady_clock::duration took;
  {
    FrozenScheduler frozen(harness_.cupsdPid);
    auto started = std::chrono::steady_clock::now();
    st = status(queue(0).name);
    took = std::chrono::steady_clock::now() - started;
  }
  ASSERT_FALSE(st.has_value()) << "a frozen scheduler gave a status";
  EXPECT_NE(st.error().text().find("did not answer within 0.7s"), std::string::npos) << st.error().text();
  EXPECT_LT(took, std::chrono::seconds(3)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// Runs a CUPS command line tool against the private scheduler (CUPS_SERVER is set).
bool runTool(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Sets a queue's printer-state-reasons as a backend reports them (CUPS-Add-Modify-Printer
// takes them from an administrator).
bool setReasons(const std::string& queue, const std::vector<std::string>& reasons) {
  std::vector<const char*> values;
  for (const auto& r : reasons) values.push_back(r.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "printer-state-reasons",
                static_cast<int>(values.size()), nullptr, values.data());
  ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/");
  bool ok = answer && ippGetStatusCode(answer) <= IPP_STATUS_OK_CONFLICTING;
  ippDelete(answer);
  return ok;
}

// A raw queue of the test's own, delivering to a loopback port; removed with its jobs.
class TestQueue {
 public:
  TestQueue(std::string name, std::uint16_t port) : name_(std::move(name)) {
    created_ = runTool(cat("lpadmin -p '", name_, "' -E -v socket://127.0.0.1:", port, " -m raw"));
  }
  ~TestQueue() {
    runTool(cat("cancel -a '", name_, "'"));
    runTool(cat("lpadmin -x '", name_, "'"));
  }
  TestQueue(const TestQueue&) = delete;
  TestQueue& operator=(const TestQueue&) = delete;
  const std::string& name() const { return name_; }
  bool created() const { return created_; }

 private:
  std::string name_;
  bool created_ = false;
};

// A network printer under the test's control on a loopback port. stall: connections are
// accepted and held but never read; record: each connection is read to its end and its
// bytes kept (a probe is a connection with no bytes); closeEarly: the first bytes that
// come are kept and the connection is closed with the rest unread.
class Device {
 public:
  enum class Mode { stall, record, closeEarly };
  explicit Device(Mode mode) : mode_(mode) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Device() {
    io_.stop();
    thread_.join();
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  size_t connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // The bytes of every connection recorded to its end, in the order they ended.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until the condition on (connections, received) holds, at most `limit`.
  bool waitFor(const std::function<bool(size_t, const std::vector<std::string>&)>& done,
               std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(connections_, received_); });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    char buffer[65536];
    std::string data;
  };

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto conn = std::make_shared<Connection>(std::move(socket));
      bool stall;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
        stall = mode_ == Mode::stall;
        if (stall) held_.push_back(conn);
      }
      changed_.notify_all();
      if (!stall) read(conn);
      accept();
    });
  }

  void read(const std::shared_ptr<Connection>& conn) {
    conn->socket.async_read_some(boost::asio::buffer(conn->buffer),
                                 [this, conn](const boost::system::error_code& ec, size_t n) {
                                   conn->data.append(conn->buffer, n);
                                   bool early;
                                   {
                                     std::lock_guard lock(mutex_);
                                     early = mode_ == Mode::closeEarly && !conn->data.empty();
                                   }
                                   if (early) {
                                     boost::system::error_code ignored;
                                     conn->socket.close(ignored);
                                   }
                                   if (!ec && !early) return read(conn);
                                   {
                                     std::lock_guard lock(mutex_);
                                     received_.push_back(conn->data);
                                   }
                                   changed_.notify_all();
                                 });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_;
  size_t connections_ = 0;
  std::vector<std::string> received_;
  std::vector<std::shared_ptr<Connection>> held_;
  std::thread thread_;
};

// Asks for the job's progress until it reaches the phase or the limit passes; answers
// the last progress seen.
JobProgress followUntil(const std::string& printer, std::uint32_t id, JobPhase phase,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  JobProgress last{JobPhase::waiting, "never asked"};
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = jobProgress(printer, id);
    if (p) {
      last = *p;
      if (last.phase == phase) break;
    } else {
      last.reason = p.error().text();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

// Opens, writes and closes one raw job; answers its CUPS job id (0 on failure).
std::uint32_t printJob(const std::string& printer, const std::string& bytes) {
  auto job = open(printer);
  EXPECT_TRUE(job.has_value()) << job.error().text();
  if (!job) return 0;
  auto wrote = (*job)->write(asBytes(bytes));
  EXPECT_TRUE(wrote.has_value()) << wrote.error().text();
  auto closed = (*job)->close();
  EXPECT_TRUE(closed.has_value()) << closed.error().text();
  return jobIdOf(**job);
}

TEST_F(SpoolerLive, StatusOfQueues) {
  using Reasons = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* tool;  // applied to the queue before asking, or nothing
    Reasons reported;  // printer-state-reasons set on the queue before asking
    PrinterState state;
    Reasons reasons;
  } cases[] = {
      {"QueltaReady", nullptr, {}, PrinterState::ready, {}},
      {"QueltaDisabled", "cupsdisable", {}, PrinterState::paused, {"paused"}},
      {"QueltaRejecting", "cupsreject", {}, PrinterState::paused, {"not-accepting-jobs"}},
      {"QueltaNoPaper", nullptr, {"media-empty-error"}, PrinterState::error, {"media-empty-error"}},
      {"QueltaJam", nullptr, {"media-jam"}, PrinterState::error, {"media-jam"}},
      {"QueltaDoor", nullptr, {"door-open-report", "cover-open-error"}, PrinterState::error,
       {"door-open-report", "cover-open-error"}},
      {"QueltaOff", nullptr, {"offline-report"}, PrinterState::offline, {"offline-report"}},
      {"QueltaLow", nullptr, {"media-low-warning"}, PrinterState::ready, {"media-low-warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device device(Device::Mode::record);
    TestQueue q(c.name, device.port());
    ASSERT_TRUE(q.created());
    if (c.tool) {
      ASSERT_TRUE(runTool(cat(c.tool, " ", c.name)));
    }
    if (!c.reported.empty()) {
      ASSERT_TRUE(setReasons(c.name, c.reported));
    }
    auto st = status(c.name);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(stateName(st->state), stateName(c.state));
    EXPECT_EQ(st->reasons, c.reasons);
    EXPECT_EQ(st->pendingJobs, 0);
    if (c.state == PrinterState::ready) {
      // The device was probed: one connection that sent nothing.
      EXPECT_TRUE(device.waitFor([](size_t, const auto& got) { return !got.empty(); }, std::chrono::seconds(10)));
      EXPECT_EQ(device.received(), std::vector<std::string>{""});
    }
  }
}

TEST_F(SpoolerLive, StatusOfUnknownAndUnreachablePrinters) {
  auto unknown = status("QueltaNoSuchQueue");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
  EXPECT_EQ(unknown->state, PrinterState::missing);

  // Nothing listens on port 1 of the loopback: CUPS calls the queue idle, the probe
  // finds the device refusing.
  TestQueue q("QueltaRefusing", 1);
  ASSERT_TRUE(q.created());
  auto started = std::chrono::steady_clock::now();
  auto st = status(q.name());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->state, PrinterState::offline);
  EXPECT_EQ(st->reasons, std::vector<std::string>{"connection-refused"});
  EXPECT_LT(took, std::chrono::seconds(3));

  // A device that never answers (a listener whose backlog is full drops the connection
  // request): offline once the probe's 2 s have passed, inside the status's 3 s.
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  TestQueue silent("QueltaSilent", full.local_endpoint().port());
  ASSERT_TRUE(silent.created());
  started = std::chrono::steady_clock::now();
  st = status(silent.name());
  took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->state, PrinterState::offline);
  EXPECT_EQ(st->reasons, std::vector<std::string>{"no-answer"});
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(SpoolerLive, JobIsFollowedUntilTakenAndThenLeftAlone) {
  const auto& q = queue(0);
  size_t before = jobCount(q.jobsDir);
  std::string bytes = payload("followed");
  std::uint32_t id = printJob(q.name, bytes);
  ASSERT_GT(id, 0u) << "the job carries no CUPS job id";

  auto progress = followUntil(q.name, id, JobPhase::taken);
  EXPECT_EQ(progress.phase, JobPhase::taken) << progress.reason;
  auto got = waitForJob(q.jobsDir, before + 1);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(*got == bytes);

  // Withdrawing a job the printer has taken leaves it alone and says so.
  auto withdrawn = withdrawJob(q.name, id);
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().text();
  EXPECT_EQ(*withdrawn, Withdrawal::taken);
  auto again = jobProgress(q.name, id);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->phase, JobPhase::taken);

  auto unknown = jobProgress(q.name, 999999);
  EXPECT_FALSE(unknown.has_value()) << "a job CUPS never had has a progress";
}

// A printer that accepts the connection and never reads: the job waits; once withdrawn
// it fails, and nothing of it reaches the device later, not even after the device reads
// again (a job sent after it arrives alone).
TEST_F(SpoolerLive, WithdrawnJobNeverReachesTheDevice) {
  Device device(Device::Mode::stall);
  TestQueue q("QueltaStall", device.port());
  ASSERT_TRUE(q.created());
  // Larger than what the connection's buffers hold, so the backend is stuck writing.
  std::uint32_t id = printJob(q.name(), std::string(16 << 20, 'S'));
  ASSERT_GT(id, 0u);
  ASSERT_TRUE(device.waitFor([](size_t n, const auto&) { return n >= 1; }, std::chrono::seconds(30)))
      << "CUPS never connected to the device";
  auto waiting = jobProgress(q.name(), id);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
  EXPECT_EQ(waiting->phase, JobPhase::waiting);
  auto busy = status(q.name());
  ASSERT_TRUE(busy.has_value()) << busy.error().text();
  EXPECT_EQ(busy->state, PrinterState::busy);
  EXPECT_EQ(busy->pendingJobs, 1);
  // The device is not probed while CUPS sends it a job (a printer that serves one
  // connection at a time would refuse the probe and look offline).
  EXPECT_EQ(device.connections(), 1u);

  auto withdrawn = withdrawJob(q.name(), id);
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().text();
  // CUPS was sending it: the agent cannot know how much the printer holds.
  EXPECT_EQ(*withdrawn, Withdrawal::tooLate) << "a job being sent to the printer counted as withdrawn in time";
  auto failed = followUntil(q.name(), id, JobPhase::failed);
  EXPECT_EQ(failed.phase, JobPhase::failed);
  EXPECT_FALSE(failed.reason.empty());

  device.setMode(Device::Mode::record);
  std::string next = payload("after the withdrawn job");
  std::uint32_t nextId = printJob(q.name(), next);
  ASSERT_GT(nextId, 0u);
  EXPECT_EQ(followUntil(q.name(), nextId, JobPhase::taken).phase, JobPhase::taken);
  ASSERT_TRUE(device.waitFor([](size_t, const auto& got) { return !got.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(device.received(), std::vector<std::string>{next});
}

// A job waiting behind another that the printer is being sent never reached the printer:
// withdrawn in time. The one being sent is cancelled too late to keep it from the printer.
TEST_F(SpoolerLive, PendingJobIsWithdrawnInTimeAndTheOneBeingSentIsNot) {
  Device device(Device::Mode::stall);
  TestQueue q("QueltaBehind", device.port());
  ASSERT_TRUE(q.created());
  std::uint32_t first = printJob(q.name(), std::string(16 << 20, 'F'));
  ASSERT_GT(first, 0u);
  ASSERT_TRUE(device.waitFor([](size_t n, const auto&) { return n >= 1; }, std::chrono::seconds(30)))
      << "CUPS never connected to the device";
  std::uint32_t second = printJob(q.name(), "behind");
  ASSERT_GT(second, 0u);

  auto behind = withdrawJob(q.name(), second);
  ASSERT_TRUE(behind.has_value()) << behind.error().text();
  EXPECT_EQ(*behind, Withdrawal::withdrawn) << "a job that never left the queue counted as sent";
  auto sending = withdrawJob(q.name(), first);
  ASSERT_TRUE(sending.has_value()) << sending.error().text();
  EXPECT_EQ(*sending, Withdrawal::tooLate);
  // Asked again once both have ended, the answers stand.
  EXPECT_EQ(followUntil(q.name(), first, JobPhase::failed).phase, JobPhase::failed);
  for (auto [id, expected] : {std::pair{second, Withdrawal::withdrawn}, std::pair{first, Withdrawal::tooLate}}) {
    auto again = withdrawJob(q.name(), id);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, expected) << "job " << id;
  }
  EXPECT_EQ(device.connections(), 1u) << "the withdrawn job reached the device";
}

// A printer that reads the start of a job and closes the connection: the backend cannot
// write the rest and the scheduler puts the job back on hold to send it again. It failed,
// with the backend's words, and withdrawing it is too late for what the printer read.
TEST_F(SpoolerLive, JobThePrinterClosedHalfWayFailsAndMayHavePrinted) {
  Device device(Device::Mode::closeEarly);
  TestQueue q("QueltaEarly", device.port());
  ASSERT_TRUE(q.created());
  // Larger than what the connection's buffers hold, so the backend is still writing when
  // the printer closes.
  std::uint32_t id = printJob(q.name(), std::string(16 << 20, 'E'));
  ASSERT_GT(id, 0u);
  ASSERT_TRUE(device.waitFor([](size_t, const auto& got) { return !got.empty(); }, std::chrono::seconds(30)));
  auto failed = followUntil(q.name(), id, JobPhase::failed);
  EXPECT_EQ(failed.phase, JobPhase::failed) << failed.reason;
  EXPECT_NE(failed.reason.find("Unable to write print data"), std::string::npos) << failed.reason;
  auto withdrawn = withdrawJob(q.name(), id);
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().text();
  EXPECT_EQ(*withdrawn, Withdrawal::tooLate) << "part of the job reached the printer";
  auto after = ownPendingJobs();
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_TRUE(std::none_of(after->begin(), after->end(), [&](const PendingJob& j) { return j.id == id; }));
}

// A job held on a stopped queue will not print: it is failed at once, listed among the
// agent's pending jobs (under the queue's own name, percent-decoded) until withdrawn.
TEST_F(SpoolerLive, HeldJobIsFailedAndListedAsPending) {
  Device device(Device::Mode::record);
  TestQueue q("Quelta_Giữ", device.port());
  ASSERT_TRUE(q.created());
  ASSERT_TRUE(runTool(cat("cupsdisable '", q.name(), "'")));
  auto earliest = std::chrono::system_clock::now() - std::chrono::seconds(1);
  std::uint32_t id = printJob(q.name(), "held");
  auto latest = std::chrono::system_clock::now() + std::chrono::seconds(1);
  ASSERT_GT(id, 0u);

  auto progress = jobProgress(q.name(), id);
  ASSERT_TRUE(progress.has_value()) << progress.error().text();
  EXPECT_EQ(progress->phase, JobPhase::failed);
  EXPECT_EQ(progress->reason, "Paused");
  auto st = status(q.name());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(st->state, PrinterState::paused);
  EXPECT_EQ(st->pendingJobs, 1);

  auto pending = ownPendingJobs();
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  auto it = std::find_if(pending->begin(), pending->end(), [&](const PendingJob& j) { return j.id == id; });
  ASSERT_NE(it, pending->end()) << "the held job is not listed";
  EXPECT_EQ(it->printer, q.name());
  EXPECT_GE(it->submitted, earliest);
  EXPECT_LE(it->submitted, latest);

  auto withdrawn = withdrawJob(q.name(), id);
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().text();
  EXPECT_EQ(*withdrawn, Withdrawal::withdrawn) << "a held job never reached the printer";
  auto after = ownPendingJobs();
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_TRUE(std::none_of(after->begin(), after->end(), [&](const PendingJob& j) { return j.id == id; }));
}
#endif

// The system spooler's transport, through the transport table, over a harness run with a
// queue "Ready" and a stopped queue "Paused" (the contract's own run, see CMakeLists.txt).
// Wine's spooler reads every queue as ready and cannot follow a job once it went to CUPS:
// there a job is only handed over (confirmation off) and a stopped queue cannot be told.
struct LiveRig {
  const char* scheme = "spooler";
  const char* via = expectedVia;
#ifdef _WIN32
  bool confirms = false;
#else
  bool confirms = true;
#endif
  HarnessRecord harness;
  seams::Override<decltype(openSpooler)> opener{openSpooler, spooler::open};
  seams::Override<Tracking> track{
      tracking, Tracking{spooler::status, spooler::jobProgress, spooler::withdrawJob, spooler::ownPendingJobs}};

  LiveRig() {
    auto r = loadHarness();
    if (r) harness = *r;
    else ADD_FAILURE() << r.error().text();
  }
  std::string ready() { return "Ready"; }
  std::optional<std::string> refusing() {
#ifdef _WIN32
    return std::nullopt;
#else
    return "Paused";
#endif
  }
  std::string absent() { return "NoSuchQueue"; }
  SendOptions options() { return {std::chrono::seconds(confirms ? 30 : 0), {}, DeviceLanguage::escpos, {}}; }
  std::vector<contract::Bytes> delivered(const std::string& name, size_t count) {
    std::vector<contract::Bytes> out;
    for (const auto& q : harness.queues) {
      if (q.name != name) continue;
      for (size_t n = 1; n <= std::max(count, jobCount(q.jobsDir)); ++n) {
        auto got = waitForJob(q.jobsDir, n);
        if (!got) {
          ADD_FAILURE() << got.error().text();
          break;
        }
        out.emplace_back(got->begin(), got->end());
      }
    }
    return out;
  }
};

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Live, TransportContract, LiveRig);
}

}  // namespace quelta::spooler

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
#endif

#include "base/json.h"
#include "core/files.h"
#include "spooler/spooler.h"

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
#endif

}  // namespace
}  // namespace quelta::spooler

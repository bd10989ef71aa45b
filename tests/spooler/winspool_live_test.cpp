// What the Windows build learns from Wine's spooler about printers and jobs, over a private
// CUPS scheduler (tests/tools/cups_harness.py). The queues: "Ready" delivers to a printer
// emulator, "Paused" is stopped (cupsdisable) and "Rejecting" does not accept jobs
// (cupsreject). Wine's winspool hands a RAW document to CUPS when it is ended and keeps no
// job of its own after that; it passes none of the queue's state on. These cases hold
// the answers the agent gets there, so that a change in Wine shows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "core/files.h"
#include "spooler/spooler.h"

namespace quelta::spooler {
namespace {

namespace fs = std::filesystem;

// The harness records Unix paths; Wine shows the Unix root as drive Z:.
Result<fs::path> readyJobsDir() {
  const char* path = std::getenv("QUELTA_CUPS_HARNESS");
  if (!path || !*path) return fail("QUELTA_CUPS_HARNESS is not set: run this through tests/tools/cups_harness.py");
  auto text = readWholeFile(fs::path(std::string("Z:") + path));
  if (!text) return fail(text.error());
  auto json = parseJsonDocument(*text);
  if (!json) return fail("the harness record is not JSON");
  for (const auto& q : (*json)["queues"])
    if (q["name"].get<std::string>() == "Ready") return fs::path("Z:" + q["jobs_dir"].get<std::string>());
  return fail("the harness has no queue Ready");
}

std::span<const std::byte> asBytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

bool waitForFile(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Opens a raw job on the queue, writes the bytes and closes it; answers the job's id.
Result<std::uint32_t> printOnce(const std::string& queue, const std::string& bytes) {
  auto job = open(queue);
  if (!job) return fail(job.error());
  if (auto w = (*job)->write(asBytes(bytes)); !w) return fail(w.error());
  std::uint32_t id = jobIdOf(**job);
  if (auto c = (*job)->close(); !c) return fail(c.error());
  return id;
}

TEST(WineSpooler, UnknownNameIsMissing) {
  auto st = status("NoSuchQueue");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*st, (PrinterStatus{PrinterState::missing, {}, 0}));
}

// Wine's GetPrinterW level 2 answers Status 0, Attributes 0, cJobs 0 and the port
// "CUPS:<queue>" for every queue, whatever CUPS says of it: a stopped or rejecting queue
// reads as ready, and the port names no network address to try.
TEST(WineSpooler, EveryQueueReadsReady) {
  for (const char* queue : {"Ready", "Paused", "Rejecting"}) {
    SCOPED_TRACE(queue);
    auto st = status(queue);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(*st, (PrinterStatus{PrinterState::ready, {}, 0}));
  }
}

// The job number StartDocPrinterW gives is Wine's own; after EndDocPrinter the job is in
// CUPS and GetJobW fails without an error code. That is no word on the job, not "gone, so
// printed" (Windows answers ERROR_INVALID_PARAMETER for a job it no longer holds): under
// Wine a job cannot be followed, and a withdrawal cannot say what became of it.
TEST(WineSpooler, AClosedJobCannotBeFollowedYetReachesThePrinter) {
  auto dir = readyJobsDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  std::string bytes = "\x1b@wine job\r\n\x1dV\x00";
  auto id = printOnce("Ready", bytes);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_GT(*id, 0u);

  auto progress = jobProgress("Ready", *id);
  ASSERT_FALSE(progress.has_value()) << "a job Wine no longer knows was given a progress";
  EXPECT_EQ(progress.error().text(), cat("job ", *id, ": the spooler call failed without an error code"));
  auto withdrawn = withdrawJob("Ready", *id);
  ASSERT_FALSE(withdrawn.has_value()) << "a withdrawal Wine cannot answer was given an outcome";
  EXPECT_EQ(withdrawn.error().text(), cat("delete job ", *id, ": the spooler call failed without an error code"));

  ASSERT_TRUE(waitForFile(*dir / "job-0001.bin")) << "the job never reached the printer";
  auto got = readWholeFile(*dir / "job-0001.bin");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, bytes);
}

// A paused CUPS queue takes the document and holds it, a rejecting one never gets it (the
// command line of this test checks that its queue stays empty): Wine says nothing of
// either. Their jobs are no longer called taken.
TEST(WineSpooler, JobsOnPausedAndRejectingQueuesAreNotCalledTaken) {
  for (const char* queue : {"Paused", "Rejecting"}) {
    SCOPED_TRACE(queue);
    auto id = printOnce(queue, "\x1b@held");
    ASSERT_TRUE(id.has_value()) << id.error().text();
    auto progress = jobProgress(queue, *id);
    ASSERT_FALSE(progress.has_value());
    EXPECT_EQ(progress.error().text(), cat("job ", *id, ": the spooler call failed without an error code"));
  }
}

// Wine's EnumJobsW lists no job (it fails without an error code), so there is never a
// pending document to withdraw at start-up, even with one held in a paused queue.
TEST(WineSpooler, NoPendingJobsAreListed) {
  ASSERT_TRUE(printOnce("Paused", "\x1b@held again").has_value());
  auto pending = ownPendingJobs();
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  EXPECT_TRUE(pending->empty());
}

}  // namespace
}  // namespace quelta::spooler

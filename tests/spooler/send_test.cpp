// Sending a raw job through the replaceable spooler: every buffer written once in order,
// the job closed once, and a failure reported with its stage and the very error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/seam.h"
#include "spooler/fake/spooler_fake.h"
#include "spooler/spooler.h"
#include "transport_contract.h"

namespace quelta::spooler {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Asked = std::vector<std::pair<std::string, std::uint32_t>>;

// The one job a fake spooler opened (an empty record when it opened none).
fake::JobRecord onlyJob(const fake::Spooler& spooler) {
  auto jobs = spooler.jobs();
  EXPECT_LE(jobs.size(), 1u);
  return jobs.empty() ? fake::JobRecord{} : jobs.front();
}

const std::vector<Bytes> buffers = {{0x1B, 0x40}, {0x41, 0x42, 0x43}, {0x0A}};

TEST(SendRaw, WritesEachBufferOnceAndClosesOnce) {
  fake::Spooler spooler;
  auto sent = sendRaw("Kitchen", buffers);
  ASSERT_TRUE(sent) << stageName(sent.error().stage) << ": " << sent.error().error.text();
  EXPECT_EQ(sent->via, "fake");
  EXPECT_EQ(spooler.opened(), std::vector<std::string>{"Kitchen"});
  EXPECT_EQ(onlyJob(spooler).writes, buffers);
  EXPECT_EQ(onlyJob(spooler).closes, 1);
}

TEST(SendRaw, FailuresCarryTheirStageAndError) {
  const Error refused("no such printer"), paper("out of paper"), gone("end page: gone");
  struct Case {
    const char* name;
    void (*arrange)(fake::Spooler&, const Error&);
    const Error& error;
    SendStage stage;
    const char* stageText;
    size_t written;  // buffers that reached the job
    int closes;
  } cases[] = {
      {"open", [](fake::Spooler& s, const Error& e) { s.failOpen = e; }, refused, SendStage::open, "open", 0, 0},
      {"first write",
       [](fake::Spooler& s, const Error& e) { s.writeError = e; s.failWriteAt = 0; },
       paper, SendStage::write, "write", 0, 1},
      {"last write",
       [](fake::Spooler& s, const Error& e) { s.writeError = e; s.failWriteAt = 2; },
       paper, SendStage::write, "write", 2, 1},
      {"close", [](fake::Spooler& s, const Error& e) { s.failClose = e; }, gone, SendStage::finalize, "finalize", 3,
       1},
  };
  for (const auto& c : cases) {
    fake::Spooler spooler;
    c.arrange(spooler, c.error);
    auto sent = sendRaw("Kitchen", buffers);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().stage, c.stage) << c.name;
    EXPECT_EQ(stageName(sent.error().stage), c.stageText) << c.name;
    EXPECT_TRUE(sent.error().error.sameAs(c.error)) << c.name;
    EXPECT_EQ(onlyJob(spooler).writes.size(), c.written) << c.name;
    EXPECT_EQ(onlyJob(spooler).closes, c.closes) << c.name << ": closed once unless never opened";
  }
}

TEST(SendRaw, NoBuffersIsAnEmptyJob) {
  fake::Spooler spooler;
  auto sent = sendRaw("Kitchen", {});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(onlyJob(spooler).writes.empty());
  EXPECT_EQ(onlyJob(spooler).closes, 1);
}

// ---- Readiness before the job, confirmation after it ----------------------------------

TEST(SendRaw, APrinterThatRefusesJobsIsNeverOpened) {
  const Error unreachable("connection to the print service failed");
  struct Case {
    const char* name;
    Result<PrinterStatus> status;
    bool opened;
    const char* text;  // the refusal's sentence
  } cases[] = {
      {"paused", PrinterStatus{PrinterState::paused, {"paused"}, 0}, false, "Printer Kitchen is paused: paused"},
      {"not accepting", PrinterStatus{PrinterState::paused, {"not-accepting-jobs"}, 0}, false,
       "Printer Kitchen is paused: not-accepting-jobs"},
      {"offline", PrinterStatus{PrinterState::offline, {"offline-report", "connection-refused"}, 3}, false,
       "Printer Kitchen is offline: offline-report, connection-refused"},
      {"error without reasons", PrinterStatus{PrinterState::error, {}, 0}, false, "Printer Kitchen is error"},
      {"ready", PrinterStatus{PrinterState::ready, {}, 0}, true, ""},
      {"busy", PrinterStatus{PrinterState::busy, {"printing"}, 4}, true, ""},
      {"missing goes on to open", PrinterStatus{PrinterState::missing, {}, 0}, true, ""},
      {"status cannot be asked", fail(unreachable), true, ""},
  };
  for (const auto& c : cases) {
    fake::Spooler spooler;
    fake::Tracking track(fake::Tracking::askStatus);
    track.others = c.status;
    std::vector<Error> unknown;
    auto sent = sendRaw("Kitchen", buffers, {20s, [&](const Error& e) { unknown.push_back(e); }, DeviceLanguage::escpos, {}});
    EXPECT_EQ(track.statusAsked(), std::vector<std::string>{"Kitchen"}) << c.name;
    EXPECT_EQ(spooler.opens(), c.opened ? 1 : 0) << c.name;
    EXPECT_EQ(bool(sent), c.opened) << c.name;
    if (!sent) {
      EXPECT_EQ(sent.error().stage, SendStage::printer) << c.name;
      EXPECT_EQ(stageName(sent.error().stage), "printer") << c.name;
      EXPECT_EQ(sent.error().error.text(), c.text) << c.name;
    }
    EXPECT_EQ(unknown.size(), c.status ? 0u : 1u) << c.name;
    if (!unknown.empty()) {
      EXPECT_TRUE(unknown[0].sameAs(unreachable)) << c.name;
    }
  }
}

TEST(SendRaw, FollowsTheJobByItsIdUntilTaken) {
  fake::Spooler spooler;
  spooler.firstId = 7;
  fake::Tracking job(fake::Tracking::followJobs | fake::Tracking::withdrawJobs);
  job.progress = {{JobPhase::waiting, "job-printing"}, {JobPhase::waiting, ""}, {JobPhase::taken, ""}};
  auto sent = sendRaw("Kitchen", buffers, {20s, {}, DeviceLanguage::escpos, {}});
  ASSERT_TRUE(sent) << sent.error().error.text();
  EXPECT_EQ(sent->via, "fake");
  EXPECT_EQ(sent->jobId, 7u);
  EXPECT_EQ(sent->confirmMs, std::optional<std::int64_t>(20));
  EXPECT_EQ(sent->outcome, Outcome::printed);
  EXPECT_EQ(job.asked(), Asked(3, {"Kitchen", 7}));
  EXPECT_TRUE(job.withdrawn().empty());
}

TEST(SendRaw, AJobNotTakenIsWithdrawnAndFailsAtConfirm) {
  struct Case {
    const char* name;
    JobProgress answer;
    Result<Withdrawal> withdraw;
    bool withWithdraw;
    const char* text;  // empty: success
  } cases[] = {
      {"timed out", {JobPhase::waiting, "connecting-to-device"}, Withdrawal::withdrawn, true,
       "Printer Kitchen did not print the job within 2s (connecting-to-device); the job was withdrawn"},
      {"failed", {JobPhase::failed, "job-canceled-at-device"}, Withdrawal::withdrawn, true,
       "Printer Kitchen failed (job-canceled-at-device); the job was withdrawn"},
      {"withdrawal fails", {JobPhase::waiting, ""}, fail("forbidden"), true,
       "Printer Kitchen did not print the job within 2s (no word from the spooler); withdrawing the job failed: "
       "forbidden; the ticket may still print"},
      {"cancelled while being sent", {JobPhase::waiting, "job-printing"}, Withdrawal::tooLate, true,
       "Printer Kitchen did not print the job within 2s (job-printing); the job was cancelled while the printer was "
       "receiving it; the ticket may still print"},
      {"no withdrawal", {JobPhase::waiting, ""}, Withdrawal::withdrawn, false,
       "Printer Kitchen did not print the job within 2s (no word from the spooler); withdrawing the job failed: "
       "withdrawing jobs is not available; the ticket may still print"},
      {"withdrawal finds it taken", {JobPhase::waiting, ""}, Withdrawal::taken, true, ""},
  };
  for (const auto& c : cases) {
    fake::Spooler spooler;
    spooler.firstId = 41;
    fake::Tracking job(fake::Tracking::followJobs | (c.withWithdraw ? fake::Tracking::withdrawJobs : 0u));
    job.progress = {c.answer};
    job.withdrawAnswer = c.withdraw;
    auto sent = sendRaw("Kitchen", buffers, {2s, {}, DeviceLanguage::escpos, {}});
    EXPECT_EQ(onlyJob(spooler).closes, 1) << c.name;
    if (c.withWithdraw) {
      EXPECT_EQ(job.withdrawn(), (Asked{{"Kitchen", 41}})) << c.name;
    }
    if (*c.text == 0) {
      ASSERT_TRUE(sent) << c.name;
      EXPECT_EQ(sent->confirmMs, std::optional<std::int64_t>(2000)) << c.name;
      continue;
    }
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().stage, SendStage::confirm) << c.name;
    EXPECT_EQ(stageName(sent.error().stage), "confirm") << c.name;
    EXPECT_EQ(sent.error().error.text(), c.text) << c.name;
    const bool withdrawn = std::string_view(c.text).ends_with("; the job was withdrawn");
    EXPECT_EQ(sent.error().withdrawn, withdrawn) << c.name;
    EXPECT_EQ(sent.error().outcome, withdrawn ? Outcome::notPrinted : Outcome::mayPrint) << c.name;
  }
}

TEST(SendRaw, JobsThatCannotBeFollowedSucceedOnceClosed) {
  struct Case {
    const char* name;
    std::uint32_t id;
    std::chrono::seconds limit;
    bool withProgress;
    const char* warning;  // nothing: the job goes unfollowed without a word
  } cases[] = {
      {"no id", 0, 20s, true,
       "job on Kitchen cannot be followed (the spooler gave it no id); the printer's taking it is not confirmed"},
      {"confirmation off", 9, 0s, true, nullptr},
      {"no progress to ask", 9, 20s, false,
       "job on Kitchen cannot be followed (no job tracking); the printer's taking it is not confirmed"},
  };
  for (const auto& c : cases) {
    fake::Spooler spooler;
    spooler.firstId = c.id;
    spooler.withoutId = c.id == 0;
    fake::Tracking job((c.withProgress ? fake::Tracking::followJobs : 0u) | fake::Tracking::withdrawJobs);
    job.progress = {{JobPhase::waiting, ""}};
    std::vector<std::string> warnings;
    auto sent = sendRaw("Kitchen", buffers,
                        {c.limit, {}, DeviceLanguage::escpos, [&](const std::string& w) { warnings.push_back(w); }});
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(sent->jobId, c.id) << c.name;
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(sent->confirmMs) << c.name;
    EXPECT_EQ(sent->outcome, Outcome::mayPrint) << c.name << ": only the spooler's word makes a job printed";
    EXPECT_TRUE(job.asked().empty()) << c.name;
    EXPECT_TRUE(job.withdrawn().empty()) << c.name;
    EXPECT_EQ(job.clockMs(), 0) << c.name;
  }
}

// A job the spooler got only part of (or could not end) would print what it got: it is
// withdrawn by its id, the answer says nothing prints only when that worked, and the log
// is told what became of it.
TEST(SendRaw, AJobNotHandedOverWholeIsWithdrawn) {
  struct Case {
    const char* name;
    bool failClose;  // else the second write fails
    std::uint32_t id;
    Result<Withdrawal> withdraw;
    bool withWithdraw;
    Outcome paper;
    const char* warning;
  } cases[] = {
      {"write, withdrawn", false, 5, Withdrawal::withdrawn, true, Outcome::notPrinted,
       "job 5 on Kitchen was not handed over whole (write); it was withdrawn"},
      {"finalize, withdrawn", true, 5, Withdrawal::withdrawn, true, Outcome::notPrinted,
       "job 5 on Kitchen was not handed over whole (finalize); it was withdrawn"},
      {"write, the printer was being sent it", false, 5, Withdrawal::tooLate, true, Outcome::mayPrint,
       "job 5 on Kitchen was not handed over whole (write); it was cancelled while the printer was receiving it; "
       "the ticket may still print"},
      {"write, already taken", false, 5, Withdrawal::taken, true, Outcome::mayPrint,
       "job 5 on Kitchen was not handed over whole (write); the spooler had already printed what it got; the "
       "ticket may still print"},
      {"finalize, the withdrawal fails", true, 5, fail("access denied"), true, Outcome::mayPrint,
       "job 5 on Kitchen was not handed over whole (finalize); withdrawing it failed: access denied; the ticket "
       "may still print"},
      {"write, no id to withdraw by", false, 0, Withdrawal::withdrawn, true, Outcome::mayPrint,
       "job 0 on Kitchen was not handed over whole (write); the spooler gave it no id to withdraw it by; the "
       "ticket may still print"},
      {"finalize, no withdrawal", true, 5, Withdrawal::withdrawn, false, Outcome::mayPrint,
       "job 5 on Kitchen was not handed over whole (finalize); withdrawing jobs is not available; the ticket may "
       "still print"},
  };
  for (const auto& c : cases) {
    fake::Spooler spooler;
    spooler.firstId = c.id;
    spooler.withoutId = c.id == 0;
    if (c.failClose) {
      spooler.failClose = Error("end document: gone");
    } else {
      spooler.writeError = Error("broken pipe");
      spooler.failWriteAt = 1;
    }
    fake::Tracking job(fake::Tracking::followJobs | (c.withWithdraw ? fake::Tracking::withdrawJobs : 0u));
    job.progress = {{JobPhase::waiting, ""}};
    job.withdrawAnswer = c.withdraw;
    std::vector<std::string> warnings;
    SendOptions options;
    options.confirmWithin = 20s;
    options.warn = [&](const std::string& text) { warnings.push_back(text); };
    auto sent = sendRaw("Kitchen", buffers, options);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().stage, c.failClose ? SendStage::finalize : SendStage::write) << c.name;
    EXPECT_EQ(sent.error().error.text(), c.failClose ? "end document: gone" : "broken pipe") << c.name;
    EXPECT_EQ(sent.error().outcome, c.paper) << c.name;
    EXPECT_EQ(sent.error().withdrawn, c.paper == Outcome::notPrinted) << c.name;
    EXPECT_EQ(onlyJob(spooler).closes, 1) << c.name;
    const Asked expected = c.id && c.withWithdraw ? Asked{{"Kitchen", c.id}} : Asked{};
    EXPECT_EQ(job.withdrawn(), expected) << c.name;
    EXPECT_TRUE(job.asked().empty()) << c.name << ": a job not handed over is not followed";
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
  }
}

// The system spooler's transport over the spooler's fakes.
struct FakeRig {
  const char* scheme = "spooler";
  const char* via = "fake";
  bool confirms = true;
  fake::Spooler spooler;
  fake::Tracking tracking;
  FakeRig() {
    tracking.statuses["Paused"] = PrinterStatus{PrinterState::paused, {"paused"}, 0};
    tracking.statuses["Nowhere"] = PrinterStatus{PrinterState::missing, {}, 0};
    spooler.unknown.emplace("Nowhere", Error("no printer Nowhere"));
  }
  std::string ready() { return "Kitchen"; }
  std::optional<std::string> refusing() { return "Paused"; }
  std::string absent() { return "Nowhere"; }
  SendOptions options() { return {20s, {}, DeviceLanguage::escpos, {}}; }
  std::vector<Bytes> delivered(const std::string& name, size_t) {
    std::vector<Bytes> out;
    for (const auto& job : spooler.jobs())
      if (job.printer == name) out.push_back(job.all());
    return out;
  }
};

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, TransportContract, FakeRig);
}

}  // namespace quelta::spooler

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
#include "spooler/spooler.h"

namespace quelta::spooler {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What the scripted spooler saw, and where it fails.
struct Script {
  std::optional<Error> openError, closeError;
  std::optional<Error> writeError;
  size_t failingWrite = 0;  // the write (from 0) that fails when writeError is set
  std::vector<std::string> opened;
  std::vector<Bytes> written;
  int closes = 0;
  std::uint32_t jobId = 0;  // the id the job tells (0: none)
};

class ScriptedJob final : public Job, public ViaProvider, public JobIdProvider {
 public:
  explicit ScriptedJob(Script& script) : s_(script) {}
  Result<size_t> write(std::span<const std::byte> bytes) override {
    if (s_.writeError && s_.written.size() == s_.failingWrite) return fail(*s_.writeError);
    auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    s_.written.emplace_back(p, p + bytes.size());
    return bytes.size();
  }
  Status close() override {
    ++s_.closes;
    if (s_.closeError) return fail(*s_.closeError);
    return {};
  }
  std::string via() const override { return "scripted"; }
  std::uint32_t jobId() const override { return s_.jobId; }

 private:
  Script& s_;
};

// Points the spooler's opener at the script while it lives.
class ScriptedSpooler {
 public:
  explicit ScriptedSpooler(Script& script)
      : override_(openSpooler, [&script](const std::string& name) -> Result<std::unique_ptr<Job>> {
          script.opened.push_back(name);
          if (script.openError) return fail(*script.openError);
          return std::make_unique<ScriptedJob>(script);
        }) {}

 private:
  seams::Override<decltype(openSpooler)> override_;
};

const std::vector<Bytes> buffers = {{0x1B, 0x40}, {0x41, 0x42, 0x43}, {0x0A}};

TEST(SendRaw, WritesEachBufferOnceAndClosesOnce) {
  Script script;
  ScriptedSpooler spooler(script);
  auto sent = sendRaw("Kitchen", buffers);
  ASSERT_TRUE(sent) << stageName(sent.error().stage) << ": " << sent.error().error.text();
  EXPECT_EQ(sent->via, "scripted");
  EXPECT_EQ(script.opened, std::vector<std::string>{"Kitchen"});
  EXPECT_EQ(script.written, buffers);
  EXPECT_EQ(script.closes, 1);
}

TEST(SendRaw, FailuresCarryTheirStageAndError) {
  const Error refused("no such printer"), paper("out of paper"), gone("end page: gone");
  struct Case {
    const char* name;
    void (*arrange)(Script&, const Error&);
    const Error& error;
    SendStage stage;
    const char* stageText;
    size_t written;  // buffers that reached the job
    int closes;
  } cases[] = {
      {"open", [](Script& s, const Error& e) { s.openError = e; }, refused, SendStage::open, "open", 0, 0},
      {"first write",
       [](Script& s, const Error& e) { s.writeError = e; s.failingWrite = 0; },
       paper, SendStage::write, "write", 0, 1},
      {"last write",
       [](Script& s, const Error& e) { s.writeError = e; s.failingWrite = 2; },
       paper, SendStage::write, "write", 2, 1},
      {"close", [](Script& s, const Error& e) { s.closeError = e; }, gone, SendStage::finalize, "finalize", 3, 1},
  };
  for (const auto& c : cases) {
    Script script;
    c.arrange(script, c.error);
    ScriptedSpooler spooler(script);
    auto sent = sendRaw("Kitchen", buffers);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error().stage, c.stage) << c.name;
    EXPECT_EQ(stageName(sent.error().stage), c.stageText) << c.name;
    EXPECT_TRUE(sent.error().error.sameAs(c.error)) << c.name;
    EXPECT_EQ(script.written.size(), c.written) << c.name;
    EXPECT_EQ(script.closes, c.closes) << c.name << ": closed once unless never opened";
  }
}

TEST(SendRaw, NoBuffersIsAnEmptyJob) {
  Script script;
  ScriptedSpooler spooler(script);
  auto sent = sendRaw("Kitchen", {});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(script.written.empty());
  EXPECT_EQ(script.closes, 1);
}

// ---- Readiness before the job, confirmation after it ----------------------------------

using namespace std::chrono_literals;

// A fake clock for following jobs: it moves only by the pauses.
class FakePacing {
 public:
  std::chrono::milliseconds clock{0};

 private:
  seams::Override<Pacing> override_{
      pacing, Pacing{[this] { return std::chrono::steady_clock::time_point(clock); },
                     [this](std::chrono::milliseconds d) { clock += d; }}};
};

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
    Script script;
    ScriptedSpooler spooler(script);
    std::vector<std::string> asked;
    seams::Override<Tracking> track(tracking, Tracking{[&](const std::string& name) -> Result<PrinterStatus> {
                                                         asked.push_back(name);
                                                         return c.status;
                                                       },
                                                       {}, {}, {}});
    std::vector<Error> unknown;
    auto sent = sendRaw("Kitchen", buffers, {20s, [&](const Error& e) { unknown.push_back(e); }, DeviceLanguage::escpos, {}});
    EXPECT_EQ(asked, std::vector<std::string>{"Kitchen"}) << c.name;
    EXPECT_EQ(script.opened.size(), c.opened ? 1u : 0u) << c.name;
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

// A tracking whose job answers are scripted, recording what was asked.
struct JobScript {
  explicit JobScript(std::vector<JobProgress> a, Result<Withdrawal> w = Withdrawal::withdrawn)
      : answers(std::move(a)), withdrawAnswer(std::move(w)) {}
  std::vector<JobProgress> answers;  // the n-th question gets answers[n], the last repeats
  Result<Withdrawal> withdrawAnswer;
  std::vector<std::pair<std::string, std::uint32_t>> asked, withdrawn;
  Tracking tracking() {
    return Tracking{{},
                    [this](const std::string& name, std::uint32_t id) -> Result<JobProgress> {
                      asked.emplace_back(name, id);
                      return answers[std::min(asked.size(), answers.size()) - 1];
                    },
                    [this](const std::string& name, std::uint32_t id) {
                      withdrawn.emplace_back(name, id);
                      return withdrawAnswer;
                    },
                    {}};
  }
};

TEST(SendRaw, FollowsTheJobByItsIdUntilTaken) {
  Script script;
  script.jobId = 7;
  ScriptedSpooler spooler(script);
  FakePacing clock;
  JobScript job{{{JobPhase::waiting, "job-printing"}, {JobPhase::waiting, ""}, {JobPhase::taken, ""}}};
  seams::Override<Tracking> track(tracking, job.tracking());
  auto sent = sendRaw("Kitchen", buffers, {20s, {}, DeviceLanguage::escpos, {}});
  ASSERT_TRUE(sent) << sent.error().error.text();
  EXPECT_EQ(sent->via, "scripted");
  EXPECT_EQ(sent->jobId, 7u);
  EXPECT_EQ(sent->confirmMs, std::optional<std::int64_t>(20));
  EXPECT_EQ(sent->outcome, Outcome::printed);
  EXPECT_EQ(job.asked, (std::vector<std::pair<std::string, std::uint32_t>>(3, {"Kitchen", 7})));
  EXPECT_TRUE(job.withdrawn.empty());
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
    Script script;
    script.jobId = 41;
    ScriptedSpooler spooler(script);
    FakePacing clock;
    JobScript job{{c.answer}, c.withdraw};
    Tracking t = job.tracking();
    if (!c.withWithdraw) t.withdraw = nullptr;
    seams::Override<Tracking> track(tracking, t);
    auto sent = sendRaw("Kitchen", buffers, {2s, {}, DeviceLanguage::escpos, {}});
    EXPECT_EQ(script.closes, 1) << c.name;
    if (c.withWithdraw) {
      EXPECT_EQ(job.withdrawn, (std::vector<std::pair<std::string, std::uint32_t>>{{"Kitchen", 41}})) << c.name;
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
    Script script;
    script.jobId = c.id;
    ScriptedSpooler spooler(script);
    FakePacing clock;
    JobScript job{{{JobPhase::waiting, ""}}};
    Tracking t = job.tracking();
    if (!c.withProgress) t.progress = nullptr;
    seams::Override<Tracking> track(tracking, t);
    std::vector<std::string> warnings;
    auto sent = sendRaw("Kitchen", buffers,
                        {c.limit, {}, DeviceLanguage::escpos, [&](const std::string& w) { warnings.push_back(w); }});
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(sent->jobId, c.id) << c.name;
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(sent->confirmMs) << c.name;
    EXPECT_EQ(sent->outcome, Outcome::mayPrint) << c.name << ": only the spooler's word makes a job printed";
    EXPECT_TRUE(job.asked.empty()) << c.name;
    EXPECT_TRUE(job.withdrawn.empty()) << c.name;
    EXPECT_EQ(clock.clock, 0ms) << c.name;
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
    Script script;
    script.jobId = c.id;
    if (c.failClose) {
      script.closeError = Error("end document: gone");
    } else {
      script.writeError = Error("broken pipe");
      script.failingWrite = 1;
    }
    ScriptedSpooler spooler(script);
    JobScript job{{{JobPhase::waiting, ""}}, c.withdraw};
    Tracking t = job.tracking();
    if (!c.withWithdraw) t.withdraw = nullptr;
    seams::Override<Tracking> track(tracking, t);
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
    EXPECT_EQ(script.closes, 1) << c.name;
    const std::vector<std::pair<std::string, std::uint32_t>> expected =
        c.id && c.withWithdraw ? std::vector<std::pair<std::string, std::uint32_t>>{{"Kitchen", c.id}}
                               : std::vector<std::pair<std::string, std::uint32_t>>{};
    EXPECT_EQ(job.withdrawn, expected) << c.name;
    EXPECT_TRUE(job.asked.empty()) << c.name << ": a job not handed over is not followed";
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
  }
}

}  // namespace
}  // namespace quelta::spooler

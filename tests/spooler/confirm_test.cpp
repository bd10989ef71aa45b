// Following a job after close on a fake clock: taken, failed, timed out, the withdrawal's
// answers, questions that fail, and the pace of the questions.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spooler/confirm.h"

namespace quelta::spooler {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A clock that moves only when the rule pauses, and a job whose answers are scripted: the
// n-th question gets answers[n], the last answer repeats.
struct Fake {
  Fake(std::vector<Result<JobProgress>> a, Result<Withdrawal> w) : answers(std::move(a)), withdrawAnswer(std::move(w)) {}
  std::vector<Result<JobProgress>> answers;
  Result<Withdrawal> withdrawAnswer;
  milliseconds clock{0};
  std::vector<milliseconds> pauses;
  // Its size is both the number of questions so far and, through parts(), the place in the script.
  std::vector<milliseconds> askedAt;
  int withdrawals = 0;

  // The four parts are given by position: question, withdrawal, clock, pause. They point back to
  // this object, which must therefore outlive them and not move.
  ConfirmParts parts() {
    return ConfirmParts{
        [this]() -> Result<JobProgress> {
          askedAt.push_back(clock);
          // The question was counted just above, hence the -1: with two answers, questions 1, 2
          // and 3 get entries 0, 1 and 1. The script must not be empty, or entry 0 would be read
          // out of range.
          return answers[std::min(askedAt.size() - 1, answers.size() - 1)];
        },
        [this] {
          ++withdrawals;
          return withdrawAnswer;
        },
        [this] { return std::chrono::steady_clock::time_point(clock); },
        [this](milliseconds d) {
          pauses.push_back(d);
          // Time passes here without sleeping, so a limit of 20s costs the test no real wait.
          clock += d;
        }};
  }
};

// Same phase as `connecting` but without words, which separates the rows that test the reason from
// those that test the phase.
const JobProgress waiting{JobPhase::waiting, ""};
const JobProgress connecting{JobPhase::waiting, "connecting-to-device"};
const JobProgress taken{JobPhase::taken, ""};
const JobProgress aborted{JobPhase::failed, "job-aborted-by-system"};

// Builds n copies of `first` and one `then`, so `then` is the answer to question n + 1 and, as the
// last entry, to those after it.
std::vector<Result<JobProgress>> after(int n, Result<JobProgress> first, Result<JobProgress> then) {
  std::vector<Result<JobProgress>> out(static_cast<size_t>(n), first);
  out.push_back(then);
  return out;
}

TEST(ConfirmJob, Outcomes) {
  const Error down("connection to the print service failed");
  struct Case {
    const char* name;
    std::vector<Result<JobProgress>> answers;
    Result<Withdrawal> withdraw;
    // Questions come at 0, 10, ... 1000 ms, which makes 101, then 50 ms apart: a 2s limit adds 20
    // and gives 121. At 1025ms the pause after 1000 is cut to 25 ms, so question 102 falls on the
    // limit itself. A limit of 0 turns following off and counts as taken.
    milliseconds limit;
    ConfirmOutcome outcome;
    // The spooler's last words win over the text of a later failed question; the error's text is
    // used only when there were no words. A taken job has no reason, even if words came earlier.
    std::string reason;
    int questions;
    // One withdrawal follows a failure or a timeout, none follows a job seen as taken. If the
    // withdrawal answers that the job was taken, that overrides the failure or timeout.
    int withdrawals;
    milliseconds waited;
    bool withdrawFailed;
    Outcome paper = Outcome::notPrinted;  // when not taken
  } cases[] = {
      {"taken at once", {taken}, Withdrawal::withdrawn, 20s, ConfirmOutcome::taken, "", 1, 0, 0ms, false},
      {"taken after 5 polls", after(5, connecting, taken), Withdrawal::withdrawn, 20s, ConfirmOutcome::taken, "", 6, 0, 50ms, false},
      {"taken after the first second", after(120, waiting, taken), Withdrawal::withdrawn, 20s, ConfirmOutcome::taken, "", 121, 0,
       1000ms + 20 * 50ms, false},
      {"failed", after(2, connecting, aborted), Withdrawal::withdrawn, 20s, ConfirmOutcome::failed, "job-aborted-by-system", 3, 1,
       20ms, false},
      {"timed out", {connecting}, Withdrawal::withdrawn, 2s, ConfirmOutcome::timedOut, "connecting-to-device", 1 + 100 + 20, 1, 2000ms,
       false},
      {"timed out, the withdrawal finds it taken", {connecting}, Withdrawal::taken, 2s, ConfirmOutcome::taken, "", 121, 1, 2000ms,
       false},
      {"failed, the withdrawal finds it taken", {aborted}, Withdrawal::taken, 2s, ConfirmOutcome::taken, "", 1, 1, 0ms, false},
      {"the withdrawal fails", {connecting}, fail(down), 1s, ConfirmOutcome::timedOut, "connecting-to-device", 101, 1,
       1000ms, true},
      {"questions fail, then taken", after(3, fail(down), taken), Withdrawal::withdrawn, 20s, ConfirmOutcome::taken, "", 4, 0, 30ms,
       false},
      {"questions always fail", {fail(down)}, Withdrawal::withdrawn, 1s, ConfirmOutcome::timedOut, down.text(), 101, 1, 1000ms, false},
      {"the spooler's words outlive a failed question", {connecting, fail(down)}, Withdrawal::withdrawn, 1s,
       ConfirmOutcome::timedOut, "connecting-to-device", 101, 1, 1000ms, false},
      {"no words", {waiting}, Withdrawal::withdrawn, 1s, ConfirmOutcome::timedOut, "", 101, 1, 1000ms, false},
      {"timed out while the printer was being sent it", {connecting}, Withdrawal::tooLate, 1s,
       ConfirmOutcome::timedOut, "connecting-to-device", 101, 1, 1000ms, false, Outcome::mayPrint},
      {"limit 0 asks nothing", {connecting}, Withdrawal::withdrawn, 0s, ConfirmOutcome::taken, "", 0, 0, 0ms, false},
      {"a limit between two questions is the last question", {connecting}, Withdrawal::withdrawn, 1025ms,
       ConfirmOutcome::timedOut, "connecting-to-device", 101 + 1, 1, 1025ms, false},
  };
  for (const auto& c : cases) {
    // A new fake for each row starts the clock at 0 and the script at its first answer.
    Fake fake{c.answers, c.withdraw};
    Confirmation got = confirmJob(fake.parts(), c.limit);
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(static_cast<int>(fake.askedAt.size()), c.questions) << c.name;
    EXPECT_EQ(fake.withdrawals, c.withdrawals) << c.name;
    EXPECT_EQ(got.waited, c.waited) << c.name;
    EXPECT_EQ(got.withdrawError.has_value(), c.withdrawFailed) << c.name;
    // Failed questions do not land here; only the withdrawal's own error does.
    if (got.withdrawError) {
      EXPECT_TRUE(got.withdrawError->sameAs(down)) << c.name;
    }
    // A taken job counts as printed. If the withdrawal failed, the job may still be in the queue,
    // so it may print; otherwise the row's own value holds, which is mayPrint when the withdrawal
    // came too late.
    const Outcome paper = c.outcome == ConfirmOutcome::taken ? Outcome::printed
                          : c.withdrawFailed                 ? Outcome::mayPrint
                                                             : c.paper;
    EXPECT_EQ(got.paper(), paper) << c.name;
    // The row with limit 0 asks nothing, and back() on an empty vector is undefined.
    if (!fake.askedAt.empty()) {
      EXPECT_LE(fake.askedAt.back(), c.limit) << c.name << ": never asked past the limit";
    }
  }
}

TEST(ConfirmJob, AsksEvery10msInTheFirstSecondThenEvery50ms) {
  EXPECT_EQ(pollInterval(0ms), 10ms);
  EXPECT_EQ(pollInterval(999ms), 10ms);
  // The boundary belongs to the slower pace: a question at exactly 1000 ms is followed by a pause
  // of 50 ms.
  EXPECT_EQ(pollInterval(1000ms), 50ms);
  EXPECT_EQ(pollInterval(19s), 50ms);

  Fake fake{{connecting}, Withdrawal::withdrawn};
  (void)confirmJob(fake.parts(), 3s);
  // The job is never taken, so the whole 3s pass: 100 pauses of 10 ms fill the first second and 40
  // of 50 ms the other two.
  ASSERT_EQ(fake.pauses.size(), 100u + 40u);
  for (size_t i = 0; i < fake.pauses.size(); ++i) {
    EXPECT_EQ(fake.pauses[i], i < 100 ? 10ms : 50ms) << i;
  }
}

TEST(ConfirmJob, Sentences) {
  const Error denied("not authorized (IPP status 0x0403)");
  // The ending depends on the withdrawal: it worked, it failed with its own error, or it came too
  // late, which is the fifth field, false when left out. An empty reason becomes "no word from the
  // spooler". The 1s waited in the failed rows does not show in their text.
  struct Case {
    Confirmation c;
    const char* text;
  } cases[] = {
      {{ConfirmOutcome::timedOut, "connecting-to-device", 20s, std::nullopt},
       "Printer Bar did not print the job within 20s (connecting-to-device); the job was withdrawn"},
      {{ConfirmOutcome::timedOut, "", 20s, std::nullopt},
       "Printer Bar did not print the job within 20s (no word from the spooler); the job was withdrawn"},
      {{ConfirmOutcome::failed, "job-aborted-by-system", 1s, std::nullopt},
       "Printer Bar failed (job-aborted-by-system); the job was withdrawn"},
      {{ConfirmOutcome::timedOut, "printer offline", 20s, denied},
       "Printer Bar did not print the job within 20s (printer offline); withdrawing the job failed: not authorized "
       "(IPP status 0x0403); the ticket may still print"},
      {{ConfirmOutcome::failed, "", 1s, denied},
       "Printer Bar failed (no word from the spooler); withdrawing the job failed: not authorized (IPP status "
       "0x0403); the ticket may still print"},
      {{ConfirmOutcome::timedOut, "job-printing", 20s, std::nullopt, true},
       "Printer Bar did not print the job within 20s (job-printing); the job was cancelled while the printer was "
       "receiving it; the ticket may still print"},
  };
  for (const auto& c : cases) EXPECT_EQ(notTakenText("Bar", 20s, c.c), c.text);

  EXPECT_EQ(refusedText("Bếp", {PrinterState::paused, {"paused"}, 0}), "Printer Bếp is paused: paused");
  // Reasons are joined with a comma in the order given, and the trailing number, 2 here, does not
  // appear in the sentence.
  EXPECT_EQ(refusedText("Bar", {PrinterState::offline, {"offline-report", "connection-refused"}, 2}),
            "Printer Bar is offline: offline-report, connection-refused");
  // Without reasons the sentence ends after the state, with no colon left hanging.
  EXPECT_EQ(refusedText("Bar", {PrinterState::error, {}, 0}), "Printer Bar is error");
}

}  // namespace
}  // namespace quelta::spooler

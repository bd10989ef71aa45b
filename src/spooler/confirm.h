// Following a job after its document was closed: the rule that decides whether the printer
// took it, over small replaceable pieces (the job's progress, its withdrawal, a clock and a
// pause), so that it runs on a fake clock in tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "spooler/spooler.h"

namespace quelta::spooler {

// What following one job needs; every member is set.
struct ConfirmParts {
  std::function<Result<JobProgress>()> progress;
  std::function<Result<Withdrawal>()> withdraw;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

enum class ConfirmOutcome {
  taken,     // the printer took the job (also when the withdrawal found it taken)
  failed,    // the spooler gave the job up
  timedOut,  // not taken within the limit
};

struct Confirmation {
  ConfirmOutcome outcome = ConfirmOutcome::taken;
  // Why it was not taken: the spooler's last words on the job, else the error of the
  // last question that failed, else empty.
  std::string reason;
  // From the start until taken (or until given up).
  std::chrono::milliseconds waited{0};
  // When not taken: the withdrawal's error, empty when the withdrawal was answered.
  std::optional<Error> withdrawError;
  // When not taken: the withdrawal came too late to keep all of it from the printer.
  bool tooLate = false;
  // What not taken means for paper: nothing prints only when the job was withdrawn.
  Outcome paper() const {
    if (outcome == ConfirmOutcome::taken) return Outcome::printed;
    return withdrawError || tooLate ? Outcome::mayPrint : Outcome::notPrinted;
  }
};

// The pause between two questions: 10 ms during the first second, 50 ms after.
std::chrono::milliseconds pollInterval(std::chrono::milliseconds elapsed);

// Asks progress until the job is taken or failed or `limit` has passed (the last question
// falls on the limit), pausing pollInterval between questions. A question that fails counts
// as no news: only the limit ends the wait, so a job is never called taken unseen. A job not
// taken is withdrawn; a withdrawal that finds it already taken makes it taken, one that
// comes while the printer is being sent the job leaves it may-print. A limit of 0 or less
// asks nothing: taken at once.
Confirmation confirmJob(const ConfirmParts& parts, std::chrono::milliseconds limit);

// The sentence for a job that was not taken:
//   "Printer <name> did not print the job within <N>s (<reason>); the job was withdrawn"
//   "Printer <name> failed (<reason>); the job was withdrawn"
// ending "; the job was cancelled while the printer was receiving it; the ticket may still
// print" when the withdrawal came too late, or "; withdrawing the job failed: <error>; the
// ticket may still print" when it failed; an empty reason reads "no word from the spooler".
std::string notTakenText(const std::string& printerName, std::chrono::seconds limit, const Confirmation& c);

// "Printer <name> is <state>: <reasons joined by ', '>" (without ": ..." when none).
std::string refusedText(const std::string& printerName, const PrinterStatus& status);

}  // namespace quelta::spooler

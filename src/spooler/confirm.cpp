// Following a job until the printer has taken it, and the sentences of a job refused or
// not taken.
#include "spooler/confirm.h"

#include <algorithm>

#include "base/text.h"

namespace quelta::spooler {

using std::chrono::milliseconds;

milliseconds pollInterval(milliseconds elapsed) {
  return elapsed < std::chrono::seconds(1) ? milliseconds(10) : milliseconds(50);
}

Confirmation confirmJob(const ConfirmParts& parts, milliseconds limit) {
  Confirmation c;
  // A fresh Confirmation already says taken, so nothing is asked or withdrawn.
  if (limit <= milliseconds::zero()) return c;
  const auto start = parts.now();
  auto elapsed = [&] { return std::chrono::duration_cast<milliseconds>(parts.now() - start); };
  std::string words, lastError;
  for (;;) {
    auto progress = parts.progress();
    if (progress) {
      if (progress->phase == JobPhase::taken) {
        c.waited = elapsed();
        return c;
      }
      // The last non-empty reason is kept, so a later answer without one does not erase it.
      if (!progress->reason.empty()) words = progress->reason;
      if (progress->phase == JobPhase::failed) {
        c.outcome = ConfirmOutcome::failed;
        break;
      }
    } else {
      lastError = progress.error().text();
    }
    const auto now = elapsed();
    // Tested only after a question, so one is still asked at the limit itself.
    if (now >= limit) {
      c.outcome = ConfirmOutcome::timedOut;
      break;
    }
    // The pause is cut to the time left: with a limit of 1015 ms and 1000 ms gone it is 15 ms, not
    // 50.
    parts.sleep(std::min(pollInterval(now), limit - now));
  }
  c.reason = words.empty() ? lastError : words;
  // Reached after a failure as well as a timeout, so a job the spooler gave up is withdrawn too.
  auto withdrawn = parts.withdraw();
  c.waited = elapsed();
  if (!withdrawn) {
    c.withdrawError = withdrawn.error();
  } else if (*withdrawn == Withdrawal::taken) {
    // The withdrawal's answer outranks what the loop concluded, and the reason is cleared because
    // nothing went wrong.
    c.outcome = ConfirmOutcome::taken;
    c.reason.clear();
  } else if (*withdrawn == Withdrawal::tooLate) {
    c.tooLate = true;
  }
  return c;
}

std::string notTakenText(const std::string& printerName, std::chrono::seconds limit, const Confirmation& c) {
  const std::string reason = c.reason.empty() ? std::string("no word from the spooler") : c.reason;
  // The limit appears only in the timeout sentence; a failure may come well before it.
  std::string text = c.outcome == ConfirmOutcome::failed
                         ? cat("Printer ", printerName, " failed (", reason, ")")
                         : cat("Printer ", printerName, " did not print the job within ", limit.count(), "s (",
                               reason, ")");
  // Tested first, since without an answer to the withdrawal nothing is known about the job's end.
  if (c.withdrawError) return cat(text, "; withdrawing the job failed: ", c.withdrawError->text(), mayPrintEnding);
  if (c.tooLate) return cat(text, "; the job was cancelled while the printer was receiving it", mayPrintEnding);
  return cat(text, "; the job was withdrawn");
}

std::string refusedText(const std::string& printerName, const PrinterStatus& status) {
  std::string text = cat("Printer ", printerName, " is ", stateName(status.state));
  if (status.reasons.empty()) return text;
  std::string joined;
  // The separator goes before each reason except the first, so "a" and "b" give "a, b".
  for (const auto& r : status.reasons) joined += (joined.empty() ? "" : ", ") + r;
  return cat(text, ": ", joined);
}

}  // namespace quelta::spooler

// Sending one raw job: ask whether the printer takes jobs, open, write every buffer, close,
// and follow the job until the printer has taken it, with the step that failed.
#include <cstddef>
#include <thread>

#include "base/text.h"
#include "spooler/confirm.h"
#include "spooler/direct.h"
#include "spooler/spooler.h"

namespace quelta::spooler {

std::function<Result<std::unique_ptr<Job>>(const std::string&)> openSpooler;

Pacing pacing{[] { return std::chrono::steady_clock::now(); },
              [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};

std::string_view stageName(SendStage stage) {
  switch (stage) {
    case SendStage::printer:
      return "printer";
    case SendStage::open:
      return "open";
    case SendStage::write:
      return "write";
    case SendStage::finalize:
      return "finalize";
    case SendStage::confirm:
      return "confirm";
  }
  return "";
}

std::expected<SendResult, SendFailure> sendRaw(const std::string& printerName,
                                               std::span<const std::vector<std::uint8_t>> buffers,
                                               const SendOptions& options) {
  if (isPreviewName(printerName)) return SendResult{"preview", 0, std::nullopt};
  if (isDirectName(printerName)) return sendDirect(printerName, buffers, options);

  // Copied once: a test or the start-up may replace the seam while this job runs.
  const Tracking track = tracking;
  if (track.status) {
    auto st = track.status(printerName);
    if (!st) {
      if (options.statusUnknown) options.statusUnknown(st.error());
    } else if (refusesJobs(st->state)) {
      return std::unexpected(
          SendFailure{SendStage::printer, Error(refusedText(printerName, *st)), false, Outcome::notPrinted});
    }
  }

  auto opened = openSpooler(printerName);
  if (!opened) return std::unexpected(SendFailure{SendStage::open, opened.error(), false, Outcome::notPrinted});
  std::unique_ptr<Job> job = std::move(*opened);

  // A job that could not be handed over whole is taken back from the spooler, which would
  // otherwise print what it got. Only a withdrawal that came before the printer was sent
  // any of it means nothing prints; what happened is told to options.warn.
  auto givenUp = [&](SendStage stage, Error error) {
    Outcome paper = Outcome::mayPrint;
    const std::uint32_t id = jobIdOf(*job);
    std::string what;
    if (id == 0) {
      what = "the spooler gave it no id to withdraw it by";
    } else if (!track.withdraw) {
      what = "withdrawing jobs is not available";
    } else if (auto withdrawn = track.withdraw(printerName, id); !withdrawn) {
      what = cat("withdrawing it failed: ", withdrawn.error().text());
    } else if (*withdrawn == Withdrawal::withdrawn) {
      paper = Outcome::notPrinted;
      what = "it was withdrawn";
    } else if (*withdrawn == Withdrawal::tooLate) {
      what = "it was cancelled while the printer was receiving it";
    } else {
      what = "the spooler had already printed what it got";
    }
    if (options.warn)
      options.warn(cat("job ", id, " on ", printerName, " was not handed over whole (", stageName(stage), "); ", what,
                       paper == Outcome::mayPrint ? mayPrintEnding : std::string_view()));
    return std::unexpected(SendFailure{stage, std::move(error), paper == Outcome::notPrinted, paper});
  };
  for (const auto& buffer : buffers) {
    if (auto written = job->write(std::as_bytes(std::span(buffer))); !written) {
      (void)job->close();  // the ended document is then withdrawn whole
      return givenUp(SendStage::write, written.error());
    }
  }
  if (auto closed = job->close(); !closed) return givenUp(SendStage::finalize, closed.error());

  SendResult result{viaOf(*job), jobIdOf(*job), std::nullopt, Outcome::mayPrint};
  // Only the spooler's word that the job completed makes it printed; a job that cannot be
  // followed is said to be so, not passed off as printed.
  if (options.confirmWithin <= std::chrono::seconds::zero()) return result;
  if (result.jobId == 0 || !track.progress) {
    if (options.warn)
      options.warn(cat("job on ", printerName, " cannot be followed (",
                       result.jobId == 0 ? "the spooler gave it no id" : "no job tracking",
                       "); the printer's taking it is not confirmed"));
    return result;
  }

  const std::uint32_t id = result.jobId;
  const Pacing pace = pacing;
  ConfirmParts parts{
      [&] { return track.progress(printerName, id); },
      [&]() -> Result<Withdrawal> {
        if (!track.withdraw) return fail("withdrawing jobs is not available");
        return track.withdraw(printerName, id);
      },
      pace.now, pace.sleep};
  Confirmation c = confirmJob(parts, options.confirmWithin);
  if (c.outcome != ConfirmOutcome::taken) {
    return std::unexpected(SendFailure{SendStage::confirm, Error(notTakenText(printerName, options.confirmWithin, c)),
                                       c.paper() == Outcome::notPrinted, c.paper()});
  }
  result.confirmMs = c.waited.count();
  result.outcome = Outcome::printed;
  return result;
}

}  // namespace quelta::spooler

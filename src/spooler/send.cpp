// Sending one raw job: ask whether the printer takes jobs, open, write every buffer, close,
// and follow the job until the printer has taken it, with the step that failed.
#include <cstddef>
#include <thread>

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
      return std::unexpected(SendFailure{SendStage::printer, Error(refusedText(printerName, *st)), false});
    }
  }

  auto opened = openSpooler(printerName);
  if (!opened) return std::unexpected(SendFailure{SendStage::open, opened.error(), false});
  std::unique_ptr<Job> job = std::move(*opened);

  for (const auto& buffer : buffers) {
    if (auto written = job->write(std::as_bytes(std::span(buffer))); !written) {
      (void)job->close();  // what was written stays in the ended document
      return std::unexpected(SendFailure{SendStage::write, written.error(), false});
    }
  }
  if (auto closed = job->close(); !closed) {
    return std::unexpected(SendFailure{SendStage::finalize, closed.error(), false});
  }

  SendResult result{viaOf(*job), jobIdOf(*job), std::nullopt};
  if (options.confirmWithin <= std::chrono::seconds::zero() || result.jobId == 0 || !track.progress) return result;

  const std::uint32_t id = result.jobId;
  const Pacing pace = pacing;
  ConfirmParts parts{
      [&] { return track.progress(printerName, id); },
      [&]() -> Result<bool> {
        if (!track.withdraw) return fail("withdrawing jobs is not available");
        return track.withdraw(printerName, id);
      },
      pace.now, pace.sleep};
  Confirmation c = confirmJob(parts, options.confirmWithin);
  if (c.outcome != ConfirmOutcome::taken) {
    return std::unexpected(SendFailure{SendStage::confirm, Error(notTakenText(printerName, options.confirmWithin, c)),
                                       !c.withdrawError});
  }
  result.confirmMs = c.waited.count();
  return result;
}

}  // namespace quelta::spooler

// The table of printer transports, and the two that live here: the system spooler's queues
// (through the replaceable opener and tracking) and the preview printer.
#include "spooler/transport.h"

#include <iterator>

#include "base/text.h"
#include "spooler/confirm.h"
#include "spooler/direct.h"

namespace quelta::spooler {

std::function<Result<std::unique_ptr<Job>>(const std::string&)> openSpooler;

namespace {

// A job on a queue of the system's spooler, through the stages as sendRaw describes them
// (spooler/spooler.h). The tracking is copied once: a test or the start-up may replace the
// seam while the job runs.
class QueueAttempt final : public Attempt {
 public:
  QueueAttempt(const std::string& printerName, const SendOptions& options)
      : printer_(printerName), options_(options), track_(tracking) {}

  std::optional<SendFailure> ready() override {
    if (!track_.status) return std::nullopt;
    auto st = track_.status(printer_);
    if (!st) {
      if (options_.statusUnknown) options_.statusUnknown(st.error());
    } else if (refusesJobs(st->state)) {
      return SendFailure{SendStage::printer, Error(refusedText(printer_, *st)), false, Outcome::notPrinted};
    }
    return std::nullopt;
  }

  std::optional<SendFailure> open() override {
    auto opened = openSpooler(printer_);
    if (!opened) return SendFailure{SendStage::open, opened.error(), false, Outcome::notPrinted};
    job_ = std::move(*opened);
    return std::nullopt;
  }

  Status write(std::span<const std::uint8_t> buffer) override {
    auto written = job_->write(std::as_bytes(buffer));
    if (!written) return std::unexpected(written.error());
    return {};
  }

  Status finalize() override { return job_->close(); }

  // Only a withdrawal that came before the printer was sent any of the job means nothing
  // prints.
  TakenBack withdraw(SendStage stage) override {
    TakenBack back;
    const std::uint32_t id = jobIdOf(*job_);
    std::string what;
    if (id == 0) {
      what = "the spooler gave it no id to withdraw it by";
    } else if (!track_.withdraw) {
      what = "withdrawing jobs is not available";
    } else if (auto withdrawn = track_.withdraw(printer_, id); !withdrawn) {
      what = cat("withdrawing it failed: ", withdrawn.error().text());
    } else if (*withdrawn == Withdrawal::withdrawn) {
      back.paper = Outcome::notPrinted;
      back.withdrawn = true;
      what = "it was withdrawn";
    } else if (*withdrawn == Withdrawal::tooLate) {
      what = "it was cancelled while the printer was receiving it";
    } else {
      what = "the spooler had already printed what it got";
    }
    back.told = cat("job ", id, " on ", printer_, " was not handed over whole (", stageName(stage), "); ", what,
                    back.paper == Outcome::mayPrint ? mayPrintEnding : std::string_view());
    return back;
  }

  // Only the spooler's word that the job completed makes it printed; a job that cannot be
  // followed is said to be so, not passed off as printed.
  std::expected<SendResult, SendFailure> confirm() override {
    SendResult result{viaOf(*job_), jobIdOf(*job_), std::nullopt, Outcome::mayPrint};
    if (options_.confirmWithin <= std::chrono::seconds::zero()) return result;
    if (result.jobId == 0 || !track_.progress) {
      if (options_.warn)
        options_.warn(cat("job on ", printer_, " cannot be followed (",
                          result.jobId == 0 ? "the spooler gave it no id" : "no job tracking",
                          "); the printer's taking it is not confirmed"));
      return result;
    }
    const std::uint32_t id = result.jobId;
    const Pacing pace = pacing;
    ConfirmParts parts{[&] { return track_.progress(printer_, id); },
                       [&]() -> Result<Withdrawal> {
                         if (!track_.withdraw) return fail("withdrawing jobs is not available");
                         return track_.withdraw(printer_, id);
                       },
                       pace.now, pace.sleep};
    Confirmation c = confirmJob(parts, options_.confirmWithin);
    if (c.outcome != ConfirmOutcome::taken) {
      return std::unexpected(SendFailure{SendStage::confirm,
                                         Error(notTakenText(printer_, options_.confirmWithin, c)),
                                         c.paper() == Outcome::notPrinted, c.paper()});
    }
    result.confirmMs = c.waited.count();
    result.outcome = Outcome::printed;
    return result;
  }

 private:
  const std::string printer_;
  const SendOptions& options_;
  const Tracking track_;
  std::unique_ptr<Job> job_;
};

class QueueTransport final : public Transport {
 public:
  std::unique_ptr<Attempt> begin(const std::string& printerName, std::span<const std::vector<std::uint8_t>>,
                                 const SendOptions& options) override {
    return std::make_unique<QueueAttempt>(printerName, options);
  }
  Result<PrinterStatus> status(const std::string& printerName, DeviceLanguage) override {
    const auto asked = tracking.status;
    if (!asked) return fail("status not available");
    return asked(printerName);
  }
};

// The printer that prints nothing: every stage succeeds at once, via "preview"; the job is
// only seen in its preview (print/previews.h).
class PreviewAttempt final : public Attempt {
 public:
  std::optional<SendFailure> ready() override { return std::nullopt; }
  std::optional<SendFailure> open() override { return std::nullopt; }
  Status write(std::span<const std::uint8_t>) override { return {}; }
  Status finalize() override { return {}; }
  std::expected<SendResult, SendFailure> confirm() override {
    return SendResult{"preview", 0, std::nullopt, Outcome::printed};
  }
  TakenBack withdraw(SendStage) override { return {Outcome::notPrinted, false, {}}; }
};

class PreviewTransport final : public Transport {
 public:
  std::unique_ptr<Attempt> begin(const std::string&, std::span<const std::vector<std::uint8_t>>,
                                 const SendOptions&) override {
    return std::make_unique<PreviewAttempt>();
  }
  Result<PrinterStatus> status(const std::string&, DeviceLanguage) override { return PrinterStatus{}; }
};

// The tcp:// transport the seam holds when a job begins; the job keeps it while it runs.
class DirectSeamTransport final : public Transport {
 public:
  std::unique_ptr<Attempt> begin(const std::string& printerName, std::span<const std::vector<std::uint8_t>> buffers,
                                 const SendOptions& options) override {
    return DirectTransport::beginKept(directTransport.get(), printerName, buffers, options);
  }
  Result<PrinterStatus> status(const std::string& printerName, DeviceLanguage language) override {
    return directTransport.get()->status(printerName, language);
  }
};

QueueTransport queueTransport;
PreviewTransport previewTransport;
DirectSeamTransport directSeamTransport;

bool isPreviewName(std::string_view printerName) { return printerName == previewPrinterName; }
bool anyName(std::string_view) { return true; }

// The schemes in the order they are tried; the last one takes every name.
const Scheme schemes[] = {
    {"preview", isPreviewName, false, false, previewTransport},
    {"tcp", isDirectName, false, true, directSeamTransport},
    {"spooler", anyName, true, false, queueTransport},
};

}  // namespace

const Scheme& schemeOf(std::string_view printerName) {
  for (const Scheme& scheme : schemes)
    if (scheme.takes(printerName)) return scheme;
  return std::end(schemes)[-1];
}

}  // namespace quelta::spooler

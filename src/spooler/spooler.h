// The raw-printing layer: the printers the system's spooler knows, and raw jobs on them.
// Every job is one document "image-print" whose bytes reach the printer unchanged
// (data type RAW; no driver or filter touches them). On Windows the jobs go through the
// print spooler (via "windows"), elsewhere through CUPS (via "cups").
// Names are UTF-8 everywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spooler/job.h"

namespace quelta::spooler {

// The name every raw document carries in the spooler's queue.
inline constexpr const char* documentName = "image-print";

// The printer names, in the order the spooler gives them. No printer is an empty list;
// a spooler that cannot be asked is an error.
Result<std::vector<std::string>> listNames();

// Opens a raw job on the named printer: the document is started (and, on Windows, its
// page). On failure nothing is left open. The caller owns the job and closes it once.
Result<std::unique_ptr<Job>> open(const std::string& printerName);

// How sendRaw opens a job: open() once start-up installs it (seams::installReal), a
// fake in tests (seams::openSpooler lists it). Empty before.
extern std::function<Result<std::unique_ptr<Job>>(const std::string& printerName)> openSpooler;

// The steps of sending a raw job, in order (the values count from 0 in that order).
enum class SendStage {
  printer,   // asking whether the printer takes jobs now (tracking.status)
  open,      // opening the printer and starting the document
  write,     // handing over a buffer
  finalize,  // closing the job: ending page and document, releasing the printer
  confirm,   // following the job until the printer has taken it (tracking.progress)
};
// "printer", "open", "write", "finalize", "confirm": the stage as events and logs name it.
std::string_view stageName(SendStage stage);

// What the agent knows about paper once a job has ended: every answer says which.
enum class Outcome {
  printed,     // the printer took the whole job
  notPrinted,  // nothing reached the printer, or all of it was withdrawn before the
               // printer had any: nothing can print later
  mayPrint,    // the printer holds some or all of the job and it cannot be taken back
};
// "printed", "not_printed", "may_print": the outcome as answers and the history name it.
std::string_view outcomeName(Outcome outcome);
// The ending of a failure's sentence whose job may still print.
inline constexpr std::string_view mayPrintEnding = "; the ticket may still print";

// Why a raw job was not sent: the step that failed, its error and what that means for
// paper. For the stages printer and confirm the error's text is the whole sentence the
// caller reports ("Printer Bar is paused: paused", "Printer Bar did not print the job
// within 20s (...); the job was withdrawn").
struct SendFailure {
  SendStage stage;
  Error error;
  bool withdrawn = false;  // the job was withdrawn after it was handed over (it can no longer print)
  Outcome outcome = Outcome::notPrinted;
};

// The command language of a printer: ESC/POS (receipt printers, the cash drawer) or TSPL
// (label printers). The spooler passes bytes through whatever the language; a printer
// reached directly (spooler/direct.h) is asked its status in it.
enum class DeviceLanguage { escpos, tspl };

// How a job is sent beyond its bytes.
struct SendOptions {
  // How long the printer has to take the job after close; 0: not followed (success once
  // the spooler accepted the document).
  std::chrono::seconds confirmWithin{0};
  // Told when the printer's status could not be asked; the job goes on all the same.
  std::function<void(const Error&)> statusUnknown;
  // The printer's language (printers reached directly are asked their status in it).
  DeviceLanguage language = DeviceLanguage::escpos;
  // Told a sentence for what the printer reports that does not stop the job (paper near
  // its end; printers reached directly), for a job the spooler took that cannot be
  // followed, and for what became of a job that was not handed over whole.
  std::function<void(const std::string&)> warn;
};

// What a sent job became.
struct SendResult {
  std::string via;           // the job's transport name, empty when it does not tell
  std::uint32_t jobId = 0;   // the spooler's id of the document, 0 when unknown
  // Milliseconds from close until the printer had taken the job; empty when the job was
  // not followed (confirmation off, no id, or no tracking).
  std::optional<std::int64_t> confirmMs;
  // printed once the printer (or the spooler's word that it completed) took the whole
  // job; mayPrint when only the spooler has it and nobody followed it to the printer.
  Outcome outcome = Outcome::printed;
};

// The printer that prints nothing: a job sent to it succeeds at once, via "preview", and
// is only seen in the job's preview (print/previews.h). Layouts can be tried without paper.
inline constexpr std::string_view previewPrinterName = "preview:";

// Sends the buffers as one raw job on the named printer, the one path of every print and
// drawer job: the transport the name's scheme chooses (spooler/transport.h) takes it
// through the stages of SendStage. The preview printer takes every job and prints nothing;
// a tcp:// name goes straight to the network printer (spooler/direct.h); every other name
// to the system spooler's queue:
//  1. printer: asks tracking.status; a printer that refuses jobs (paused, offline, error)
//     fails here and nothing is opened. A missing printer goes on (open then fails); a
//     status that cannot be asked is told to options.statusUnknown and the job goes on.
//  2. open, write, finalize: opens the job through the replaceable openSpooler, writes
//     each buffer once in order, and closes it. After a failed write the job is still
//     closed and the write's error is the one reported. A job not handed over whole
//     (write or finalize failed) is withdrawn by its id, so that the spooler does not
//     print what it got: not printed only when that withdrawal came in time, else may
//     print (options.warn is told which, "job <id> on <printer> was not handed over whole
//     (<stage>); ...").
//  3. confirm: follows the job by its id (confirmJob, spooler/confirm.h) for at most
//     options.confirmWithin; a job the printer did not take is withdrawn and fails here.
//     A job that cannot be followed (the spooler gave it no id, or no tracking) succeeds
//     with outcome mayPrint and options.warn told so; with confirmWithin 0 it succeeds
//     unfollowed, outcome mayPrint too.
std::expected<SendResult, SendFailure> sendRaw(const std::string& printerName,
                                               std::span<const std::vector<std::uint8_t>> buffers,
                                               const SendOptions& options = {});

// The clock and the pause of following a job: std::chrono::steady_clock and
// std::this_thread::sleep_for (send.cpp); a seam (seams::spoolerPacing) so tests follow
// jobs on a fake clock.
struct Pacing {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
extern Pacing pacing;

// --- How a printer stands, and what became of a job after the spooler took it ----------

// A printer's state as the agent reports it. missing: the spooler does not know the name;
// unknown: a printer reached directly that does not answer status requests.
enum class PrinterState { ready, busy, paused, offline, error, missing, unknown };
// "ready", "busy", "paused", "offline", "error", "missing", "unknown".
std::string_view stateName(PrinterState state);
// Whether a printer in this state takes no job now: paused, offline or in error.
bool refusesJobs(PrinterState state);

struct PrinterStatus {
  PrinterState state = PrinterState::ready;
  // Why: the spooler's own keywords (CUPS printer-state-reasons such as "paused" or
  // "media-empty-error"; on Windows the status flags, e.g. "paper-out"), then those of
  // the device probe ("connection-refused", "unreachable", "no-answer").
  std::vector<std::string> reasons;
  // Jobs waiting or printing in the printer's queue.
  std::int64_t pendingJobs = 0;
  bool operator==(const PrinterStatus&) const = default;
};

// Where a job stands after its document was closed.
enum class JobPhase {
  waiting,  // queued or being sent to the printer
  taken,    // the printer has taken all of it (CUPS: completed; Windows: printed or gone)
  failed,   // it will not print: aborted, canceled, or the spooler flags an error
};
struct JobProgress {
  JobPhase phase = JobPhase::waiting;
  // The spooler's words on the job or its printer, empty when it gives none
  // (for example "connecting-to-device" or "printer offline").
  std::string reason;
};

// A document of this agent ("image-print") still waiting in some queue.
struct PendingJob {
  std::string printer;
  std::uint32_t id = 0;
  std::chrono::system_clock::time_point submitted;
};

// The platform's answers (CUPS or the Windows spooler). Each asks on a connection of its
// own, so they may run from any thread at any time.
//
// status: the spooler's view of the printer, and, when the printer's device is a network
// address (socket://, ipp://, lpd://, a Standard TCP/IP port), a TCP connection to it
// tried for at most 2 s: refused or unreachable makes the state offline whatever the
// spooler says. Answers within 3 s. A name the spooler does not know is state missing; an
// error means the spooler could not be asked.
Result<PrinterStatus> status(const std::string& printerName);
// The progress of a job by the id its document got (jobIdOf). An error means the
// spooler could not be asked this time.
Result<JobProgress> jobProgress(const std::string& printerName, std::uint32_t jobId);
// What withdrawing a job found.
enum class Withdrawal {
  withdrawn,  // cancelled before the printer was sent any of it: it cannot print
  taken,      // the printer had already taken all of it, so it was left alone
  tooLate,    // the spooler had started sending the job to the printer (and may have
              // sent all of it): cancelled, but what the printer already has may print
};
// Withdraws the job (cancels and deletes it) so that it can never print, and says what
// it found. An error means the spooler could not be asked or refused.
Result<Withdrawal> withdrawJob(const std::string& printerName, std::uint32_t jobId);
// This agent's documents not yet taken, on every printer.
Result<std::vector<PendingJob>> ownPendingJobs();

// How the agent reaches the functions above: the real ones once start-up installs them
// (seams::installReal), fakes in tests (seams::spoolerTracking). A member left empty is
// not asked: no readiness check, no confirmation, nothing withdrawn.
struct Tracking {
  std::function<Result<PrinterStatus>(const std::string& printerName)> status;
  std::function<Result<JobProgress>(const std::string& printerName, std::uint32_t jobId)> progress;
  std::function<Result<Withdrawal>(const std::string& printerName, std::uint32_t jobId)> withdraw;
  std::function<Result<std::vector<PendingJob>>()> pending;
};
extern Tracking tracking;

}  // namespace quelta::spooler

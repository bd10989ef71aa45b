// The ways of reaching a printer, one table chosen by the scheme its name starts with: the
// preview printer ("preview:"), a network printer reached directly ("tcp://") and, for
// every other name, a queue of the system's spooler. Every job goes through the same
// stages in the same order, driven by runStages (sendRaw's one path); each transport fills
// the stages in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spooler/spooler.h"

namespace quelta::spooler {

// One job on its way to a printer. runStages calls ready, open, write once per buffer in
// order, finalize and confirm; withdraw only after write or finalize failed (finalize is
// still called after a failed write, so that what was sent ends as a whole document).
class Attempt {
 public:
  virtual ~Attempt() = default;
  // readiness: whether the printer takes jobs now. A failure carries its own stage
  // (printer, or open for a transport that must connect before it can ask).
  virtual std::optional<SendFailure> ready() = 0;
  // open: the job is started. A failure carries its own stage (open, or printer for a
  // printer that said on the new connection that it cannot print).
  virtual std::optional<SendFailure> open() = 0;
  // write: hands over one buffer whole.
  virtual Status write(std::span<const std::uint8_t> buffer) = 0;
  // finalize: ends the job's document.
  virtual Status finalize() = 0;
  // confirm: what the job became once it was handed over whole: followed until the
  // printer took it, within the options' confirmation time. A failure carries its stage.
  virtual std::expected<SendResult, SendFailure> confirm() = 0;

  // What taking back a job not handed over whole found: what that leaves on paper, and
  // the sentence to tell options.warn (empty: nothing to tell).
  struct TakenBack {
    Outcome paper = Outcome::mayPrint;
    bool withdrawn = false;  // a job the spooler had was withdrawn (SendFailure::withdrawn)
    std::string told;
  };
  // withdraw: takes back what the job handed over (the write or finalize of `stage`
  // failed), so that nothing of it prints where that can still be stopped.
  virtual TakenBack withdraw(SendStage stage) = 0;
};

// A way of reaching printers.
class Transport {
 public:
  virtual ~Transport() = default;
  // A job of these buffers on the named printer; the buffers and options outlive it.
  virtual std::unique_ptr<Attempt> begin(const std::string& printerName,
                                         std::span<const std::vector<std::uint8_t>> buffers,
                                         const SendOptions& options) = 0;
  // How the printer stands now, asked in its language; answers within about 3 s. An error
  // means it could not be asked.
  virtual Result<PrinterStatus> status(const std::string& printerName, DeviceLanguage language) = 0;
};

// A scheme of printer names and the transport that carries them.
struct Scheme {
  std::string_view name;  // "preview", "tcp", "spooler"
  // Whether a printer name belongs to the scheme: "preview:" (the whole name), "tcp://..."
  // (the scheme in any letter case), and any other name for the system spooler.
  bool (*takes)(std::string_view printerName);
  // Whether the system's spooler lists these printers (they have a queue of their own).
  bool queued = false;
  // Whether the printer itself is asked how it stands (its drawer, its cover), in its
  // language, rather than a spooler.
  bool asksDevice = false;
  Transport& transport;
};

// The first scheme that takes the name.
const Scheme& schemeOf(std::string_view printerName);

// Drives one attempt through every stage (see Attempt), the one path of every job.
std::expected<SendResult, SendFailure> runStages(Attempt& attempt, std::span<const std::vector<std::uint8_t>> buffers,
                                                 const SendOptions& options);

}  // namespace quelta::spooler

// Network printers reached without a spooler queue: a name "tcp://HOST[:PORT]" (port 9100
// when absent) is printed to over TCP, one connection per job, and the printer itself is
// asked how it stands (spooler/device_status.h) before and after the job. The agent's jobs
// to one printer take turns in arrival order (spooler/direct_turns.h). Portable (Asio):
// the same code on every platform.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "spooler/device_status.h"
#include "spooler/direct_turns.h"
#include "spooler/probe.h"
#include "spooler/spooler.h"
#include "spooler/transport.h"

namespace quelta::spooler {

// True when the name starts with "tcp://" (the scheme in any letter case).
bool isDirectName(std::string_view printerName);
// The address of a tcp:// name: "tcp://" and host[:port] as splitHostPort reads it
// (base/address.h: an IPv4 literal, a host name or a bracketed IPv6 literal, which may
// name its zone, "[fe80::1%eth0]"; then an optional ":PORT" from 1 to 65535), port 9100
// when absent. Error: "invalid network printer address <name>", wrapping the kit's error
// when the name is a tcp:// name.
Result<DeviceAddress> parseDirectName(std::string_view printerName);

// The time limits of one connection.
struct DirectLimits {
  std::chrono::milliseconds connect{3000};  // each attempt, the name's lookup included
  // Writing: the longest the printer may take no byte. A printer reads only as fast as it
  // prints; as long as it takes bytes, a long job goes on.
  std::chrono::milliseconds idle{10000};
  // Each status answer of a printer not yet known to answer (the first one on a connection
  // may take a slow printer over a second), and each later answer on a connection.
  std::chrono::milliseconds answer{2000};
  std::chrono::milliseconds closeWait{5000};
  // The pause before connecting again to a printer that refused the connection or closed
  // it at once (it serves another computer's job).
  std::chrono::milliseconds retry{250};
};

// What asking a tcp:// printer found.
struct DirectStatus {
  // Reached and answered: what it said. Reached but silent: state unknown, reason
  // "no-status-answer". Not reached: state offline, reason "connection-refused",
  // "unreachable" or "no-answer". Busy with a job of the agent: state busy, reason
  // "printing", not connected to.
  PrinterStatus status;
  // What it answered, when it did; when busy, what it last answered (remembered).
  std::optional<DeviceStatus> device;
  bool remembered = false;
};

// The limits of asking a printer how it stands for the status page: a quick connect, and
// its answers (at most four, one after another; a slow printer takes over half a second
// for one) within the rest of the page's wait.
inline constexpr DirectLimits quickStatusLimits{std::chrono::milliseconds(1500), std::chrono::milliseconds(10000),
                                                std::chrono::milliseconds(1500), std::chrono::milliseconds(0)};

class DirectAttempt;

// The tcp:// transport: the turns of the agent's jobs on each printer, and what each
// printer has shown of itself (that it answers status requests, and its last answer), by
// the addresses its name resolves to.
class DirectTransport final : public Transport {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // `pause`: how the transport waits before connecting again (sleep_for when empty).
  explicit DirectTransport(Pause pause = {});

  // A job with the default limits, through the stages send describes.
  std::unique_ptr<Attempt> begin(const std::string& printerName, std::span<const std::vector<std::uint8_t>> buffers,
                                 const SendOptions& options) override;
  // begin on the transport `self`, which the job keeps alive while it runs.
  static std::unique_ptr<Attempt> beginKept(const std::shared_ptr<DirectTransport>& self,
                                            const std::string& printerName,
                                            std::span<const std::vector<std::uint8_t>> buffers,
                                            const SendOptions& options);
  // status below with quickStatusLimits, not waiting for a turn.
  Result<PrinterStatus> status(const std::string& printerName, DeviceLanguage language) override;

  // Sends the buffers as one job to a tcp:// printer, through the stages (runStages):
  //  - printer: waits its turn behind the agent's other jobs to that printer; its turn time
  //    (options.confirmWithin, 20 s when 0) runs from the job's arrival: "Printer <name> is
  //    busy: <k> earlier jobs did not finish within <N>s" when it runs out first.
  //  - open: connects; a printer that refuses the connection or closes it before the job
  //    (it serves another computer) is tried again within the turn time; one that cannot
  //    be reached fails at once ("connect to HOST:PORT: ...").
  //  - printer: asks the status; a stopping condition fails ("Printer <name> is not ready:
  //    <conditions>"). A printer known to answer is waited for within the turn time
  //    ("Printer <name> is busy: it did not answer within <N>s"); one not known to answer
  //    that stays silent for limits.answer is told to options.statusUnknown and printed to
  //    as it is. Conditions worth a warning are told to options.warn.
  //  - write: writes while the printer takes bytes: "Printer <name> stopped taking the job
  //    after <k> of <n> bytes" when it took none for limits.idle.
  //  - confirm: asks the status again and waits, within the confirmation time, for the
  //    answers to it and to the requests the job data holds: "Printer <name> reported
  //    <conditions> after the job", "Printer <name> did not answer after the job". A printer
  //    that closes the connection cleanly instead is printed to (a warning says its status
  //    is not known). The turn ends here; then half-closes and waits for the printer to close.
  // Before the first byte of the job was accepted a failure is not_printed; after it,
  // may_print unless the whole job was confirmed.
  std::expected<SendResult, SendFailure> send(const std::string& printerName,
                                              std::span<const std::vector<std::uint8_t>> buffers,
                                              const SendOptions& options, const DirectLimits& limits = {});

  // Asks a tcp:// printer on a connection of its own, in its language, once. With
  // `waitTurn` zero a printer busy with one of the agent's jobs is reported busy at once,
  // with what it last answered; otherwise the question waits that long for its turn.
  // Error: the name is not a valid tcp:// name, or the turn did not come.
  Result<DirectStatus> status(const std::string& printerName, DeviceLanguage language,
                              std::chrono::milliseconds waitTurn, const DirectLimits& limits);

 private:
  friend class DirectAttempt;
  struct Known {
    bool answers = false;
    std::optional<DeviceStatus> last;
  };
  bool answers(const std::vector<std::string>& keys);
  std::optional<DeviceStatus> lastAnswer(const std::vector<std::string>& keys);
  void remember(const std::vector<std::string>& keys, const DeviceStatus& status);
  void forget(const std::vector<std::string>& keys);

  PrinterTurns turns_;
  std::mutex mutex_;
  std::map<std::string, Known> known_;
  Pause pause_;
};

// The agent's one tcp:// transport, used by sendDirect and directStatus: a seam
// (seams::directTransport) so that a test starts from one that remembers nothing.
extern seams::Shared<std::shared_ptr<DirectTransport>> directTransport;

// directTransport's send and status.
std::expected<SendResult, SendFailure> sendDirect(const std::string& printerName,
                                                  std::span<const std::vector<std::uint8_t>> buffers,
                                                  const SendOptions& options, const DirectLimits& limits = {});
Result<DirectStatus> directStatus(const std::string& printerName, DeviceLanguage language,
                                  std::chrono::milliseconds waitTurn = std::chrono::milliseconds(0),
                                  const DirectLimits& limits = {});

}  // namespace quelta::spooler

// Network printers reached without a spooler queue: a name "tcp://HOST[:PORT]" (port 9100
// when absent) is printed to over TCP, one connection per job, and the printer itself is
// asked how it stands (spooler/device_status.h) before and after the job. Jobs to one
// printer take turns in arrival order. Portable (Asio): the same code on every platform.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spooler/device_status.h"
#include "spooler/probe.h"
#include "spooler/spooler.h"

namespace quelta::spooler {

// True when the name starts with "tcp://" (the scheme in any letter case).
bool isDirectName(std::string_view printerName);
// The address of a tcp:// name: an IPv4 literal, a bracketed IPv6 literal or a host name,
// then an optional ":PORT" (1 to 65535) and nothing else. Error: "invalid network printer
// address <name>".
Result<DeviceAddress> parseDirectName(std::string_view printerName);

// The time limits of one connection.
struct DirectLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds write{10000};  // the whole job
  std::chrono::milliseconds answer{500};   // each status answer
  std::chrono::milliseconds closeWait{5000};
};

// Sends the buffers as one job to a tcp:// printer (sendRaw does so for these names):
// waits its turn behind the agent's other jobs to that printer (at most
// options.confirmWithin, 20 s when that is 0; stage printer when it runs out), connects
// (stage open), asks the status and refuses a printer with a stopping condition (stage
// printer, "Printer <name> is not ready: <conditions>"), writes (stage write), asks the
// status again (stage confirm when a stopping condition appeared, the printer did not
// answer, or it closed the connection), half-closes and waits for the printer to close.
// A printer that does not answer status requests is told to options.statusUnknown and
// printed to as it is. Conditions worth a warning are told to options.warn.
std::expected<SendResult, SendFailure> sendDirect(const std::string& printerName,
                                                  std::span<const std::vector<std::uint8_t>> buffers,
                                                  const SendOptions& options, const DirectLimits& limits = {});

// What asking a tcp:// printer found.
struct DirectStatus {
  // Reached and answered: what it said. Reached but silent: state unknown, reason
  // "no-status-answer". Not reached: state offline, reason "connection-refused",
  // "unreachable" or "no-answer". Busy with a job of the agent: state busy, reason
  // "printing", not connected to.
  PrinterStatus status;
  std::optional<DeviceStatus> device;  // what it answered, when it did
};
// Asks a tcp:// printer on a connection of its own, in its language. With `waitTurn`
// zero a printer busy with one of the agent's jobs is reported busy at once; otherwise
// the question waits that long for its turn. Error: the name is not a valid tcp:// name,
// or the turn did not come.
Result<DirectStatus> directStatus(const std::string& printerName, DeviceLanguage language,
                                  std::chrono::milliseconds waitTurn = std::chrono::milliseconds(0),
                                  const DirectLimits& limits = {});

}  // namespace quelta::spooler

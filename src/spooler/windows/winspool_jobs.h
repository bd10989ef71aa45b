// Raw jobs over the calls of the Windows print spooler (winspool). The calls come in a
// table so that the rules here (the enumeration probe, the clean-up of a failed open,
// closing with every step tried and the failures joined, the printer's state from its
// status flags, a job's progress and its withdrawal) run the same over the real spooler
// and over fakes. Nothing here includes an OS header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "spooler/job.h"
#include "spooler/probe.h"
#include "spooler/spooler.h"

namespace quelta::spooler::winspool {

// An open printer handle (HANDLE).
using Handle = void*;

inline constexpr uint32_t errorInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr uint32_t errorInsufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
inline constexpr uint32_t errorInvalidPrinterName = 1801; // ERROR_INVALID_PRINTER_NAME
// What a call answers when it failed and left no error code: no word on what happened
// (not a Windows error code).
inline constexpr uint32_t errorNoWord = 0xFFFFFFFF;

// PRINTER_STATUS_* flags of PRINTER_INFO_2.Status.
namespace printerStatus {
inline constexpr uint32_t paused = 0x1, error = 0x2, pendingDeletion = 0x4, paperJam = 0x8,
                          paperOut = 0x10, manualFeed = 0x20, paperProblem = 0x40,
                          offline = 0x80, ioActive = 0x100, busy = 0x200, printing = 0x400,
                          outputBinFull = 0x800, notAvailable = 0x1000, waiting = 0x2000,
                          processing = 0x4000, initializing = 0x8000, warmingUp = 0x10000,
                          tonerLow = 0x20000, noToner = 0x40000, pagePunt = 0x80000,
                          userIntervention = 0x100000, outOfMemory = 0x200000,
                          doorOpen = 0x400000, serverUnknown = 0x800000, powerSave = 0x1000000,
                          serverOffline = 0x2000000, driverUpdateNeeded = 0x4000000;
}  // namespace printerStatus
// PRINTER_ATTRIBUTE_WORK_OFFLINE: the user set the printer to "use printer offline".
inline constexpr uint32_t printerAttributeWorkOffline = 0x400;

// JOB_STATUS_* flags of JOB_INFO_1.Status.
namespace jobStatus {
inline constexpr uint32_t paused = 0x1, error = 0x2, deleting = 0x4, spooling = 0x8,
                          printing = 0x10, offline = 0x20, paperOut = 0x40, printed = 0x80,
                          deleted = 0x100, blockedDevq = 0x200, userIntervention = 0x400,
                          restart = 0x800, complete = 0x1000, retained = 0x2000;
}  // namespace jobStatus

// SetJobW commands.
inline constexpr uint32_t jobControlCancel = 3;  // JOB_CONTROL_CANCEL
inline constexpr uint32_t jobControlDelete = 5;  // JOB_CONTROL_DELETE

// What PRINTER_INFO_2 says of a printer (strings as UTF-8).
struct PrinterInfo {
  std::string name;      // pPrinterName
  std::string portName;  // pPortName: "USB001", "IP_192.168.1.50", "LPT1:", ...
  uint32_t status = 0;      // PRINTER_STATUS_* flags
  uint32_t attributes = 0;  // PRINTER_ATTRIBUTE_* flags
  uint32_t jobs = 0;        // cJobs
};

// What JOB_INFO_1 says of a job (strings as UTF-8; a null string is empty).
struct JobInfo {
  uint32_t id = 0;         // JobId
  std::string document;    // pDocument
  std::string statusText;  // pStatus: the port monitor's own words, often empty
  uint32_t status = 0;     // JOB_STATUS_* flags
  std::chrono::system_clock::time_point submitted;  // Submitted (UTC)
};

// The spooler calls. Each answers 0 when the call succeeded, otherwise the thread's last
// error code right after it (errorNoWord when the call failed but left none).
struct Calls {
  // EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, no server, level 5,
  // buffer, size, &needed, &returned).
  std::function<uint32_t(std::span<std::byte> buffer, uint32_t& needed, uint32_t& returned)>
      enumPrinters;
  // The printer names (pPrinterName, as UTF-8) of the first `count` PRINTER_INFO_5 records
  // of a buffer that enumPrinters filled.
  std::function<std::vector<std::string>(std::span<const std::byte> buffer, uint32_t count)>
      printerNames;
  // OpenPrinterW(name, &handle, no defaults). The name is UTF-8 without NUL characters.
  std::function<uint32_t(const std::string& name, Handle& printer)> openPrinter;
  // StartDocPrinterW at level 1: DOC_INFO_1 with this document name, no output file and
  // this data type. The job number it answers goes to jobId.
  std::function<uint32_t(Handle printer, const std::string& docName, const std::string& dataType,
                         uint32_t& jobId)>
      startDocPrinter;
  std::function<uint32_t(Handle printer)> startPagePrinter;
  std::function<uint32_t(Handle printer, std::span<const std::byte> bytes, uint32_t& written)>
      writePrinter;
  std::function<uint32_t(Handle printer)> endPagePrinter;
  std::function<uint32_t(Handle printer)> endDocPrinter;
  std::function<uint32_t(Handle printer)> closePrinter;
  // GetPrinterW at level 2 (sized by the call itself).
  std::function<uint32_t(Handle printer, PrinterInfo& info)> getPrinter;
  // GetJobW at level 1 (sized by the call itself). A job the spooler no longer holds
  // answers errorInvalidParameter (Windows does; Wine fails without a code, errorNoWord).
  std::function<uint32_t(Handle printer, uint32_t jobId, JobInfo& info)> getJob;
  // SetJobW(printer, jobId, level 0, no data, command).
  std::function<uint32_t(Handle printer, uint32_t jobId, uint32_t command)> setJob;
  // EnumJobsW at level 1, every job of the printer (sized by the call itself).
  std::function<uint32_t(Handle printer, std::vector<JobInfo>& jobs)> enumJobs;
  // A TCP connection to a printer's network port within the limit (spooler::probe).
  std::function<std::optional<std::string>(const DeviceAddress& address,
                                           std::chrono::milliseconds limit)>
      probe;
  // The system's message text for an error code.
  std::function<std::string(uint32_t code)> message;
};

// The printer names in the order the spooler returns them (no filter, no sorting).
Result<std::vector<std::string>> listNames(const Calls& calls);

// Opens the printer and starts a RAW document "image-print" and its page. A failed step
// undoes the earlier ones. The job keeps the calls alive.
Result<std::unique_ptr<Job>> open(std::shared_ptr<const Calls> calls, const std::string& name);

// The error for a failed call: the system's message for its code, or that it left none.
Error callError(const Calls& calls, uint32_t code);

// How long status() tries a connection to a printer's network port.
inline constexpr std::chrono::milliseconds probeLimit{2000};

// The network address behind a port name, read from the name as Windows forms those of
// Standard TCP/IP ports: "IP_<host>" or a bare IPv4 address, each with an optional
// ":<port>" (9100 when absent; host and port as splitHostPort of base/address.h reads
// them, no IPv6) and the "_<n>" Windows adds to a second port on one address; a URL port (http://, ipp://, ...) by its URL. Nothing for any other port
// (USB001, LPT1:, FILE:, WSD-..., CUPS:...). Only the first of a pooled list counts.
std::optional<DeviceAddress> portAddress(const std::string& portName);

// The printer's state: its status flags and attributes as state and keywords, cJobs as
// the pending jobs, then the probe of its network port (any failure: offline). A name
// the spooler does not know is missing.
Result<PrinterStatus> status(const Calls& calls, const std::string& printerName);
// A job's progress by GetJobW: gone (errorInvalidParameter, nothing else), printed or
// complete is taken; an error, offline, paper-out, blocked, intervention or deleted flag is
// failed (the job's status text, else the flags' keywords); anything else is waiting (with
// the same words when there are any). Any other failure, one without a code too, is an
// error: the question was not answered.
Result<JobProgress> jobProgress(const Calls& calls, const std::string& printerName, uint32_t jobId);
// Deletes the job (JOB_CONTROL_DELETE) unless it is already gone, printed or complete
// (taken). A delete that finds the job gone counts as taken too. The delete withdrew the
// job only when GetJobW had shown it not yet started (neither printing nor flagged with a
// failure, which the spooler sets on the job it is sending); of a job started it is too
// late. When GetJobW could not describe the job the delete is still made, but the answer
// is an error: nobody knows what the printer had.
Result<Withdrawal> withdrawJob(const Calls& calls, const std::string& printerName, uint32_t jobId);
// The documents named "image-print" not yet printed, on every printer. A printer that
// cannot be opened or asked for its jobs (removed meanwhile) is passed over.
Result<std::vector<PendingJob>> ownPendingJobs(const Calls& calls);

}  // namespace quelta::spooler::winspool

// The raw-printing layer: the printers the system's spooler knows, and raw jobs on them.
// Every job is one document "image-print" whose bytes reach the printer unchanged
// (data type RAW; no driver or filter touches them). On Windows the jobs go through the
// print spooler (via "windows"), elsewhere through CUPS (via "cups").
// Names are UTF-8 everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
  open,      // opening the printer and starting the document
  write,     // handing over a buffer
  finalize,  // closing the job: ending page and document, releasing the printer
};
// "open", "write", "finalize": the stage as events and logs name it.
std::string_view stageName(SendStage stage);

// Why a raw job was not sent: the step that failed and its error.
struct SendFailure {
  SendStage stage;
  Error error;
};

// Sends the buffers as one raw job on the named printer: opens it through the replaceable
// openSpooler, writes each buffer once in order, and closes the job. After a failed
// write the job is still closed (what was written stays in the ended document) and the
// write's error is the one reported. Answers the job's transport name (empty when it
// does not tell).
std::expected<std::string, SendFailure> sendRaw(const std::string& printerName,
                                                std::span<const std::vector<std::uint8_t>> buffers);

}  // namespace quelta::spooler

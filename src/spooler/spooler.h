// The raw-printing layer: the printers the system's spooler knows, and raw jobs on them.
// Every job is one document "image-print" whose bytes reach the printer unchanged
// (data type RAW; no driver or filter touches them). On Windows the jobs go through the
// print spooler (via "windows"), elsewhere through CUPS (via "cups").
// Names are UTF-8 everywhere.
#pragma once

#include <memory>
#include <string>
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

}  // namespace quelta::spooler

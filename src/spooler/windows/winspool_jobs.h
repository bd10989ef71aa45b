// Raw jobs over the calls of the Windows print spooler (winspool). The calls come in a
// table so that the rules here (the enumeration probe, the clean-up of a failed open,
// closing with every step tried and the failures joined) run the same over the real
// spooler and over fakes. Nothing here includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "spooler/job.h"

namespace quelta::spooler::winspool {

// An open printer handle (HANDLE).
using Handle = void*;

inline constexpr uint32_t errorInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr uint32_t errorInsufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER

// The spooler calls. Each answers 0 when the call succeeded, otherwise the thread's last
// error code right after it (errorInvalidParameter when the call failed but left none).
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
  // this data type.
  std::function<uint32_t(Handle printer, const std::string& docName, const std::string& dataType)>
      startDocPrinter;
  std::function<uint32_t(Handle printer)> startPagePrinter;
  std::function<uint32_t(Handle printer, std::span<const std::byte> bytes, uint32_t& written)>
      writePrinter;
  std::function<uint32_t(Handle printer)> endPagePrinter;
  std::function<uint32_t(Handle printer)> endDocPrinter;
  std::function<uint32_t(Handle printer)> closePrinter;
  // The system's message text for an error code.
  std::function<std::string(uint32_t code)> message;
};

// The printer names in the order the spooler returns them (no filter, no sorting).
Result<std::vector<std::string>> listNames(const Calls& calls);

// Opens the printer and starts a RAW document "image-print" and its page. A failed step
// undoes the earlier ones. The job keeps the calls alive.
Result<std::unique_ptr<Job>> open(std::shared_ptr<const Calls> calls, const std::string& name);

// The error for a failed call: the system's message for its code.
Error callError(const Calls& calls, uint32_t code);

}  // namespace quelta::spooler::winspool

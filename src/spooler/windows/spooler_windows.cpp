// The Windows print spooler: the winspool calls behind the job rules of winspool_jobs.
// Names cross as UTF-16 and come back as UTF-8.
#include <windows.h>
#include <winspool.h>

#include "platform/windows/wide.h"
#include "spooler/spooler.h"
#include "spooler/windows/winspool_jobs.h"

namespace quelta::spooler {

namespace {

using winspool::Calls;
using winspool::Handle;

// The outcome of a spooler call that returned `ok`: 0, or the thread's last error code.
uint32_t outcome(BOOL ok) {
  if (ok) return 0;
  DWORD code = GetLastError();
  return code ? static_cast<uint32_t>(code) : winspool::errorInvalidParameter;
}

std::shared_ptr<const Calls> makeSystemCalls() {
  auto c = std::make_shared<Calls>();
  c->enumPrinters = [](std::span<std::byte> buffer, uint32_t& needed, uint32_t& returned) {
    DWORD n = 0, r = 0;
    BOOL ok = EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 5,
                            reinterpret_cast<LPBYTE>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &n, &r);
    uint32_t code = outcome(ok);
    needed = n;
    returned = r;
    return code;
  };
  c->printerNames = [](std::span<const std::byte> buffer, uint32_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    auto* records = reinterpret_cast<const PRINTER_INFO_5W*>(buffer.data());
    for (uint32_t i = 0; i < count; ++i) {
      const wchar_t* name = records[i].pPrinterName;
      names.push_back(name ? platform::win::narrow(name) : std::string());
    }
    return names;
  };
  c->openPrinter = [](const std::string& name, Handle& printer) {
    std::wstring wide = platform::win::widen(name);
    HANDLE h = nullptr;
    uint32_t code = outcome(OpenPrinterW(wide.data(), &h, nullptr));
    printer = code ? nullptr : h;
    return code;
  };
  c->startDocPrinter = [](Handle printer, const std::string& docName, const std::string& dataType) {
    std::wstring doc = platform::win::widen(docName);
    std::wstring type = platform::win::widen(dataType);
    DOC_INFO_1W info{};
    info.pDocName = doc.data();
    info.pOutputFile = nullptr;
    info.pDatatype = type.data();
    return outcome(StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info)) != 0);
  };
  c->startPagePrinter = [](Handle printer) { return outcome(StartPagePrinter(printer)); };
  c->writePrinter = [](Handle printer, std::span<const std::byte> bytes, uint32_t& written) {
    DWORD n = 0;
    uint32_t code = outcome(WritePrinter(printer, const_cast<std::byte*>(bytes.data()),
                                         static_cast<DWORD>(bytes.size()), &n));
    written = code ? 0 : n;
    return code;
  };
  c->endPagePrinter = [](Handle printer) { return outcome(EndPagePrinter(printer)); };
  c->endDocPrinter = [](Handle printer) { return outcome(EndDocPrinter(printer)); };
  c->closePrinter = [](Handle printer) { return outcome(ClosePrinter(printer)); };
  c->message = [](uint32_t code) { return platform::win::systemMessage(code); };
  return c;
}

const std::shared_ptr<const Calls>& systemCalls() {
  static const std::shared_ptr<const Calls> calls = makeSystemCalls();
  return calls;
}

}  // namespace

Result<std::vector<std::string>> listNames() { return winspool::listNames(*systemCalls()); }

Result<std::unique_ptr<Job>> open(const std::string& printerName) {
  return winspool::open(systemCalls(), printerName);
}

// Not built yet: the spooler is not asked about printers or jobs.
Result<PrinterStatus> status(const std::string&) { return fail("printer status is not available"); }
Result<JobProgress> jobProgress(const std::string&, std::uint32_t) { return fail("job progress is not available"); }
Result<bool> withdrawJob(const std::string&, std::uint32_t) { return fail("withdrawing jobs is not available"); }
Result<std::vector<PendingJob>> ownPendingJobs() { return fail("pending jobs are not available"); }

}  // namespace quelta::spooler

// The Windows print spooler: the winspool calls behind the job rules of winspool_jobs.
// Names cross as UTF-16 and come back as UTF-8.
#include <windows.h>
#include <winspool.h>

#include <vector>

#include "platform/windows/wide.h"
#include "spooler/probe.h"
#include "spooler/spooler.h"
#include "spooler/windows/winspool_jobs.h"

namespace quelta::spooler {

namespace {

using winspool::Calls;
using winspool::Handle;

// The outcome of a spooler call that returned `ok`: 0, or the thread's last error code
// (errorNoWord when it left none).
uint32_t outcome(BOOL ok) {
  // The last error is read only on failure and straight after the call, since a later API call may
  // overwrite it.
  if (ok) return 0;
  DWORD code = GetLastError();
  // A failure that left no code must not come back as 0, because 0 means success to the callers.
  return code ? static_cast<uint32_t>(code) : winspool::errorNoWord;
}

std::string narrowOrEmpty(const wchar_t* s) { return s ? platform::win::narrow(s) : std::string(); }

// A call that fills a buffer it sizes itself: asked with what it last said it needs until
// the buffer is large enough (the need may grow between two calls).
template <class Call>
uint32_t sized(std::vector<BYTE>& buffer, Call call) {
  DWORD needed = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Cleared so that a failure that sets no code comes out as errorNoWord rather than as the code
    // of an earlier call.
    SetLastError(0);
    BOOL ok = call(buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
    uint32_t code = outcome(ok);
    // Leaves the loop on success, on any other error, or when the need is not above the size just
    // offered, as the same size would fail again. Example: the first round offers 0 bytes and
    // needs 600; the second offers 600, but the need has grown to 720; the third offers 720 and
    // succeeds.
    if (code != winspool::errorInsufficientBuffer || needed <= buffer.size()) return code;
    buffer.assign(needed, 0);
  }
  return winspool::errorInsufficientBuffer;
}

std::chrono::system_clock::time_point fromSystemTime(const SYSTEMTIME& utc) {
  FILETIME ft{};
  // A time that cannot be converted becomes the clock's epoch, as does one before 1970 below.
  if (!SystemTimeToFileTime(&utc, &ft)) return {};
  ULARGE_INTEGER ticks{};
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  constexpr unsigned long long epoch = 116444736000000000ULL;
  // The ticks are unsigned, so subtracting from an earlier time would wrap to a huge value.
  if (ticks.QuadPart < epoch) return {};
  // 116444736010000000 ticks less the epoch leaves 10000000, which is one second after 1970-01-01.
  auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<long long, std::ratio<1, 10000000>>(ticks.QuadPart - epoch));
  return std::chrono::system_clock::time_point(since);
}

winspool::JobInfo jobInfo(const JOB_INFO_1W& j) {
  // The record's strings lie in the buffer of the call that filled it, so they are copied and the
  // result outlives that buffer.
  winspool::JobInfo info;
  info.id = j.JobId;
  info.document = narrowOrEmpty(j.pDocument);
  info.statusText = narrowOrEmpty(j.pStatus);
  info.status = j.Status;
  info.submitted = fromSystemTime(j.Submitted);
  return info;
}

std::shared_ptr<const Calls> makeSystemCalls() {
  auto c = std::make_shared<Calls>();
  c->enumPrinters = [](std::span<std::byte> buffer, uint32_t& needed, uint32_t& returned) {
    // DWORD is a different type from uint32_t, so the call fills locals that are copied out
    // afterwards, on failure too: the caller needs the size to try again.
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
    // The records must be read at level 5, as enumPrinters asked for them, and in the same memory
    // it filled, since their name pointers are absolute. The count must come from that same call.
    auto* records = reinterpret_cast<const PRINTER_INFO_5W*>(buffer.data());
    for (uint32_t i = 0; i < count; ++i) {
      const wchar_t* name = records[i].pPrinterName;
      names.push_back(name ? platform::win::narrow(name) : std::string());
    }
    return names;
  };
  c->openPrinter = [](const std::string& name, Handle& printer) {
    // A named copy, because OpenPrinterW takes a pointer to non-const text.
    std::wstring wide = platform::win::widen(name);
    HANDLE h = nullptr;
    uint32_t code = outcome(OpenPrinterW(wide.data(), &h, nullptr));
    printer = code ? nullptr : h;
    return code;
  };
  c->startDocPrinter = [](Handle printer, const std::string& docName, const std::string& dataType,
                          uint32_t& jobId) {
    // Both wide strings must live until StartDocPrinterW returns, as the record only points at
    // them.
    std::wstring doc = platform::win::widen(docName);
    std::wstring type = platform::win::widen(dataType);
    DOC_INFO_1W info{};
    info.pDocName = doc.data();
    // No output file: the document goes to the printer's port.
    info.pOutputFile = nullptr;
    info.pDatatype = type.data();
    // Returns the job's id, or 0 on failure, so the id also serves as the success flag.
    DWORD job = StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&info));
    jobId = job;
    return outcome(job != 0);
  };
  c->startPagePrinter = [](Handle printer) { return outcome(StartPagePrinter(printer)); };
  c->writePrinter = [](Handle printer, std::span<const std::byte> bytes, uint32_t& written) {
    DWORD n = 0;
    uint32_t code = outcome(WritePrinter(printer, const_cast<std::byte*>(bytes.data()),
                                         static_cast<DWORD>(bytes.size()), &n));
    // A successful call may take fewer bytes than offered, so the count is passed on; a failed one
    // counts as none.
    written = code ? 0 : n;
    return code;
  };
  c->endPagePrinter = [](Handle printer) { return outcome(EndPagePrinter(printer)); };
  c->endDocPrinter = [](Handle printer) { return outcome(EndDocPrinter(printer)); };
  c->closePrinter = [](Handle printer) { return outcome(ClosePrinter(printer)); };
  c->getPrinter = [](Handle printer, winspool::PrinterInfo& info) {
    std::vector<BYTE> buffer;
    uint32_t code = sized(buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
      return GetPrinterW(printer, 2, data, size, needed);
    });
    if (code) return code;
    // Keeps a success with too small a buffer from being read as a whole record.
    if (buffer.size() < sizeof(PRINTER_INFO_2W)) return winspool::errorNoWord;
    const auto* p = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    info.name = narrowOrEmpty(p->pPrinterName);
    info.portName = narrowOrEmpty(p->pPortName);
    info.status = p->Status;
    info.attributes = p->Attributes;
    info.jobs = p->cJobs;
    // Typed as uint32_t because the lambda's return type is deduced and must match the other
    // returns.
    return uint32_t{0};
  };
  // Windows answers ERROR_INVALID_PARAMETER for a job it no longer holds. Wine keeps a job
  // only until its document is ended (it is in CUPS then) and after that fails without an
  // error code: no word, which says nothing of where the job went.
  c->getJob = [](Handle printer, uint32_t jobId, winspool::JobInfo& info) {
    std::vector<BYTE> buffer;
    uint32_t code = sized(buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
      return GetJobW(printer, jobId, 1, data, size, needed);
    });
    if (code) return code;
    if (buffer.size() < sizeof(JOB_INFO_1W)) return winspool::errorNoWord;
    info = jobInfo(*reinterpret_cast<const JOB_INFO_1W*>(buffer.data()));
    return uint32_t{0};
  };
  // Wine answers SetJobW without deleting anything, and EnumJobsW with a failure that
  // lists nothing.
  c->setJob = [](Handle printer, uint32_t jobId, uint32_t command) {
    SetLastError(0);
    // Level 0 with no record applies the command alone and changes no job settings.
    return outcome(SetJobW(printer, jobId, 0, nullptr, command));
  };
  c->enumJobs = [](Handle printer, std::vector<winspool::JobInfo>& jobs) {
    std::vector<BYTE> buffer;
    DWORD returned = 0;
    uint32_t code = sized(buffer, [&](BYTE* data, DWORD size, DWORD* needed) {
      // From the first job, with the largest count a DWORD holds: the whole queue in one call.
      return EnumJobsW(printer, 0, 0xFFFFFFFF, 1, data, size, needed, &returned);
    });
    // On failure the caller's list is left as it was.
    if (code) return code;
    jobs.clear();
    const auto* records = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    // An empty queue may succeed with no buffer; returned is then 0 and nothing is read. The size
    // check stops at the last whole record: with 3 returned but room for 2, i = 2 ends the loop.
    for (DWORD i = 0; i < returned && (i + 1) * sizeof(JOB_INFO_1W) <= buffer.size(); ++i)
      jobs.push_back(jobInfo(records[i]));
    return uint32_t{0};
  };
  c->probe = [](const DeviceAddress& address, std::chrono::milliseconds limit) {
    return spooler::probe(address, limit);
  };
  c->message = [](uint32_t code) { return platform::win::systemMessage(code); };
  return c;
}

const std::shared_ptr<const Calls>& systemCalls() {
  // Built on first use, which the language makes safe across threads. The table is const and its
  // functions capture nothing, so concurrent callers can share it.
  static const std::shared_ptr<const Calls> calls = makeSystemCalls();
  return calls;
}

}  // namespace

Result<std::vector<std::string>> listNames() { return winspool::listNames(*systemCalls()); }

Result<std::unique_ptr<Job>> open(const std::string& printerName) {
  // Passes the shared pointer itself, so the job can share ownership of the table; the other
  // functions lend a reference for the length of the call.
  return winspool::open(systemCalls(), printerName);
}

Result<PrinterStatus> status(const std::string& printerName) {
  return winspool::status(*systemCalls(), printerName);
}

Result<JobProgress> jobProgress(const std::string& printerName, std::uint32_t jobId) {
  return winspool::jobProgress(*systemCalls(), printerName, jobId);
}

Result<Withdrawal> withdrawJob(const std::string& printerName, std::uint32_t jobId) {
  return winspool::withdrawJob(*systemCalls(), printerName, jobId);
}

Result<std::vector<PendingJob>> ownPendingJobs() { return winspool::ownPendingJobs(*systemCalls()); }

}  // namespace quelta::spooler

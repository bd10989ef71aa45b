// Raw jobs over the table of winspool calls: listing, opening with undo, closing every
// step; the printer's state, a job's progress and withdrawal, the agent's pending jobs.
#include "spooler/windows/winspool_jobs.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "base/address.h"
#include "spooler/name_check.h"
#include "spooler/spooler.h"

namespace quelta::spooler::winspool {

namespace {

constexpr const char* dataTypeRaw = "RAW";

class WinspoolJob final : public Job, public ViaProvider, public JobIdProvider {
 public:
  WinspoolJob(std::shared_ptr<const Calls> calls, Handle printer, uint32_t jobId)
      : calls_(std::move(calls)), printer_(printer), jobId_(jobId) {}

  // A job dropped without close still ends its document and releases the printer.
  ~WinspoolJob() override {
    if (!closed_) (void)close();
  }

  WinspoolJob(const WinspoolJob&) = delete;
  WinspoolJob& operator=(const WinspoolJob&) = delete;

  Result<size_t> write(std::span<const std::byte> bytes) override {
    if (closed_) return fail("write: the print job is already closed");
    if (bytes.empty()) return size_t{0};
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
      return fail(cat("write: ", bytes.size(), " bytes are more than the spooler takes in one call"));
    uint32_t written = 0;
    if (uint32_t code = calls_->writePrinter(printer_, bytes, written))
      return fail(callError(*calls_, code));
    return size_t{written};
  }

  Status close() override {
    if (closed_) return fail("close: the print job is already closed");
    closed_ = true;
    std::vector<Error> failures;
    if (uint32_t code = calls_->endPagePrinter(printer_))
      failures.push_back(Error::wrap("end page", callError(*calls_, code)));
    if (uint32_t code = calls_->endDocPrinter(printer_))
      failures.push_back(Error::wrap("end document", callError(*calls_, code)));
    if (uint32_t code = calls_->closePrinter(printer_))
      failures.push_back(Error::wrap("close printer", callError(*calls_, code)));
    printer_ = nullptr;
    if (failures.empty()) return {};
    return fail(Error::join(std::move(failures)));
  }

  std::string via() const override { return "windows"; }
  uint32_t jobId() const override { return jobId_; }

 private:
  std::shared_ptr<const Calls> calls_;
  Handle printer_;
  uint32_t jobId_;
  bool closed_ = false;
};

// A printer handle that is closed when it goes.
class OpenPrinter {
 public:
  OpenPrinter(const Calls& calls, Handle h) : calls_(calls), h_(h) {}
  ~OpenPrinter() { (void)calls_.closePrinter(h_); }
  OpenPrinter(const OpenPrinter&) = delete;
  OpenPrinter& operator=(const OpenPrinter&) = delete;
  Handle get() const { return h_; }

 private:
  const Calls& calls_;
  Handle h_;
};

struct Flag {
  uint32_t bit;
  const char* word;
};

// Printer status flags by what they make of the printer, each with its keyword.
constexpr Flag printerOfflineFlags[] = {
    {printerStatus::offline, "offline"},
    {printerStatus::notAvailable, "not-available"},
    {printerStatus::serverUnknown, "server-unknown"},
    {printerStatus::serverOffline, "server-offline"},
};
constexpr Flag printerErrorFlags[] = {
    {printerStatus::error, "error"},
    {printerStatus::paperOut, "paper-out"},
    {printerStatus::paperJam, "paper-jam"},
    {printerStatus::paperProblem, "paper-problem"},
    {printerStatus::doorOpen, "door-open"},
    {printerStatus::noToner, "no-toner"},
    {printerStatus::outputBinFull, "output-bin-full"},
    {printerStatus::userIntervention, "user-intervention"},
    {printerStatus::pagePunt, "page-punt"},
    {printerStatus::outOfMemory, "out-of-memory"},
    {printerStatus::pendingDeletion, "pending-deletion"},
};
constexpr Flag printerBusyFlags[] = {
    {printerStatus::printing, "printing"},
    {printerStatus::busy, "busy"},
    {printerStatus::processing, "processing"},
};
// Words only: the printer still takes jobs.
constexpr Flag printerNoticeFlags[] = {
    {printerStatus::manualFeed, "manual-feed"},
    {printerStatus::tonerLow, "toner-low"},
    {printerStatus::warmingUp, "warming-up"},
    {printerStatus::initializing, "initializing"},
    {printerStatus::waiting, "waiting"},
    {printerStatus::ioActive, "io-active"},
    {printerStatus::powerSave, "power-save"},
    {printerStatus::driverUpdateNeeded, "driver-update-needed"},
};

// Appends the words of the flags set; answers whether any was.
template <size_t N>
bool collect(uint32_t bits, const Flag (&flags)[N], std::vector<std::string>& words) {
  bool any = false;
  for (const auto& f : flags) {
    if (bits & f.bit) {
      words.emplace_back(f.word);
      any = true;
    }
  }
  return any;
}

// A job with one of these will not print by itself.
constexpr Flag jobFailureFlags[] = {
    {jobStatus::error, "error"},
    {jobStatus::offline, "offline"},
    {jobStatus::paperOut, "paper-out"},
    {jobStatus::blockedDevq, "blocked"},
    {jobStatus::userIntervention, "user-intervention"},
};
// Being removed: after printing that is the normal end, before it a withdrawal.
constexpr Flag jobRemovalFlags[] = {
    {jobStatus::deleted, "deleted"},
    {jobStatus::deleting, "deleting"},
};
constexpr Flag jobNoticeFlags[] = {
    {jobStatus::paused, "paused"},
    {jobStatus::spooling, "spooling"},
    {jobStatus::printing, "printing"},
    {jobStatus::restart, "restart"},
};
constexpr uint32_t jobTakenFlags = jobStatus::printed | jobStatus::complete;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// The job's own words: its status text when the port monitor left one, else the keywords
// of its flags.
std::string jobWords(const JobInfo& job, bool failure) {
  if (!job.statusText.empty()) return job.statusText;
  std::vector<std::string> words;
  collect(job.status, jobFailureFlags, words);
  collect(job.status, jobRemovalFlags, words);
  if (!failure) collect(job.status, jobNoticeFlags, words);
  return joined(words);
}

template <size_t N>
bool flagged(const JobInfo& job, const Flag (&flags)[N]) {
  for (const auto& f : flags)
    if (job.status & f.bit) return true;
  return false;
}

bool printed(const JobInfo& job) {
  return (job.status & jobTakenFlags) && !flagged(job, jobFailureFlags);
}

// A printer whose open failed is missing when the spooler says the name is invalid, or
// when the name is not among the printers it lists (Wine answers ERROR_INVALID_HANDLE for
// an unknown name); otherwise the open's error stands.
Result<bool> unknownPrinter(const Calls& calls, const std::string& name, uint32_t code) {
  if (code == errorInvalidPrinterName) return true;
  auto names = listNames(calls);
  if (names && std::find(names->begin(), names->end(), name) == names->end()) return true;
  return fail(callError(calls, code));
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

Error callError(const Calls& calls, uint32_t code) {
  if (code == 0 || code == errorNoWord) return Error("the spooler call failed without an error code");
  return Error(calls.message(code));
}

Result<std::vector<std::string>> listNames(const Calls& calls) {
  // A one-byte probe: success means there is nothing to list, otherwise the spooler
  // says how much room the records need.
  std::vector<std::byte> buffer(1);
  uint32_t needed = 0, returned = 0;
  uint32_t code = calls.enumPrinters(buffer, needed, returned);
  if (code == 0) return std::vector<std::string>{};
  if (code != errorInsufficientBuffer) return fail(callError(calls, code));

  buffer.assign(needed, std::byte{0});
  needed = 0;
  returned = 0;
  if (uint32_t again = calls.enumPrinters(buffer, needed, returned))
    return fail(callError(calls, again));
  return calls.printerNames(buffer, returned);
}

Result<std::unique_ptr<Job>> open(std::shared_ptr<const Calls> calls, const std::string& name) {
  if (auto bad = checkPrinterName(name); !bad) return fail(bad.error());

  Handle printer = nullptr;
  if (uint32_t code = calls->openPrinter(name, printer)) return fail(callError(*calls, code));

  uint32_t jobId = 0;
  if (uint32_t code = calls->startDocPrinter(printer, documentName, dataTypeRaw, jobId)) {
    Error e = Error::wrap("start document", callError(*calls, code));
    (void)calls->closePrinter(printer);
    return fail(e);
  }
  if (uint32_t code = calls->startPagePrinter(printer)) {
    Error e = Error::wrap("start page", callError(*calls, code));
    (void)calls->endDocPrinter(printer);
    (void)calls->closePrinter(printer);
    return fail(e);
  }
  return std::unique_ptr<Job>(std::make_unique<WinspoolJob>(std::move(calls), printer, jobId));
}

std::optional<DeviceAddress> portAddress(const std::string& portName) {
  std::string_view port = portName;
  if (size_t comma = port.find(','); comma != std::string_view::npos) port = port.substr(0, comma);
  while (!port.empty() && port.front() == ' ') port.remove_prefix(1);
  while (!port.empty() && port.back() == ' ') port.remove_suffix(1);
  if (port.find("://") != std::string_view::npos) return networkAddress(port);

  bool named = port.size() > 3 && (port.substr(0, 3) == "IP_" || port.substr(0, 3) == "ip_");
  if (named) port.remove_prefix(3);
  // "_<n>": the second and later ports Windows makes for one address.
  if (size_t under = port.rfind('_'); under != std::string_view::npos && isDigits(port.substr(under + 1)))
    port = port.substr(0, under);
  // An IPv4 address, or with "IP_" also a host name, then an optional ":port".
  auto address = splitHostPort(port);
  if (!address || (address->literal ? address->literal->family != IpAddress::Family::v4 : !named)) return std::nullopt;
  return DeviceAddress{std::move(address->host), address->port.value_or(9100)};
}

Result<PrinterStatus> status(const Calls& calls, const std::string& printerName) {
  if (auto bad = checkPrinterName(printerName); !bad) return fail(bad.error());
  Handle h = nullptr;
  if (uint32_t code = calls.openPrinter(printerName, h)) {
    auto unknown = unknownPrinter(calls, printerName, code);
    if (!unknown) return fail(unknown.error());
    return PrinterStatus{PrinterState::missing, {}, 0};
  }
  OpenPrinter printer(calls, h);
  PrinterInfo info;
  if (uint32_t code = calls.getPrinter(printer.get(), info))
    return fail(Error::wrap("printer status", callError(calls, code)));

  PrinterStatus st;
  st.pendingJobs = info.jobs;
  bool offline = false;
  if (info.attributes & printerAttributeWorkOffline) {
    st.reasons.emplace_back("work-offline");
    offline = true;
  }
  offline = collect(info.status, printerOfflineFlags, st.reasons) || offline;
  bool error = collect(info.status, printerErrorFlags, st.reasons);
  bool paused = collect(info.status, {{printerStatus::paused, "paused"}}, st.reasons);
  bool printing = collect(info.status, printerBusyFlags, st.reasons);
  bool busy = printing || info.jobs > 0;
  collect(info.status, printerNoticeFlags, st.reasons);
  st.state = offline ? PrinterState::offline
             : error ? PrinterState::error
             : paused ? PrinterState::paused
             : busy   ? PrinterState::busy
                      : PrinterState::ready;

  // Not while the port sends a job to the printer: many network printers serve one
  // connection at a time and would refuse the probe, making a working printer look
  // offline. A job that cannot reach it then is found out by its confirmation.
  auto address = portAddress(info.portName);
  if (address && calls.probe && !printing) {
    if (auto why = calls.probe(*address, probeLimit)) {
      st.state = PrinterState::offline;
      st.reasons.push_back(*why);
    }
  }
  return st;
}

Result<JobProgress> jobProgress(const Calls& calls, const std::string& printerName, uint32_t jobId) {
  if (auto bad = checkPrinterName(printerName); !bad) return fail(bad.error());
  Handle h = nullptr;
  if (uint32_t code = calls.openPrinter(printerName, h)) return fail(callError(calls, code));
  OpenPrinter printer(calls, h);
  JobInfo job;
  if (uint32_t code = calls.getJob(printer.get(), jobId, job)) {
    if (code == errorInvalidParameter) return JobProgress{JobPhase::taken, ""};
    return fail(Error::wrap(cat("job ", jobId), callError(calls, code)));
  }
  if (flagged(job, jobFailureFlags)) return JobProgress{JobPhase::failed, jobWords(job, true)};
  if (job.status & jobTakenFlags) return JobProgress{JobPhase::taken, ""};
  if (flagged(job, jobRemovalFlags)) return JobProgress{JobPhase::failed, jobWords(job, true)};
  return JobProgress{JobPhase::waiting, jobWords(job, false)};
}

Result<Withdrawal> withdrawJob(const Calls& calls, const std::string& printerName, uint32_t jobId) {
  if (auto bad = checkPrinterName(printerName); !bad) return fail(bad.error());
  Handle h = nullptr;
  if (uint32_t code = calls.openPrinter(printerName, h)) return fail(callError(calls, code));
  OpenPrinter printer(calls, h);
  JobInfo job;
  const uint32_t asked = calls.getJob(printer.get(), jobId, job);
  if (asked == errorInvalidParameter) return Withdrawal::taken;
  if (asked == 0 && printed(job)) return Withdrawal::taken;
  // Once the port monitor is sending it (or failed while sending it), the printer may hold
  // some of it already.
  const bool started = asked == 0 && ((job.status & jobStatus::printing) || flagged(job, jobFailureFlags));
  // A job the spooler cannot describe is deleted all the same, so that it cannot print
  // later; what the printer had of it stays unknown.
  const uint32_t code = calls.setJob(printer.get(), jobId, jobControlDelete);
  if (code == errorInvalidParameter) return Withdrawal::taken;  // gone meanwhile: printed
  if (code != 0) return fail(Error::wrap(cat("delete job ", jobId), callError(calls, code)));
  if (asked != 0) return fail(Error::wrap(cat("job ", jobId), callError(calls, asked)));
  return started ? Withdrawal::tooLate : Withdrawal::withdrawn;
}

Result<std::vector<PendingJob>> ownPendingJobs(const Calls& calls) {
  auto names = listNames(calls);
  if (!names) return fail(names.error());
  std::vector<PendingJob> pending;
  for (const auto& name : *names) {
    Handle h = nullptr;
    if (checkPrinterName(name) && calls.openPrinter(name, h) == 0) {
      OpenPrinter printer(calls, h);
      std::vector<JobInfo> jobs;
      if (calls.enumJobs(printer.get(), jobs) != 0) continue;
      for (const auto& job : jobs)
        if (job.document == documentName && !printed(job))
          pending.push_back({name, job.id, job.submitted});
    }
  }
  return pending;
}

}  // namespace quelta::spooler::winspool

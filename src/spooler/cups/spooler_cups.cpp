// The CUPS print system: raw jobs through the scheduler that CUPS_SERVER (or the client
// configuration) names. Every job has its own connection, so it may be written and
// closed from any thread and jobs never share state.
//
// libcups keeps its last error text per thread and leaves it stale after later successes,
// so the messages here are built from the IPP and HTTP status codes alone, and every
// answer is judged by its own status. The lookup and the job creation are sent as plain
// IPP requests on the job's connection: libcups's own helpers for them open connections
// of their own without the time limit and, when the scheduler stalls, wait for ever.
//
// The questions about printers and jobs (status, progress, withdrawal, pending jobs)
// follow the same rules, each on a connection of its own with limits of its own: a
// status answers within 3 s even when the scheduler or the printer's device does not.
#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "spooler/name_check.h"
#include "spooler/probe.h"
#include "spooler/spooler.h"

namespace quelta::spooler {

namespace {

// How long one exchange with the scheduler may stall before it fails.
constexpr double exchangeTimeoutSeconds = 30.0;
constexpr int connectTimeoutMs = 30000;
// Withdrawing a failed job is a courtesy: it must not hold the answer up for long.
constexpr double cancelTimeoutSeconds = 5.0;

// A connection's limits: how long connecting and each wait for the scheduler may take.
struct Limits {
  double exchangeSeconds = exchangeTimeoutSeconds;
  int connectMs = connectTimeoutMs;
};
constexpr Limits jobLimits{};
// A printer's status answers within statusBudget, the device probe included: the
// scheduler gets short limits, the probe up to probeLimit of what is left.
constexpr Limits statusLimits{0.7, 500};
constexpr auto statusBudget = std::chrono::milliseconds(2900);
constexpr auto probeLimit = std::chrono::milliseconds(2000);
// Following a job is asked many times a second: one question that stalls fails alone
// and the next one is asked.
constexpr Limits progressLimits{2.0, 1000};
constexpr Limits withdrawLimits{cancelTimeoutSeconds, 2000};

std::string ippStatusText(ipp_status_t status) {
  std::string text;
  switch (status) {
    case IPP_STATUS_ERROR_NOT_FOUND: text = "not found"; break;
    case IPP_STATUS_ERROR_FORBIDDEN: text = "forbidden"; break;
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED: text = "authentication required"; break;
    case IPP_STATUS_ERROR_NOT_AUTHORIZED: text = "not authorized"; break;
    case IPP_STATUS_ERROR_NOT_POSSIBLE: text = "not possible"; break;
    case IPP_STATUS_ERROR_TIMEOUT: text = "timed out"; break;
    case IPP_STATUS_ERROR_BAD_REQUEST: text = "bad request"; break;
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED: text = "raw data not accepted"; break;
    case IPP_STATUS_ERROR_INTERNAL: text = "internal error"; break;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE: text = "print service unavailable"; break;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: text = "printer is not accepting jobs"; break;
    case IPP_STATUS_ERROR_BUSY: text = "print service busy"; break;
    case IPP_STATUS_ERROR_JOB_CANCELED: text = "job was canceled"; break;
    default: text = ippErrorString(status); break;
  }
  char code[16];
  snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(status));
  return cat(text, " (IPP status ", code, ")");
}

std::string httpStatusText(http_status_t status) {
  if (status == HTTP_STATUS_ERROR) return "connection to the print service failed";
  return cat("HTTP ", static_cast<int>(status), " ", httpStatus(status));
}

bool ippFailed(ipp_status_t status) { return status > IPP_STATUS_OK_CONFLICTING; }

std::string serverLabel() {
  std::string server = cupsServer();
  if (!server.empty() && server.front() == '/') return server;
  return cat(server, ":", ippPort());
}

// libcups asks for a password on the terminal when the scheduler wants one; an agent
// has nobody to ask, so the request fails instead. The callback is kept per thread.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }
void neverPrompt() { cupsSetPasswordCB2(noPassword, nullptr); }

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpCloser>;

// A connection to the scheduler and the limit of each of its exchanges.
struct Link {
  Connection http;
  double timeoutSeconds;
  http_t* get() const { return http.get(); }
  void reset() { http.reset(); }
};

Result<Link> connect(Limits limits = jobLimits) {
  neverPrompt();
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              limits.connectMs, nullptr);
  if (!http) return fail(cat("CUPS at ", serverLabel(), " is not reachable"));
  httpSetTimeout(http, limits.exchangeSeconds, nullptr, nullptr);
  return Link{Connection(http), limits.exchangeSeconds};
}

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

// The text for an exchange that brought no answer at all.
std::string noAnswer(http_t* http, double timeoutSeconds = exchangeTimeoutSeconds) {
  int err = httpError(http);
  if (err == ETIMEDOUT)
    return cat("CUPS at ", serverLabel(), " did not answer within ", timeoutSeconds, "s");
  std::string text = httpStatusText(HTTP_STATUS_ERROR);
  if (err != 0) text += cat(" (", std::generic_category().message(err), ")");
  return text;
}

std::string printerURI(const std::string& printer) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", printer.c_str());
  return uri;
}

IppMessage newRequest(ipp_op_t op, const std::string& printer) {
  IppMessage req(ippNewRequest(op));
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printerURI(printer).c_str());
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return req;
}

// One request and its answer on the given connection. Fails only when no answer came;
// the caller judges the answer's status.
Result<IppMessage> exchange(const Link& link, IppMessage request, const std::string& resource) {
  IppMessage answer(cupsDoRequest(link.get(), request.release(), resource.c_str()));
  if (!answer) return fail(noAnswer(link.get(), link.timeoutSeconds));
  return answer;
}

void requestAttributes(ipp_t* request, std::initializer_list<const char*> names) {
  std::vector<const char*> list(names);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(list.size()), nullptr, list.data());
}

// --- Reading answers ---------------------------------------------------------------

std::string textOf(ipp_t* ipp, const char* name) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  const char* v = a ? ippGetString(a, 0, nullptr) : nullptr;
  return v ? v : "";
}

int integerOf(ipp_t* ipp, const char* name, int fallback) {
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  return a ? ippGetInteger(a, 0) : fallback;
}

// The keywords of an attribute without "none" (CUPS's word for an empty list).
std::vector<std::string> keywordsOf(ipp_t* ipp, const char* name) {
  std::vector<std::string> out;
  ipp_attribute_t* a = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
  for (int i = 0, n = a ? ippGetCount(a) : 0; i < n; ++i) {
    const char* v = ippGetString(a, i, nullptr);
    if (v && *v && std::string_view(v) != "none") out.emplace_back(v);
  }
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Printer state reasons that keep a printer from printing until someone acts: every
// reason of error severity, and the conditions CUPS backends report without a suffix.
bool isErrorReason(std::string_view reason) {
  if (reason.ends_with("-error")) return true;
  for (std::string_view bare : {"media-empty", "media-jam", "media-needed", "door-open", "cover-open",
                                "marker-supply-empty", "toner-empty"})
    if (reason == bare) return true;
  return false;
}

bool isOfflineReason(std::string_view reason) {
  return reason == "offline" || reason == "offline-report" || reason == "offline-warning";
}

// A printer as the scheduler describes it (Get-Printer-Attributes), before any probe.
PrinterStatus judgePrinter(ipp_t* answer) {
  PrinterStatus st;
  st.reasons = keywordsOf(answer, "printer-state-reasons");
  st.pendingJobs = integerOf(answer, "queued-job-count", 0);
  int state = integerOf(answer, "printer-state", IPP_PSTATE_IDLE);
  ipp_attribute_t* accepting = ippFindAttribute(answer, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  bool notAccepting = accepting && !ippGetBoolean(accepting, 0);
  if (notAccepting) st.reasons.emplace_back("not-accepting-jobs");

  if (state == IPP_PSTATE_STOPPED || contains(st.reasons, "paused") || notAccepting)
    st.state = PrinterState::paused;
  else if (std::any_of(st.reasons.begin(), st.reasons.end(), [](const auto& r) { return isErrorReason(r); }))
    st.state = PrinterState::error;
  else if (std::any_of(st.reasons.begin(), st.reasons.end(), [](const auto& r) { return isOfflineReason(r); }))
    st.state = PrinterState::offline;
  else if (state == IPP_PSTATE_PROCESSING || st.pendingJobs > 0)
    st.state = PrinterState::busy;
  else
    st.state = PrinterState::ready;
  return st;
}

// Job state reasons that say nothing a person needs when a job is late or failed.
bool isRoutineJobReason(std::string_view reason) {
  for (std::string_view routine : {"job-printing", "job-queued", "job-incoming", "processing-to-stop-point",
                                   "job-completed-successfully"})
    if (reason == routine) return true;
  return false;
}

std::string jobReasons(ipp_t* answer) {
  auto reasons = keywordsOf(answer, "job-state-reasons");
  std::erase_if(reasons, [](const std::string& r) { return isRoutineJobReason(r); });
  return joined(reasons);
}

// The most useful words on a job: for a job that ended without printing, why it ended;
// for one still waiting, what its printer last said.
std::string jobWords(ipp_t* answer, bool ended) {
  std::string reasons = jobReasons(answer);
  std::string message = textOf(answer, "job-printer-state-message");
  if (ended) return reasons.empty() ? message : reasons;
  return message.empty() ? reasons : message;
}

std::string jobLabel(const std::string& printer, std::uint32_t jobId) {
  return cat("job ", jobId, " on ", quote(printer));
}

IppMessage jobRequest(ipp_op_t op, const std::string& printer, std::uint32_t jobId) {
  IppMessage req(newRequest(op, printer));
  ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", static_cast<int>(jobId));
  return req;
}

// The job's attributes on an open connection; a job the scheduler does not know is an
// error.
Result<IppMessage> askJob(const Link& link, const std::string& printer, std::uint32_t jobId,
                          std::initializer_list<const char*> wanted) {
  IppMessage req = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, printer, jobId);
  requestAttributes(req.get(), wanted);
  auto answer = exchange(link, std::move(req), "/jobs/");
  if (!answer) return failWrap(cat("ask CUPS about ", jobLabel(printer, jobId)), answer.error());
  ipp_status_t status = ippGetStatusCode(answer->get());
  if (status == IPP_STATUS_ERROR_NOT_FOUND)
    return fail(cat(jobLabel(printer, jobId), " is not known to CUPS at ", serverLabel()));
  if (ippFailed(status))
    return fail(cat("ask CUPS about ", jobLabel(printer, jobId), ": ", ippStatusText(status)));
  return answer;
}

bool jobEnded(int state) { return state >= IPP_JSTATE_CANCELED; }

// Whether the scheduler ever started sending the job to its printer: it stamps
// time-at-processing then (no-value before), and the stamp stays when the job is cancelled
// or goes back to pending.
bool everProcessed(ipp_t* answer) {
  return ippFindAttribute(answer, "time-at-processing", IPP_TAG_INTEGER) != nullptr;
}

// Withdraws a job whose document could not be completed, on a fresh connection (the
// job's own one may be broken). Best effort: nothing to report if it fails too.
void cancelJob(const std::string& printer, int jobId) {
  auto conn = connect(withdrawLimits);
  if (!conn) return;
  IppMessage req = jobRequest(IPP_OP_CANCEL_JOB, printer, static_cast<std::uint32_t>(jobId));
  (void)exchange(*conn, std::move(req), "/jobs/");
}

// The last segment of a printer URI, percent-decoded: the queue's name.
std::string queueOfUri(std::string_view uri) {
  auto slash = uri.rfind('/');
  std::string_view encoded = slash == std::string_view::npos ? uri : uri.substr(slash + 1);
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hex(encoded[i + 1]), lo = hex(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += encoded[i];
  }
  return out;
}

class CupsJob final : public Job, public ViaProvider, public JobIdProvider {
 public:
  CupsJob(Link conn, std::string printer, int jobId)
      : conn_(std::move(conn)), printer_(std::move(printer)), jobId_(jobId) {}

  // A job dropped without close is closed as close() would, so nothing stays open.
  ~CupsJob() override {
    if (conn_.get()) (void)close();
  }

  CupsJob(const CupsJob&) = delete;
  CupsJob& operator=(const CupsJob&) = delete;

  Result<size_t> write(std::span<const std::byte> bytes) override {
    if (!conn_.get()) return fail("write: the print job is already closed");
    if (bytes.empty()) return size_t{0};
    neverPrompt();
    http_status_t status = cupsWriteRequestData(
        conn_.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (status != HTTP_STATUS_CONTINUE)
      return fail(cat("send data to CUPS: ", httpStatusText(status)));
    return bytes.size();
  }

  Status close() override {
    if (!conn_.get()) return fail("close: the print job is already closed");
    neverPrompt();
    // The answer to the Send-Document request that the data belonged to. Taken here
    // rather than through cupsFinishDocument, which reports libcups's last status of
    // this thread (a stale success) when no answer arrives.
    IppMessage answer(cupsGetResponse(conn_.get(), cat("/printers/", printer_).c_str()));
    std::optional<Error> failure;
    if (!answer)
      failure = Error(noAnswer(conn_.get()));
    else if (ipp_status_t status = ippGetStatusCode(answer.get()); ippFailed(status))
      failure = Error(ippStatusText(status));
    conn_.reset();
    if (failure) {
      cancelJob(printer_, jobId_);
      return fail(Error::wrap("finish document", *failure));
    }
    return {};
  }

  std::string via() const override { return "cups"; }
  std::uint32_t jobId() const override { return static_cast<std::uint32_t>(jobId_); }

 private:
  Link conn_;
  std::string printer_;
  int jobId_;
};

}  // namespace

Result<std::vector<std::string>> listNames() {
  auto conn = connect();
  if (!conn) return fail(conn.error());
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests2(conn->get(), &dests);
  std::vector<std::string> names;
  if (count == 0) {
    ipp_status_t status = cupsLastError();
    // "No destinations added" comes back as not-found: no queues is an empty list.
    if (ippFailed(status) && status != IPP_STATUS_ERROR_NOT_FOUND)
      return fail(cat("list printers at CUPS ", serverLabel(), ": ", ippStatusText(status)));
    return names;
  }
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Instances are saved option sets of a queue, not printers of their own.
    if (dests[i].instance) continue;
    names.emplace_back(dests[i].name);
  }
  cupsFreeDests(count, dests);
  return names;
}

Result<std::unique_ptr<Job>> open(const std::string& printerName) {
  if (auto bad = checkPrinterName(printerName); !bad) return fail(bad.error());
  auto conn = connect();
  if (!conn) return fail(conn.error());
  const Link& link = *conn;
  http_t* http = conn->get();
  const char* name = printerName.c_str();

  // Asked first: for a queue it does not know the scheduler answers Create-Job with an
  // internal error rather than not-found.
  {
    IppMessage req(newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printerName));
    static const char* const wanted[] = {"printer-name"};
    ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1,
                  nullptr, wanted);
    auto answer = exchange(link, std::move(req), "/");
    if (!answer) return failWrap(cat("look up printer ", quote(printerName)), answer.error());
    ipp_status_t status = ippGetStatusCode(answer->get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND)
      return fail(cat("no printer named ", quote(printerName), " at CUPS ", serverLabel()));
    if (ippFailed(status))
      return fail(cat("look up printer ", quote(printerName), ": ", ippStatusText(status)));
  }

  int jobId = 0;
  {
    IppMessage req(newRequest(IPP_OP_CREATE_JOB, printerName));
    ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, documentName);
    auto answer = exchange(link, std::move(req), cat("/printers/", printerName));
    if (!answer) return failWrap("create job", answer.error());
    ipp_status_t status = ippGetStatusCode(answer->get());
    if (ippFailed(status)) return failWrap("create job", Error(ippStatusText(status)));
    ipp_attribute_t* id = ippFindAttribute(answer->get(), "job-id", IPP_TAG_INTEGER);
    if (id) jobId = ippGetInteger(id, 0);
    if (jobId <= 0) return failWrap("create job", Error("the answer carries no job id"));
  }

  http_status_t status = cupsStartDocument(http, name, jobId, documentName, CUPS_FORMAT_RAW, 1);
  if (status != HTTP_STATUS_CONTINUE) {
    Error e = Error::wrap("start document", Error(httpStatusText(status)));
    conn->reset();
    cancelJob(printerName, jobId);
    return fail(e);
  }
  return std::unique_ptr<Job>(std::make_unique<CupsJob>(std::move(*conn), printerName, jobId));
}

Result<PrinterStatus> status(const std::string& printerName) {
  auto started = std::chrono::steady_clock::now();
  // A name CUPS could not hold is not one of its printers.
  if (!checkPrinterName(printerName)) return PrinterStatus{PrinterState::missing, {}, 0};

  std::string deviceUri;
  bool printing = false;
  PrinterStatus st;
  {
    auto conn = connect(statusLimits);
    if (!conn) return fail(conn.error());
    IppMessage req(newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printerName));
    requestAttributes(req.get(), {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs",
                                  "queued-job-count", "device-uri", "printer-state-message"});
    auto answer = exchange(*conn, std::move(req), "/");
    if (!answer) return failWrap(cat("ask CUPS about printer ", quote(printerName)), answer.error());
    ipp_status_t code = ippGetStatusCode(answer->get());
    if (code == IPP_STATUS_ERROR_NOT_FOUND) return PrinterStatus{PrinterState::missing, {}, 0};
    if (ippFailed(code))
      return fail(cat("ask CUPS about printer ", quote(printerName), ": ", ippStatusText(code)));
    st = judgePrinter(answer->get());
    deviceUri = textOf(answer->get(), "device-uri");
    printing = integerOf(answer->get(), "printer-state", 0) == IPP_PSTATE_PROCESSING;
  }

  // The scheduler cannot tell whether a network printer is there until a job goes to it:
  // the device is asked directly, with what is left of the time. Not while a job is being
  // sent to it: many network printers serve one connection at a time and refuse a second
  // one meanwhile, which would make a working printer look offline. A job that cannot
  // reach the device then is found out by its confirmation instead.
  if (refusesJobs(st.state) || printing) return st;
  auto address = networkAddress(deviceUri);
  if (!address) return st;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started + statusBudget - std::chrono::steady_clock::now());
  auto limit = std::min(probeLimit, left);
  if (limit.count() <= 0) return st;
  if (auto why = probe(*address, limit)) {
    st.state = PrinterState::offline;
    st.reasons.push_back(*why);
  }
  return st;
}

Result<JobProgress> jobProgress(const std::string& printerName, std::uint32_t jobId) {
  auto conn = connect(progressLimits);
  if (!conn) return fail(conn.error());
  auto answer = askJob(*conn, printerName, jobId,
                       {"job-state", "job-state-reasons", "job-printer-state-message", "time-at-processing"});
  if (!answer) return fail(answer.error());
  int state = integerOf(answer->get(), "job-state", 0);
  if (state == IPP_JSTATE_COMPLETED) return JobProgress{JobPhase::taken, ""};
  if (jobEnded(state)) return JobProgress{JobPhase::failed, jobWords(answer->get(), true)};
  if (state == IPP_JSTATE_PROCESSING) return JobProgress{JobPhase::waiting, jobWords(answer->get(), false)};
  // Back in the queue after its printer was sent some of it: the backend failed (a printer
  // that closed the connection half way, "Unable to write print data: Broken pipe") and the
  // scheduler holds the job for a retry, which would print it again from the start.
  if (everProcessed(answer->get())) return JobProgress{JobPhase::failed, jobWords(answer->get(), false)};

  // Pending, held or stopped: it will not print while its printer is stopped.
  IppMessage req(newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printerName));
  requestAttributes(req.get(), {"printer-state", "printer-state-reasons", "printer-state-message"});
  auto printer = exchange(*conn, std::move(req), "/");
  if (!printer) return failWrap(cat("ask CUPS about printer ", quote(printerName)), printer.error());
  ipp_status_t code = ippGetStatusCode(printer->get());
  if (ippFailed(code))
    return fail(cat("ask CUPS about printer ", quote(printerName), ": ", ippStatusText(code)));
  if (integerOf(printer->get(), "printer-state", IPP_PSTATE_IDLE) == IPP_PSTATE_STOPPED) {
    std::string why = textOf(printer->get(), "printer-state-message");
    if (why.empty()) why = joined(keywordsOf(printer->get(), "printer-state-reasons"));
    if (why.empty()) why = "printer stopped";
    return JobProgress{JobPhase::failed, why};
  }
  return JobProgress{JobPhase::waiting, jobWords(answer->get(), false)};
}

Result<Withdrawal> withdrawJob(const std::string& printerName, std::uint32_t jobId) {
  auto conn = connect(withdrawLimits);
  if (!conn) return fail(conn.error());
  struct Seen {
    int state = 0;
    bool started = false;  // the backend was sending it, or had sent some of it
  };
  auto look = [&]() -> Result<Seen> {
    auto answer = askJob(*conn, printerName, jobId, {"job-state", "time-at-processing"});
    if (!answer) return fail(answer.error());
    return Seen{integerOf(answer->get(), "job-state", 0), everProcessed(answer->get())};
  };
  // What the job had become by the time it ended: completed counts as taken; otherwise
  // nothing of it reached the printer only when the scheduler never started it. A job being
  // processed may be wholly at the printer already (one that reads the whole job and then
  // holds the connection until paper is loaded): cancelling it cannot take that back.
  auto verdict = [](const Seen& seen) {
    if (seen.state == IPP_JSTATE_COMPLETED) return Withdrawal::taken;
    return seen.started ? Withdrawal::tooLate : Withdrawal::withdrawn;
  };
  auto before = look();
  if (!before) return fail(before.error());
  if (jobEnded(before->state)) return verdict(*before);

  IppMessage req = jobRequest(IPP_OP_CANCEL_JOB, printerName, jobId);
  ippAddBoolean(req.get(), IPP_TAG_OPERATION, "purge-job", 0);
  auto answer = exchange(*conn, std::move(req), "/jobs/");
  if (!answer) return failWrap(cat("cancel ", jobLabel(printerName, jobId)), answer.error());
  ipp_status_t code = ippGetStatusCode(answer->get());
  // Asked again after the cancel: the scheduler may have started the job in between.
  auto after = look();
  if (!ippFailed(code)) {
    if (!after) return Withdrawal::tooLate;  // cancelled, but how far it had got is unknown
    return verdict(*after);
  }
  // Refused because it ended in the meantime.
  if (after && jobEnded(after->state)) return verdict(*after);
  return fail(cat("cancel ", jobLabel(printerName, jobId), ": ", ippStatusText(code)));
}

Result<std::vector<PendingJob>> ownPendingJobs() {
  auto conn = connect();
  if (!conn) return fail(conn.error());
  IppMessage req(ippNewRequest(IPP_OP_GET_JOBS));
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddBoolean(req.get(), IPP_TAG_OPERATION, "my-jobs", 1);
  requestAttributes(req.get(), {"job-id", "job-name", "time-at-creation", "job-printer-uri"});
  auto answer = exchange(*conn, std::move(req), "/");
  if (!answer) return failWrap("ask CUPS for pending jobs", answer.error());
  ipp_status_t code = ippGetStatusCode(answer->get());
  std::vector<PendingJob> jobs;
  if (code == IPP_STATUS_ERROR_NOT_FOUND) return jobs;
  if (ippFailed(code)) return fail(cat("ask CUPS for pending jobs: ", ippStatusText(code)));

  // One group of attributes per job, the groups apart by a separator.
  ipp_t* ipp = answer->get();
  ipp_attribute_t* a = ippFirstAttribute(ipp);
  while (a) {
    while (a && ippGetGroupTag(a) != IPP_TAG_JOB) a = ippNextAttribute(ipp);
    if (!a) break;
    PendingJob job;
    std::string name, uri;
    for (; a && ippGetGroupTag(a) == IPP_TAG_JOB; a = ippNextAttribute(ipp)) {
      const char* attr = ippGetName(a);
      if (!attr) break;
      std::string_view n(attr);
      if (n == "job-id" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
        job.id = static_cast<std::uint32_t>(ippGetInteger(a, 0));
      } else if (n == "time-at-creation" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
        job.submitted = std::chrono::system_clock::from_time_t(static_cast<time_t>(ippGetInteger(a, 0)));
      } else if (n == "job-name" || n == "job-printer-uri") {
        const char* v = ippGetString(a, 0, nullptr);
        (n == "job-name" ? name : uri) = v ? v : "";
      }
    }
    if (job.id > 0 && name == documentName && !uri.empty()) {
      job.printer = queueOfUri(uri);
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

}  // namespace quelta::spooler

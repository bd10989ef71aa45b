// The CUPS print system: raw jobs through the scheduler that CUPS_SERVER (or the client
// configuration) names. Every job has its own connection, so it may be written and
// closed from any thread and jobs never share state.
//
// libcups keeps its last error text per thread and leaves it stale after later successes,
// so the messages here are built from the IPP and HTTP status codes alone, and every
// answer is judged by its own status. The lookup and the job creation are sent as plain
// IPP requests on the job's connection: libcups's own helpers for them open connections
// of their own without the time limit and, when the scheduler stalls, wait for ever.
#include <cups/cups.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "spooler/name_check.h"
#include "spooler/spooler.h"

namespace quelta::spooler {

namespace {

// How long one exchange with the scheduler may stall before it fails.
constexpr double exchangeTimeoutSeconds = 30.0;
constexpr int connectTimeoutMs = 30000;
// Withdrawing a failed job is a courtesy: it must not hold the answer up for long.
constexpr double cancelTimeoutSeconds = 5.0;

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

Result<Connection> connect(double timeoutSeconds = exchangeTimeoutSeconds) {
  neverPrompt();
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              connectTimeoutMs, nullptr);
  if (!http) return fail(cat("CUPS at ", serverLabel(), " is not reachable"));
  httpSetTimeout(http, timeoutSeconds, nullptr, nullptr);
  return Connection(http);
}

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

// The text for an exchange that brought no answer at all.
std::string noAnswer(http_t* http) {
  int err = httpError(http);
  if (err == ETIMEDOUT)
    return cat("CUPS at ", serverLabel(), " did not answer within ",
               static_cast<int>(exchangeTimeoutSeconds), "s");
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
Result<IppMessage> exchange(http_t* http, IppMessage request, const std::string& resource) {
  IppMessage answer(cupsDoRequest(http, request.release(), resource.c_str()));
  if (!answer) return fail(noAnswer(http));
  return answer;
}

// Withdraws a job whose document could not be completed, on a fresh connection (the
// job's own one may be broken). Best effort: nothing to report if it fails too.
void cancelJob(const std::string& printer, int jobId) {
  auto conn = connect(cancelTimeoutSeconds);
  if (!conn) return;
  IppMessage req(newRequest(IPP_OP_CANCEL_JOB, printer));
  ippAddInteger(req.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
  (void)exchange(conn->get(), std::move(req), "/jobs/");
}

class CupsJob final : public Job, public ViaProvider {
 public:
  CupsJob(Connection conn, std::string printer, int jobId)
      : conn_(std::move(conn)), printer_(std::move(printer)), jobId_(jobId) {}

  // A job dropped without close is closed as close() would, so nothing stays open.
  ~CupsJob() override {
    if (conn_) (void)close();
  }

  CupsJob(const CupsJob&) = delete;
  CupsJob& operator=(const CupsJob&) = delete;

  Result<size_t> write(std::span<const std::byte> bytes) override {
    if (!conn_) return fail("write: the print job is already closed");
    if (bytes.empty()) return size_t{0};
    neverPrompt();
    http_status_t status = cupsWriteRequestData(
        conn_.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (status != HTTP_STATUS_CONTINUE)
      return fail(cat("send data to CUPS: ", httpStatusText(status)));
    return bytes.size();
  }

  Status close() override {
    if (!conn_) return fail("close: the print job is already closed");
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

 private:
  Connection conn_;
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
  http_t* http = conn->get();
  const char* name = printerName.c_str();

  // Asked first: for a queue it does not know the scheduler answers Create-Job with an
  // internal error rather than not-found.
  {
    IppMessage req(newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printerName));
    static const char* const wanted[] = {"printer-name"};
    ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1,
                  nullptr, wanted);
    auto answer = exchange(http, std::move(req), "/");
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
    auto answer = exchange(http, std::move(req), cat("/printers/", printerName));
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

// Not built yet: the spooler is not asked about printers or jobs.
Result<PrinterStatus> status(const std::string&) { return fail("printer status is not available"); }
Result<JobProgress> jobProgress(const std::string&, std::uint32_t) { return fail("job progress is not available"); }
Result<bool> withdrawJob(const std::string&, std::uint32_t) { return fail("withdrawing jobs is not available"); }
Result<std::vector<PendingJob>> ownPendingJobs() { return fail("pending jobs are not available"); }

}  // namespace quelta::spooler

// POST /print: bind, resolve, convert every image, then one raw job with all buffers.
// Each failure is reported three ways, in this order: a log line, an event, an answer; the
// answer and the history say what became of paper.
#include <chrono>
#include <map>
#include <string_view>
#include <utility>

#include "analytics/analytics.h"
#include "base/text.h"
#include "core/log.h"
#include "drawer/drawer.h"
#include "drawer/job_path.h"
#include "ops/ops.h"
#include "print/print.h"
#include "spooler/spooler.h"

namespace quelta::print {

// Takes a print request from its raw body to its answer and its history entry. handlePrintRequest
// owns the JobOutcome, decides by the idempotency key whether anything may print, and records the
// outcome once on each return path. printRequest does the printing work and fills in both the
// response and that outcome. The finished response is then read back and stored under the key, so
// it must be complete before the claim is finished. Events go through this replaceable function
// object instead of calling analytics directly.
std::function<void(const std::string&, Json)> captureEvent = [](const std::string& event, Json props) {
  analytics::capture(event, std::move(props));
};

namespace {

using Clock = std::chrono::steady_clock;
using drawer::failureAnswer;

// Declared ahead because handlePrintRequest calls it before its body appears in the second unnamed
// namespace.
void printRequest(PrintRequest req, const http::Request& request, http::Response& response, JobOutcome& outcome,
                  RequestMemory& memory, IdempotencyStore::Claim* claim);

// A first count for the history, taken before the job is resolved. The list wins over the single
// URL: three ImageURLs plus an ImageURL count as 3, a lone ImageURL as 1. printRequest replaces it
// with the number of resolved URLs.
std::int64_t requestedImages(const PrintRequest& req) {
  if (!req.ImageURLs.empty()) return static_cast<std::int64_t>(req.ImageURLs.size());
  return req.ImageURL.empty() ? 0 : 1;
}

// The error event of a stage after the job was resolved.
void captureJobError(std::string_view stage, const PrintRequest& req, const resolvedJob& job, const Error& e) {
  captureEvent("POS_PRINT_JOB_ERROR", sortedObject({{"error", e.text()},
                                                    {"order_id", req.OrderID},
                                                    {"printer_name", job.PrinterName},
                                                    {"printer_type", req.PrinterType},
                                                    {"stage", stage}}));
}

}  // namespace

void handlePrintRequest(RequestMemory& memory, const http::Request& request, http::Response& response) {
  const auto startTime = Clock::now();
  const std::string& clientIP = request.clientIP;
  JobOutcome outcome;
  // Taken before the body is even parsed, so a rejected request also has an id in the history.
  outcome.id = memory.history.newId();
  // Moves the outcome away, so it has to be the last use of it on a path. The duration includes
  // time spent waiting for an earlier request with the same key.
  auto record = [&] {
    outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count();
    memory.history.record(std::move(outcome));
  };

  auto bound = bindPrintRequest(request.body);
  if (!bound) {
    logf("PRINT_ERROR: Invalid request from ", logText(clientIP), ": ", logText(bound.error().text()));
    captureEvent("POS_PRINT_JOB_ERROR", sortedObject({{"error", bound.error().text()}, {"stage", "invalid"}}));
    // The client gets a general text; the parse error itself goes to the log, the event and the
    // history.
    response.json(400, failureAnswer("Invalid request"));
    outcome.state = "failed";
    outcome.error = bound.error().text();
    record();
    return;
  }
  // Copied now because the bound request is moved into printRequest later.
  outcome.orderID = bound->OrderID;
  outcome.printerType = bound->PrinterType;
  outcome.images = requestedImages(*bound);
  // Without a key nothing is remembered: the same request sent twice prints twice.
  if (bound->IdempotencyKey.empty()) {
    printRequest(std::move(*bound), request, response, outcome, memory, nullptr);
    record();
    return;
  }

  const std::string key = bound->IdempotencyKey;
  // May block: while an earlier request with the same key and fingerprint is running, this waits
  // for its end and then replays its answer. The reprint flag matters only when the key is still
  // kept; otherwise the request is simply fresh.
  auto seen = memory.keys.begin(key, requestFingerprint(*bound), bound->Reprint);
  switch (seen.kind) {
    case IdempotencyStore::Kind::conflict: {
      const std::string text = "idempotency_key reused for a different request";
      logf("PRINT_ERROR: ", text, " from ", logText(clientIP), ": ", quote(key));
      captureEvent("POS_PRINT_JOB_ERROR", sortedObject({{"error", text},
                                                        {"order_id", bound->OrderID},
                                                        {"printer_type", bound->PrinterType},
                                                        {"stage", "idempotency"}}));
      response.json(422, failureAnswer(text));
      outcome.state = "failed";
      outcome.error = text;
      break;
    }
    case IdempotencyStore::Kind::replay:
      logf("PRINT_REPLAY: from ", logText(clientIP), " - idempotency_key ", quote(key),
           " answered as its earlier request (", seen.answer.status, "); nothing printed");
      // Status and body are repeated exactly as stored, so the client cannot tell a replay from
      // the first answer; only the log and the history can.
      response.data(seen.answer.status, "application/json; charset=utf-8", seen.answer.body);
      outcome.state = "replayed";
      outcome.outcome = seen.answer.outcome;
      // When the history no longer holds the earlier job, the printer name stays empty and the
      // image count remains the one taken from this request.
      if (auto earlier = memory.history.find(seen.answer.jobId)) {
        outcome.printerName = earlier->printerName;
        outcome.images = earlier->images;
      }
      break;
    case IdempotencyStore::Kind::reprint:
      logf("PRINT_REPRINT: from ", logText(clientIP), " - idempotency_key ", quote(key),
           " printed again on request (earlier outcome ", spooler::outcomeName(seen.answer.outcome), ")");
      // A reprint runs like a fresh request, but its claim carries the earlier answer. If this run
      // prints nothing, finish puts that earlier answer back under the key.
      [[fallthrough]];
    case IdempotencyStore::Kind::fresh:
      // If this throws, the claim's destructor stores a 500 answer in its place, so requests
      // waiting on the key are still woken.
      printRequest(std::move(*bound), request, response, outcome, memory, &seen.claim);
      // Stores the response just written and wakes the waiting requests. A fresh request that
      // printed nothing loses its key here: after a failed render, the same key sent again is
      // tried anew rather than answered with the old failure.
      seen.claim.finish({response.status, response.body, outcome.id, outcome.outcome});
      break;
  }
  record();
}

namespace {

// A bound request, from its resolution to the answer. The claim of its idempotency key, when
// it has one, is marked sent as the job goes to the spooler.
void printRequest(PrintRequest req, const http::Request& request, http::Response& response, JobOutcome& outcome,
                  RequestMemory& memory, IdempotencyStore::Claim* claim) {
  const auto startTime = Clock::now();
  const std::string& clientIP = request.clientIP;

  // Stands in when no printer store is set. It is static, so the reference below stays valid
  // without creating a store for each request.
  static const config::ConfigStore noConfiguration{std::filesystem::path()};
  const config::ConfigStore& store = config::printerStore ? *config::printerStore : noConfiguration;
  auto resolved = resolvePrintJob(req, store);
  if (!resolved) {
    const Error& e = resolved.error();
    // A printer type not set up on this machine is a skip answered with 200, not an error. The
    // outcome stays at its default, notPrinted, so the key is released and the same request can
    // print once the type is configured.
    if (e.is(errPrinterTypeNotConfigured)) {
      logf("PRINT_SKIP: from ", logText(clientIP), " - ", e.text(), " (not configured on this machine)");
      captureEvent("POS_WS_PRINT_REQUEST", sortedObject({{"order_id", req.OrderID},
                                                          {"printer_type", req.PrinterType},
                                                          {"reason", "not_configured"},
                                                          {"status", "skip"}}));
      response.json(200, drawer::skippedAnswer(e.text()));
      outcome.state = "skipped";
      return;
    }
    logf("PRINT_ERROR: Resolve failed from ", logText(clientIP), ": ", e.text());
    captureEvent("POS_PRINT_JOB_ERROR", sortedObject({{"error", e.text()},
                                                      {"order_id", req.OrderID},
                                                      {"printer_type", req.PrinterType},
                                                      {"stage", "resolve"}}));
    response.json(400, failureAnswer(e.text()));
    outcome.state = "failed";
    outcome.error = e.text();
    return;
  }
  const resolvedJob job = std::move(*resolved);
  outcome.printerName = job.PrinterName;

  // Works on this function's own copy of the request, and must run before the sizes are read for
  // the paper text and by the generators.
  applyConfigPaperSize(req, job);
  // Uses the same test as the render functions, so the logged sizing names the generator that will
  // run.
  const bool migrated = job.Mode == "label" ? migrationStateMigrated(req.LabelMigrationState)
                                            : migrationStateMigrated(req.BillMigrationState);
  const std::string sizing = migrated ? "migrated" : "legacy";
  const std::string paper = job.Mode == "label"
                                ? cat(req.LabelWidthMM, "x", req.LabelHeightMM, "mm")
                                : cat(req.BillWidthMM, "mm/", billPrintDots(job.PaperSize), "dots");
  const auto images = static_cast<std::int64_t>(job.URLs.size());
  outcome.images = images;

  logf("PRINT_START: from ", logText(clientIP), " - Printer: ", logText(job.PrinterName), ", Mode: ", job.Mode,
       ", Sizing: ", sizing, ", Paper: ", paper, ", Reverse: ", job.Reverse ? "true" : "false",
       ", Images: ", images);
  for (size_t i = 0; i < job.URLs.size(); ++i) {
    logf("PRINT_IMAGE[", i + 1, "/", job.URLs.size(), "]: ", logText(job.URLs[i]));
  }
  captureEvent("POS_PRINT_JOB_START", sortedObject({{"images", images},
                                                    {"mode", job.Mode},
                                                    {"order_id", req.OrderID},
                                                    {"paper", paper},
                                                    {"printer_name", job.PrinterName},
                                                    {"printer_type", req.PrinterType},
                                                    {"reverse", job.Reverse},
                                                    {"sizing", sizing}}));

  // Every image is converted before the printer is touched.
  auto client = newDownloadClient();
  // What the job's images, streams and pages hold, given back when the job ends.
  MemoryBudget::Hold memoryHeld(memory.budget);
  // Declared after memoryHeld, so the streams and pages are destroyed before their share of the
  // budget is given back.
  std::vector<std::vector<std::uint8_t>> batches;
  render::Pages pages;
  std::optional<Error> renderError;
  // Two or more labels become one stream in one batch. Bills, and a single label, give one batch
  // per image: three bills make three batches, three labels make one.
  if (job.Mode == "label" && job.URLs.size() >= 2) {
    auto out = renderLabelBatchToCommands(*client, job.URLs, job, req, &pages, &memoryHeld);
    if (out) {
      batches.push_back(std::move(*out));
    } else {
      renderError = out.error();
    }
  } else {
    for (const auto& url : job.URLs) {
      auto out = renderImageToCommands(*client, url, job, req, &pages, &memoryHeld);
      if (!out) {
        // The first failure ends the loop. Batches already converted are discarded with the job,
        // so no partial order reaches the printer.
        renderError = out.error();
        break;
      }
      batches.push_back(std::move(*out));
    }
  }
  if (renderError) {
    logf("PRINT_ERROR: ", logText(renderError->text()));  // may carry an image URL
    captureJobError("render", req, job, *renderError);
    // The render functions pass a refused reservation on unwrapped, so errMemoryBusy can still be
    // recognised here and answered with 503 instead of 500.
    response.json(renderError->is(errMemoryBusy) ? 503 : 500, failureAnswer(renderError->text()));
    outcome.state = "failed";
    outcome.error = renderError->text();
    return;
  }
  if (job.Beep) {
    // Goes last, after the images; an empty result means there is nothing to add for this mode.
    if (auto beep = drawer::buzzerBytes(job.Mode); !beep.empty()) batches.push_back(std::move(beep));
  }

  const auto language = job.Mode == "label" ? spooler::DeviceLanguage::tspl : spooler::DeviceLanguage::escpos;
  const auto options = drawer::jobOptions(drawer::printJobWords, job.PrinterName, store.Get(), language);
  // Must come before sendRaw. If the send throws, the claim then ends as mayPrint and keeps its
  // key, so a repeated request is not printed a second time.
  if (claim) claim->sent();
  const auto sent = spooler::sendRaw(job.PrinterName, batches, options);
  // The pictures are made once the printer has the job, so that they never delay it.
  if (auto pngs = encodePreviewPages(pages); !pngs) {
    // A missing preview is only logged and changes neither the answer nor the outcome. Previews
    // are attempted even when the send failed.
    logf("WARN: no preview of job ", outcome.id, ": ", pngs.error().text());
  } else if (!memory.previews.keep(outcome.id, std::move(*pngs))) {
    logf("WARN: no preview of job ", outcome.id, ": its pages are over ", previewBytesCapacity >> 20, " MiB");
  }
  const drawer::JobEnd end = drawer::jobEnd(drawer::printJobWords, job.PrinterName, sent);
  outcome.state = end.state;
  // This value later decides whether the idempotency key is kept or released.
  outcome.outcome = end.outcome;
  if (!end.success()) {
    outcome.error = end.detail;
    logf(end.logLine);
    // The stage and the cause are read only on this failure path, where both must be set.
    captureJobError(spooler::stageName(*end.stage), req, job, *end.cause);
    response.json(end.status(), end.answer());
    return;
  }

  // Counted from the start of printRequest and including the preview encoding, so it can be
  // shorter than the history's duration, which also covers binding and waiting on the key.
  logf("PRINT_SUCCESS: ", images, " image(s) on ", logText(job.PrinterName), " in ",
       formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startTime)), " via ",
       end.via);
  const auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count();
  std::map<std::string, Json> success = {{"duration_ms", static_cast<std::int64_t>(durationMs)},
                                         {"images", images},
                                         {"order_id", req.OrderID},
                                         {"printer_name", job.PrinterName},
                                         {"printer_type", req.PrinterType},
                                         {"via", end.via}};
  // Only a job followed until the printer took it tells how long that took.
  if (end.confirmMs) success["confirm_ms"] = *end.confirmMs;
  captureEvent("POS_PRINT_JOB_SUCCESS", sortedObject(std::move(success)));
  response.json(end.status(), end.answer());
}

}  // namespace
}  // namespace quelta::print

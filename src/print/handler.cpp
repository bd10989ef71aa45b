// POST /print: bind, resolve, convert every image, then one raw job with all buffers.
// Each failure is reported three ways, in this order: a log line, an event, an answer.
#include <chrono>
#include <map>
#include <string_view>
#include <utility>

#include "analytics/analytics.h"
#include "base/text.h"
#include "core/log.h"
#include "drawer/drawer.h"
#include "ops/ops.h"
#include "print/print.h"
#include "spooler/spooler.h"

namespace quelta::print {

std::function<void(const std::string&, Json)> captureEvent = [](const std::string& event, Json props) {
  analytics::capture(event, std::move(props));
};

namespace {

using Clock = std::chrono::steady_clock;

// By stage of a failed send: the log phrase before the printer name, and the answer. The
// stages printer and confirm report the failure's own sentence instead (empty here).
constexpr std::pair<const char*, const char*> sendFailureTexts[] = {
    {"", ""},
    {"Failed to open printer ", "Failed to open printer"},
    {"write to ", "Failed to write to printer"},
    {"finalize on ", "Failed to finalize print job"},
    {"", ""},
};

void printRequest(PrintRequest req, const http::Request& request, http::Response& response, JobOutcome& outcome,
                  PreviewStore& previews);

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
  outcome.id = memory.history.newId();
  auto record = [&] {
    outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count();
    memory.history.record(std::move(outcome));
  };

  auto bound = bindPrintRequest(request.body);
  if (!bound) {
    logf("PRINT_ERROR: Invalid request from ", quote(clientIP), ": ", bound.error().text());
    captureEvent("POS_PRINT_JOB_ERROR", sortedObject({{"error", bound.error().text()}, {"stage", "invalid"}}));
    response.fail(400, "Invalid request");
    outcome.state = "failed";
    outcome.error = bound.error().text();
    record();
    return;
  }
  outcome.orderID = bound->OrderID;
  outcome.printerType = bound->PrinterType;
  outcome.images = requestedImages(*bound);
  if (bound->IdempotencyKey.empty()) {
    printRequest(std::move(*bound), request, response, outcome, memory.previews);
    record();
    return;
  }

  const std::string key = bound->IdempotencyKey;
  auto seen = memory.keys.begin(key, requestFingerprint(*bound));
  switch (seen.kind) {
    case IdempotencyStore::Kind::conflict: {
      const std::string text = "idempotency_key reused for a different request";
      logf("PRINT_ERROR: ", text, " from ", quote(clientIP), ": ", quote(key));
      captureEvent("POS_PRINT_JOB_ERROR", sortedObject({{"error", text},
                                                        {"order_id", bound->OrderID},
                                                        {"printer_type", bound->PrinterType},
                                                        {"stage", "idempotency"}}));
      response.fail(422, text);
      outcome.state = "failed";
      outcome.error = text;
      break;
    }
    case IdempotencyStore::Kind::replay:
      logf("PRINT_REPLAY: from ", quote(clientIP), " - idempotency_key ", quote(key),
           " answered as its earlier request (", seen.answer.status, "); nothing printed");
      response.data(seen.answer.status, "application/json; charset=utf-8", seen.answer.body);
      outcome.state = "replayed";
      if (auto earlier = memory.history.find(seen.answer.jobId)) {
        outcome.printerName = earlier->printerName;
        outcome.images = earlier->images;
      }
      break;
    case IdempotencyStore::Kind::fresh:
      printRequest(std::move(*bound), request, response, outcome, memory.previews);
      seen.claim.finish({response.status, response.body, outcome.id, outcome.mayStillPrint});
      break;
  }
  record();
}

namespace {

// A bound request, from its resolution to the answer.
void printRequest(PrintRequest req, const http::Request& request, http::Response& response, JobOutcome& outcome,
                  PreviewStore& previews) {
  const auto startTime = Clock::now();
  const std::string& clientIP = request.clientIP;

  static const config::ConfigStore noConfiguration{std::filesystem::path()};
  const config::ConfigStore& store = config::printerStore ? *config::printerStore : noConfiguration;
  auto resolved = resolvePrintJob(req, store);
  if (!resolved) {
    const Error& e = resolved.error();
    if (e.is(errPrinterTypeNotConfigured)) {
      logf("PRINT_SKIP: from ", quote(clientIP), " - ", e.text(), " (not configured on this machine)");
      captureEvent("POS_WS_PRINT_REQUEST", sortedObject({{"order_id", req.OrderID},
                                                          {"printer_type", req.PrinterType},
                                                          {"reason", "not_configured"},
                                                          {"status", "skip"}}));
      response.json(200, sortedObject({{"reason", e.text()}, {"skipped", true}, {"success", true}}));
      outcome.state = "skipped";
      return;
    }
    logf("PRINT_ERROR: Resolve failed from ", quote(clientIP), ": ", e.text());
    captureEvent("POS_PRINT_JOB_ERROR", sortedObject({{"error", e.text()},
                                                      {"order_id", req.OrderID},
                                                      {"printer_type", req.PrinterType},
                                                      {"stage", "resolve"}}));
    response.fail(400, e.text());
    outcome.state = "failed";
    outcome.error = e.text();
    return;
  }
  const resolvedJob job = std::move(*resolved);
  outcome.printerName = job.PrinterName;

  applyConfigPaperSize(req, job);
  const bool migrated = job.Mode == "label" ? migrationStateMigrated(req.LabelMigrationState)
                                            : migrationStateMigrated(req.BillMigrationState);
  const std::string sizing = migrated ? "migrated" : "legacy";
  const std::string paper = job.Mode == "label"
                                ? cat(req.LabelWidthMM, "x", req.LabelHeightMM, "mm")
                                : cat(req.BillWidthMM, "mm/", billPrintDots(job.PaperSize), "dots");
  const auto images = static_cast<std::int64_t>(job.URLs.size());
  outcome.images = images;

  logf("PRINT_START: from ", quote(clientIP), " - Printer: ", job.PrinterName, ", Mode: ", job.Mode,
       ", Sizing: ", sizing, ", Paper: ", paper, ", Reverse: ", job.Reverse ? "true" : "false",
       ", Images: ", images);
  for (size_t i = 0; i < job.URLs.size(); ++i) {
    logf("PRINT_IMAGE[", i + 1, "/", job.URLs.size(), "]: ", quote(job.URLs[i]));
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
  std::vector<std::vector<std::uint8_t>> batches;
  render::Pages pages;
  std::optional<Error> renderError;
  if (job.Mode == "label" && job.URLs.size() >= 2) {
    auto out = renderLabelBatchToCommands(*client, job.URLs, job, req, &pages);
    if (out) {
      batches.push_back(std::move(*out));
    } else {
      renderError = out.error();
    }
  } else {
    for (const auto& url : job.URLs) {
      auto out = renderImageToCommands(*client, url, job, req, &pages);
      if (!out) {
        renderError = out.error();
        break;
      }
      batches.push_back(std::move(*out));
    }
  }
  if (renderError) {
    logf("PRINT_ERROR: ", quote(renderError->text()));  // may carry an image URL
    captureJobError("render", req, job, *renderError);
    response.fail(500, renderError->text());
    outcome.state = "failed";
    outcome.error = renderError->text();
    return;
  }
  if (job.Beep) {
    if (auto beep = drawer::buzzerBytes(job.Mode); !beep.empty()) batches.push_back(std::move(beep));
  }

  spooler::SendOptions sendOptions;
  sendOptions.confirmWithin = std::chrono::seconds(config::printConfirmSeconds(store.Get()));
  sendOptions.statusUnknown = [&](const Error& e) {
    logf("WARN: status of printer ", job.PrinterName, " unknown (", e.text(), "); sending the job anyway");
  };
  sendOptions.language = job.Mode == "label" ? spooler::DeviceLanguage::tspl : spooler::DeviceLanguage::escpos;
  sendOptions.warn = [](const std::string& text) { logf("WARN: ", text); };
  auto sent = spooler::sendRaw(job.PrinterName, batches, sendOptions);
  // The pictures are made once the printer has the job, so that they never delay it.
  if (auto pngs = encodePreviewPages(pages); !pngs) {
    logf("WARN: no preview of job ", outcome.id, ": ", pngs.error().text());
  } else if (!previews.keep(outcome.id, std::move(*pngs))) {
    logf("WARN: no preview of job ", outcome.id, ": its pages are over ", previewBytesCapacity >> 20, " MiB");
  }
  if (!sent) {
    const auto& [stage, error, withdrawn, onPaper] = sent.error();
    outcome.state = withdrawn ? "withdrawn" : "failed";
    outcome.error = error.text();
    outcome.mayStillPrint = onPaper == spooler::Outcome::mayPrint;
    if (stage == spooler::SendStage::printer || stage == spooler::SendStage::confirm) {
      logf("PRINT_ERROR: ", error.text());
      captureJobError(spooler::stageName(stage), req, job, error);
      response.fail(500, error.text());
      return;
    }
    const auto& [logPhrase, answer] = sendFailureTexts[std::to_underlying(stage)];
    logf("PRINT_ERROR: ", logPhrase, job.PrinterName, ": ", error.text());
    captureJobError(spooler::stageName(stage), req, job, error);
    response.fail(500, answer);
    return;
  }

  const std::string via = sent->via;
  logf("PRINT_SUCCESS: ", images, " image(s) on ", job.PrinterName, " in ",
       formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startTime)), " via ", via);
  const auto durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime).count();
  std::map<std::string, Json> success = {{"duration_ms", static_cast<std::int64_t>(durationMs)},
                                         {"images", images},
                                         {"order_id", req.OrderID},
                                         {"printer_name", job.PrinterName},
                                         {"printer_type", req.PrinterType},
                                         {"via", via}};
  // Only a job followed until the printer took it tells how long that took.
  if (sent->confirmMs) success["confirm_ms"] = *sent->confirmMs;
  captureEvent("POS_PRINT_JOB_SUCCESS", sortedObject(std::move(success)));
  response.json(200, sortedObject({{"success", true}, {"via", via}}));
  outcome.state = "printed";
}

}  // namespace
}  // namespace quelta::print

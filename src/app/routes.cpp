// The route table, the index from each route to its handler (DESIGN.md), and the API server.
#include <algorithm>

#include "api/api.h"
#include "app/app.h"
#include "app/webui.h"
#include "base/text.h"
#include "config/config.h"
#include "core/log.h"
#include "drawer/drawer.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "print/print.h"
#include "update/update.h"

namespace quelta::app {

// Connects the agent's HTTP routes to their handlers and runs the server that answers them.
// runApiServer builds the router once, fills a pipeline with output functions, guard inputs and
// the origin log, then stays in http::runServer until that returns. Two function-local statics
// carry state between requests: the origin log, shared by the pipeline and GET /config/origins,
// and the print memory, shared by POST /print and the two /jobs routes. The access policy and the
// drain limit are handed over as functions, which read the configuration store when called.
http::OriginLog& recentOrigins() {
  static http::OriginLog log;
  return log;
}

print::RequestMemory& printMemory() {
  static print::RequestMemory memory;
  return memory;
}

std::vector<std::string> thisComputerNames(const std::string& host, const std::string& dnsDomain) {
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    // A host without a dot equals its own short name, so the second add is dropped here. The
    // comparison is case-sensitive.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  if (host.empty()) return names;
  std::string shortName = host.substr(0, host.find('.'));
  add(host);
  add(shortName);
  add(shortName + ".local");
  if (!dnsDomain.empty()) add(shortName + "." + dnsDomain);
  return names;
}

http::AccessPolicy currentAccessPolicy() {
  // The store is empty until start-up installs it; until then the policy is a default-constructed
  // one.
  if (!config::printerStore) return {};
  config::Config c = config::printerStore->Get();
  // Braces evaluate left to right, so remoteAdminEnabled sees c after AllowedOrigins has been
  // moved out and can rely only on the other fields.
  return http::AccessPolicy{std::move(c.AllowedOrigins), config::remoteAdminEnabled(c)};
}

// The route table: each route, who may call it (http::Access, held by the access guard of
// http/guard.h), and its handler. README.md and DESIGN.md list the same routes with the
// same access (a test compares them).
http::Router buildRouter() {
  using enum http::Access;
  http::Router r;
  r.add("GET", "/health", open, api::handleHealth);
  r.add("GET", "/printers", pos, api::handleListPrinters);
  r.add("GET", "/version", open, api::handleGetVersion);
  r.add("GET", "/printers/configured", pos, api::handlePrintersConfigured);
  r.add("GET", "/printers/status", pos, api::handlePrinterStatus);
  r.add("POST", "/printers/test", admin, api::handlePrinterTest);
  r.add("GET", "/config", pos, api::handleGetConfig);
  r.add("POST", "/config", adminPos, api::handlePostConfig);
  // The lambda adapts a handler that needs shared state to the two-argument form the router takes;
  // the /print and /jobs routes do the same.
  r.add("GET", "/config/origins", admin, [](const http::Request& req, http::Response& res) {
    api::handleGetOrigins(recentOrigins(), req, res);
  });
  r.add("GET", "/logs", admin, handleGetLogs);
  r.add("POST", "/restart", admin, update::handleRestart);
  r.add("GET", "/update/check", pos, update::handleUpdateCheck);
  r.add("POST", "/update/apply", admin, update::handleUpdateApply);
  r.add("GET", "/", open, handleConfigPage);
  r.add("GET", "/samples/receipt.png", open, handleReceiptSample);
  r.add("GET", "/samples/label.png", open, handleLabelSample);
  r.add("POST", "/print", pos, [](const http::Request& req, http::Response& res) {
    print::handlePrintRequest(printMemory(), req, res);
  });
  r.add("POST", "/drawer", pos, drawer::handleDrawerKick);
  r.add("GET", "/drawer/status", pos, drawer::handleDrawerStatus);
  r.add("GET", "/jobs", private_, [](const http::Request& req, http::Response& res) {
    api::handleGetJobs(printMemory().history, printMemory().previews, req, res);
  });
  r.add("GET", "/jobs/*/preview.png", private_, [](const http::Request& req, http::Response& res) {
    api::handleJobPreview(printMemory().previews, req, res);
  });
  return r;
}

// Five seconds more than the print confirmation time, so a request still waiting for its
// confirmation has time to answer: 20 configured seconds give a limit of 25.
std::chrono::milliseconds drainLimit() {
  const config::Config cfg = config::printerStore ? config::printerStore->Get() : config::DefaultConfig();
  return std::chrono::seconds(config::printConfirmSeconds(cfg)) + std::chrono::seconds(5);
}

std::string drainedText(const http::Drain& drain) {
  auto requests = [](size_t n) { return cat(n, n == 1 ? " request" : " requests"); };
  // Also covers a stop with nothing in flight (0 >= 0), and keeps the subtraction below from going
  // under zero.
  if (drain.finished >= drain.inFlight)
    return cat("INFO: Server stopped: ", requests(drain.inFlight), " in flight finished");
  return cat("WARN: Server stopped: ", drain.finished, " of ", requests(drain.inFlight), " in flight finished, ",
             drain.inFlight - drain.finished, " did not within ",
             formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(drain.limit)));
}

void runApiServer(std::stop_token stop) {
  // Static because the pipeline holds only a pointer to it; it is built on the first call and
  // lives until the process ends.
  static const http::Router router = buildRouter();
  http::Pipeline pipeline;
  pipeline.router = &router;
  pipeline.accessLog = [](std::string_view line) { platform::writeStdout(line); };
  pipeline.faultReport = [](std::string_view report) { platform::writeStderr(report); };
  pipeline.guard.hostNames = thisComputerNames(platform::hostName(), platform::dnsDomain());
  // The function itself is stored, not its result, so each call reads the configuration anew.
  pipeline.guard.policy = currentAccessPolicy;
  pipeline.origins = &recentOrigins();
  http::ServerOptions options;
  options.address = "::";
  options.port = apiPort;
  options.stop = stop;
  options.drainLimit = drainLimit;
  options.onDrained = [](const http::Drain& drain) { logf(drainedText(drain)); };
  logf("INFO: API server listening on http://localhost:9020");
  auto st = http::runServer(options, pipeline);
  if (!st && options.address == "::") {
    // No IPv6 on this machine: every IPv4 interface.
    options.address = "0.0.0.0";
    // Any error of the first attempt leads here, not just missing IPv6. The result replaces the
    // first one, so the FATAL line below reports the error of this attempt.
    st = http::runServer(options, pipeline);
  }
  // Only an orderly end that was asked for returns to the caller. An error, or a server that ended
  // without a stop request, goes on to exit status 1.
  if (st && stop.stop_requested()) return;
  logf("FATAL: Failed to run server: ", st ? std::string("server stopped") : st.error().text());
  ops::exitProcess(1);
}

}  // namespace quelta::app

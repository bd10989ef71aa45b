// The route table, the index from each route to its handler (DESIGN.md), and the API server.
#include "api/api.h"
#include "app/app.h"
#include "app/webui.h"
#include "core/log.h"
#include "drawer/drawer.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "print/print.h"
#include "update/update.h"

namespace quelta::app {

http::Router buildRouter() {
  http::Router r;
  r.add("GET", "/health", api::handleHealth);
  r.add("GET", "/printers", api::handleListPrinters);
  r.add("GET", "/version", api::handleGetVersion);
  r.add("GET", "/printers/configured", api::handlePrintersConfigured);
  r.add("GET", "/config", api::handleGetConfig);
  r.add("POST", "/config", api::handlePostConfig);
  r.add("GET", "/logs", handleGetLogs);
  r.add("POST", "/restart", update::handleRestart);
  r.add("GET", "/update/check", update::handleUpdateCheck);
  r.add("POST", "/update/apply", update::handleUpdateApply);
  registerWebUI(r);
  r.add("POST", "/print", print::handlePrintRequest);
  r.add("POST", "/drawer", drawer::handleDrawerKick);
  return r;
}

void runApiServer(std::stop_token stop) {
  static const http::Router router = buildRouter();
  http::Pipeline pipeline;
  pipeline.router = &router;
  pipeline.accessLog = [](std::string_view line) { platform::writeStdout(line); };
  pipeline.faultReport = [](std::string_view report) { platform::writeStderr(report); };
  std::string host = platform::hostName();
  if (!host.empty()) pipeline.guard.hostNames = {host, host.substr(0, host.find('.'))};
  http::ServerOptions options;
  options.address = "::";
  options.port = apiPort;
  options.stop = stop;
  logf("INFO: API server listening on http://localhost:9020");
  auto st = http::runServer(options, pipeline);
  if (!st && options.address == "::") {
    // No IPv6 on this machine: every IPv4 interface.
    options.address = "0.0.0.0";
    st = http::runServer(options, pipeline);
  }
  if (st && stop.stop_requested()) return;
  logf("FATAL: Failed to run server: ", st ? std::string("server stopped") : st.error().text());
  ops::exitProcess(1);
}

}  // namespace quelta::app

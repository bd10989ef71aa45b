// The real outward operations, installed in this one place.
#include "app/seams.h"
#include "platform/http_client.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "spooler/spooler.h"

namespace quelta::seams {

namespace {

// Binds the agent's replaceable operations to the real platform and spooler. The adapters reduce a
// health request or a process run to the small results their callers need, and installReal stores
// them, with the spooler's own functions, in process-wide variables. It has to run before code
// that calls through those variables.
bool realServerReachable() {
  auto client = net::newHttpClient({std::chrono::milliseconds(500), 10});
  net::HttpRequest req;
  req.url = "http://127.0.0.1:9020/health";
  auto res = client->send(req, nullptr, nullptr);
  return res && res->status == 200;
}

Status realRunCommand(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::runProcess(program, args);
  if (!r) return fail(r.error());
  if (r->exitCode != 0) return fail(cat("exit status ", r->exitCode));
  return {};
}

ops::ScResult realScQuery() {
  auto r = platform::runProcess("sc", {"query", app::serviceName});
  // The true marks a failed launch; without it the exit code 0 would look like a query that
  // succeeded.
  if (!r) return ops::ScResult{"", 0, true};
  return ops::ScResult{r->output, r->exitCode, false};
}

}  // namespace

void installReal() {
  ops::serverReachable = realServerReachable;
  ops::runCommand = realRunCommand;
  ops::scQuery = realScQuery;
  ops::exitProcess = [](int status) { platform::exitNow(status); };
  ops::listPrinters = spooler::listNames;
  spooler::openSpooler = spooler::open;
  service::manager = platform::systemServiceManager();
  spooler::tracking = spooler::Tracking{spooler::status, spooler::jobProgress, spooler::withdrawJob,
                                        spooler::ownPendingJobs};
}

}  // namespace quelta::seams

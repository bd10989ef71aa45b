// The Windows service's state from `sc query`, waiting for the server, and self-hosting.
#include <regex>
#include <thread>

#include "app/app.h"
#include "core/log.h"
#include "ops/ops.h"

namespace quelta::app {

// Decides whether this process runs the API server itself or leaves port 9020 to another one.
// shouldSelfHost first probes for a server that already answers; on Windows it then classifies the
// output of `sc query` and waits for the service or starts it. This variable limits each of those
// waits, and the ops functions used must be installed beforehand.
std::chrono::milliseconds serviceComebackWait{10000};

namespace {
// The numeric state in the output of `sc query`.
const std::regex& scStateRe() {
  static const std::regex re(R"(STATE\s*:\s*(\d+))");
  return re;
}
}  // namespace

serviceState classifyServiceState(std::string_view output, int exitCode, bool execFailed) {
  // Windows reports 1060 for a service that does not exist. Tested first, since the next line
  // would turn any nonzero code into svcUnknown.
  if (exitCode == 1060) return svcNotInstalled;
  if (execFailed || exitCode != 0) return svcUnknown;
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(output.begin(), output.end(), m, scStateRe())) return svcUnknown;
  std::string digits = m[1].str();
  // A number too long to read is no running state.
  if (digits.size() > 9) return svcStopped;
  int state = std::stoi(digits);
  // Windows uses 2 for start pending and 4 for running; a starting service counts as running
  // because the caller waits for it anyway.
  return (state == 2 || state == 4) ? svcRunning : svcStopped;
}

serviceState queryServiceState() {
  auto r = ops::scQuery();
  return classifyServiceState(r.output, r.exitCode, r.execFailed);
}

void waitForServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ops::serverReachable()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool shouldSelfHost(std::string_view goos) {
  if (ops::serverReachable()) return false;
  if (goos != "windows") return true;
  switch (queryServiceState()) {
    case svcRunning:
      waitForServer(serviceComebackWait);
      return false;
    case svcStopped:
      (void)ops::runCommand("sc", {"start", serviceName});
      waitForServer(serviceComebackWait);
      // The result of the start command is ignored; only an answering server counts.
      if (ops::serverReachable()) return false;
      logf("WARN: installed service is stopped and would not start; self-hosting :9020 as a last resort");
      return true;
    case svcNotInstalled:
    case svcUnknown:
      break;
  }
  return true;
}

}  // namespace quelta::app

// The program's two forms, the service (daemon) and the desktop app, and the entry into them.
#include <thread>

#include "analytics/analytics.h"
#include "analytics/boot_report.h"
#include "app/app.h"
#include "config/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/ops.h"
#include "platform/platform.h"
#include "update/update.h"

namespace quelta::app {

namespace {

void watchForShutdown() {
  platform::waitForShutdownSignal();
  logf("INFO: Shutting down server...");
  analytics::closeAnalytics();
  ops::exitProcess(0);
}
}  // namespace

bool hasDaemonFlag(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--daemon") return true;
  return false;
}

void runDaemon() {
  platform::prepareShutdownSignals();
  update::setServiceDaemon(true);
  setupLogging();
  config::initConfigStore();
  analytics::initAnalytics();
  struct CloseOnReturn {
    ~CloseOnReturn() { analytics::closeAnalytics(); }
  } closeOnReturn;
  logStartup();
  // "boot" now, and one "recheck" a minute later when a configured printer is missing.
  analytics::reportAgentBoot();
  if (auto dir = exeDir()) update::cleanupOldBinaries(*dir);
  std::thread([] { update::runUpdater(); }).detach();
  std::thread(watchForShutdown).detach();
  logf("INFO: Starting API server on port 9020...");
  runApiServer();
}

void runApp() {
  bool startedServer = shouldSelfHost(platform::buildPlatform);
  if (startedServer) {
    platform::prepareShutdownSignals();
    setupLogging();
    config::initConfigStore();
    logStartup();
    std::thread(runApiServer).detach();
    waitForServer(std::chrono::seconds(3));
  }
  bool shown = runConfigWindow();
  if (!startedServer || shown) return;
  logf("INFO: config window fell back to the default browser; keeping the in-process server alive on :9020");
  platform::waitForShutdownSignal();
  logf("INFO: Shutting down server...");
}

int runMain(int argc, char** argv) {
  installRealOps();
  std::vector<std::string> args(argv, argv + argc);
  if (hasDaemonFlag(args)) {
    runDaemon();
  } else {
    runApp();
  }
  return 0;
}

}  // namespace quelta::app

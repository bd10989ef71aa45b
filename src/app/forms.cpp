// The program's two forms, the service (daemon) and the desktop app, and the entry into them.
#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "analytics/analytics.h"
#include "analytics/boot_report.h"
#include "analytics/posthog.h"
#include "app/app.h"
#include "app/seams.h"
#include "base/text.h"
#include "config/config.h"
#include "core/buildinfo.h"
#include "core/files.h"
#include "core/log.h"
#include "ops/ops.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "platform/window.h"
#include "service/service.h"
#include "spooler/spooler.h"
#include "update/update.h"

namespace quelta::app {

namespace {

// The service form's end on a shutdown signal (or a self-exit restart, which sends itself
// one): no new requests, those in flight finish (the server's drain, within drainLimit()),
// analytics closes, `ending` hears the status (the service manager is told), and the
// process ends with it: 0, or the restart code of a restart by the manager's recovery. A
// handler that outlives the drain does not hold the end up for long.
void endOnShutdown(std::stop_source server, std::shared_future<void> served, std::function<void(int)> ending) {
  platform::waitForShutdownSignal();
  logf("INFO: Shutting down server...");
  analytics::stopOneShotTimers();  // no boot recheck while the client closes
  const auto limit = drainLimit();
  server.request_stop();
  (void)served.wait_for(limit + std::chrono::seconds(2));
  analytics::closeAnalytics();
  const int status = update::endStatus.load();
  if (ending) ending(status);
  ops::exitProcess(status);
}

}  // namespace

void withdrawPendingJobs(std::chrono::system_clock::time_point now) {
  const config::Config cfg = config::printerStore ? config::printerStore->Get() : config::DefaultConfig();
  const spooler::Tracking track = spooler::tracking;
  if (config::printConfirmSeconds(cfg) <= 0 || !track.pending || !track.withdraw) return;
  auto pending = track.pending();
  if (!pending) {
    logf("WARN: STARTUP: cannot list the agent's pending jobs: ", pending.error().text());
    return;
  }
  for (const auto& job : *pending) {
    auto withdrawn = track.withdraw(job.printer, job.id);
    if (!withdrawn) {
      logf("WARN: STARTUP: withdrawing pending job ", job.id, " on ", logText(job.printer), " failed: ",
           logText(withdrawn.error().text()));
      continue;
    }
    if (*withdrawn == spooler::Withdrawal::taken) continue;
    const auto age = std::max(std::chrono::floor<std::chrono::seconds>(now - job.submitted), std::chrono::seconds(0));
    logf("STARTUP: withdrew pending job ", job.id, " on ", logText(job.printer), " from ",
         analytics::posthog::isoTimestamp(job.submitted), " (", formatDuration(age), " old)",
         *withdrawn == spooler::Withdrawal::tooLate ? "; the printer was receiving it, so it may still print" : "");
  }
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  bool daemon = false, service = false, install = false, uninstall = false, help = false, version = false;
  bool account = false;
  auto wrong = [&out](const std::string& a) {
    out.ask = CommandLine::Ask::usageError;
    out.wrong = a;
    out.account.clear();
    return out;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--daemon") {
      daemon = true;
    } else if (a == service::serviceArgument) {
      service = true;
    } else if (a == "--install-service") {
      install = true;
    } else if (a == "--uninstall-service") {
      uninstall = true;
    } else if (a == "--account") {
      if (account || i + 1 >= args.size() || args[i + 1].empty()) return wrong(a);
      account = true;
      out.account = args[++i];
    } else if (a == "--help" || a == "-h" || a == "/?") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else {
      return wrong(a);
    }
  }
  if (account && !install) return wrong("--account");
  // One form at a time: the service form, installing or removing it.
  if (int(daemon || service) + int(install) + int(uninstall) > 1) {
    return wrong(install ? "--install-service" : "--uninstall-service");
  }
  using Ask = CommandLine::Ask;
  out.ask = help        ? Ask::help
            : version   ? Ask::version
            : install   ? Ask::installService
            : uninstall ? Ask::uninstallService
            : service   ? Ask::service
            : daemon    ? Ask::daemon
                        : Ask::app;
  return out;
}

std::string usageText() {
  return "Usage: quelta-printer [--daemon | --install-service [--account NAME] | --uninstall-service |\n"
         "                       --help | --version]\n"
         "\n"
         "Quelta Printer prints the point-of-sale web application's receipts, kitchen tickets and\n"
         "labels, and opens its cash drawer, through an HTTP API on port 9020.\n"
         "\n"
         "  (no option)          the desktop form: the configuration page, with the agent inside\n"
         "                       it when no service runs it\n"
         "  --daemon             the service form: the agent alone, as a service manager starts it\n"
         "  --install-service    install and start the QueltaPrinter service (Windows, as\n"
         "                       administrator), as LocalSystem or, with --account NAME, as that\n"
         "                       account (its password is read from standard input)\n"
         "  --uninstall-service  stop and remove the QueltaPrinter service\n"
         "  --help               this text\n"
         "  --version            the program's version\n";
}

namespace {

// Reads one line from standard input, without its line end.
std::string readLine() {
  std::string line;
  for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The service form as the service manager's own service: its stop control ends it in
// order, and the orderly end reports the service stopped with the status it ends with.
int runAsService() {
  auto ran = service::runUnderManager({[](const service::Hooks& hooks) { runDaemon(hooks); },
                                       [] { platform::requestShutdown(); }});
  if (ran) return 0;
  if (ran.error().is(platform::errNotStartedAsService)) {
    std::fprintf(stderr,
                 "quelta-printer: %s is for the service manager, which starts the %s service with it; "
                 "to run the service form yourself use --daemon\n",
                 service::serviceArgument, service::name);
    return 2;
  }
  std::fprintf(stderr, "quelta-printer: %s\n", ran.error().text().c_str());
  return 1;
}

int installService(const std::string& account) {
  auto program = platform::executablePath();
  if (!program) {
    std::fprintf(stderr, "quelta-printer: the program's own path is unknown\n");
    return 1;
  }
  const std::string password = account.empty() ? std::string() : readLine();
  std::vector<std::string> notes;
  auto done = service::install(*program, account, password, notes);
  for (const auto& note : notes) std::fprintf(stderr, "quelta-printer: note: %s\n", note.c_str());
  if (!done) {
    std::fprintf(stderr, "quelta-printer: installing the %s service: %s\n", service::name, done.error().text().c_str());
    return 1;
  }
  std::printf("The %s service is installed and running: %s\n", service::name,
              service::serviceCommandLine(*program).c_str());
  return 0;
}

int uninstallService() {
  auto done = service::uninstall();
  if (!done) {
    std::fprintf(stderr, "quelta-printer: removing the %s service: %s\n", service::name, done.error().text().c_str());
    return 1;
  }
  std::printf("The %s service is stopped and removed.\n", service::name);
  return 0;
}

}  // namespace

void runDaemon(const service::Hooks& hooks) {
  platform::prepareShutdownSignals();
  update::setServiceDaemon(true);
  setupLogging();
  config::initConfigStore();
  analytics::initAnalytics();
  struct CloseOnReturn {
    ~CloseOnReturn() { analytics::closeAnalytics(); }
  } closeOnReturn;
  logStartup();
  withdrawPendingJobs(std::chrono::system_clock::now());
  // "boot" now, and one "recheck" a minute later when a configured printer is missing.
  analytics::reportAgentBoot();
  if (auto dir = exeDir()) update::cleanupOldBinaries(*dir);
  std::jthread updater([](std::stop_token stop) {
    update::runUpdater(stop, update::otaBootDelay, update::otaInterval);
  });
  // The server runs here until a shutdown signal stops it; the watcher then ends the
  // process, whether or not the server has returned by its time.
  std::stop_source server;
  std::promise<void> served;
  std::thread watcher(endOnShutdown, server, served.get_future().share(), hooks.stopped);
  logf("INFO: Starting API server on port 9020...");
  if (hooks.started) hooks.started();
  runApiServer(server.get_token());
  served.set_value();
  watcher.join();  // it ends the process
}

void runApp() {
  // The in-process server, stopped and joined on the way out.
  std::jthread server;
  bool startedServer = shouldSelfHost(platform::buildPlatform);
  // Set once a shutdown signal came; the watcher that sets it also closes the window.
  auto signalled = std::make_shared<std::promise<void>>();
  std::shared_future<void> shutdown = signalled->get_future().share();
  if (startedServer) {
    platform::prepareShutdownSignals();
    setupLogging();
    config::initConfigStore();
    logStartup();
    withdrawPendingJobs(std::chrono::system_clock::now());
    server = std::jthread([](std::stop_token stop) { runApiServer(stop); });
    waitForServer(std::chrono::seconds(3));
    // Left to the process's end, like the service form's watcher: it may still be waiting
    // when the user closes the window.
    std::thread([signalled] {
      platform::waitForShutdownSignal();
      signalled->set_value();
      platform::closeWebWindow();
    }).detach();
  }
  bool shown = runConfigWindow();
  if (!startedServer) return;
  if (!shown) {
    logf("INFO: config window fell back to the default browser; keeping the in-process server alive on :9020");
    shutdown.wait();
  } else if (shutdown.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;  // the user closed the window
  }
  logf("INFO: Shutting down server...");
}

int runMain(int argc, char** argv) {
  crypto::initialize();  // before any other thread starts
  platform::prepareConsoleOutput();  // durations print as "µs" in a Windows console
  seams::installReal();
  const CommandLine line = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  switch (line.ask) {
    case CommandLine::Ask::usageError:
      std::fprintf(stderr, "quelta-printer: unknown option %s\n\n%s", quote(line.wrong).c_str(),
                   usageText().c_str());
      return 2;
    case CommandLine::Ask::help:
      std::fputs(usageText().c_str(), stdout);
      return 0;
    case CommandLine::Ask::version:
      std::printf("Quelta Printer %s\n", build::version);
      return 0;
    case CommandLine::Ask::daemon:
      runDaemon();
      return 0;
    case CommandLine::Ask::service:
      return runAsService();
    case CommandLine::Ask::installService:
      return installService(line.account);
    case CommandLine::Ask::uninstallService:
      return uninstallService();
    case CommandLine::Ask::app:
      runApp();
      return 0;
  }
  return 0;
}

}  // namespace quelta::app

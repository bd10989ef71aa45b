// Restart through the service manager: the plan for this platform and form, the delayed
// execution and the endpoint.
#include "base/text.h"
#include "core/buildinfo.h"
#include "core/log.h"
#include "core/tasks.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "service/service.h"
#include "update/update.h"

namespace quelta::update {

namespace {
// The name NSSM knows the service by.
constexpr const char* serviceName = "QueltaPrinter";

// The restarts scheduled and not yet waited for.
DelayedTasks& scheduledRestarts() {
  // Built on first use and shared by doRestart and waitForScheduledRestarts, so the wait sees each
  // restart that was started here.
  static DelayedTasks tasks;
  return tasks;
}
}  // namespace

// Depends only on its arguments, so each platform's plan can be worked out on any machine. For
// example, "windows" in the service form with ownService false gives restartSelfExit and no
// command.
RestartPlan restartPlan(std::string_view goos, bool serviceDaemonForm, const std::string& exeDir, bool ownService) {
  if (goos == "darwin") {
    return {restartExec, "launchctl", {"kickstart", "-k", cat("system/", build::launchdLabel)}};
  }
  if (goos == "windows") {
    if (serviceDaemonForm) return {ownService ? restartByRecovery : restartSelfExit, {}, {}};
    auto nssm = platform::pathFromUtf8(exeDir) / platform::pathFromUtf8("nssm.exe");
    return {restartExec, platform::pathToUtf8(nssm), {"restart", serviceName}};
  }
  return {};
}

RestartPlan currentRestartPlan(const std::string& exeDir) {
  auto& env = environment();
  // Asks the service manager only where the answer can change the plan. The last test also guards
  // the call below, since calling an empty std::function throws.
  const bool asks = env.platformName == "windows" && serviceDaemon() && env.ownService;
  return restartPlan(env.platformName, serviceDaemon(), exeDir, asks && env.ownService());
}

void execRestartCommand(const std::string& name, const std::vector<std::string>& args) {
  auto st = ops::runCommand(name, args);
  if (st) return;
  const std::string& err = st.error().text();
  logf("RESTART_ERROR: ", name, " ", formatList(args), ": ", err);
  std::string command = name;
  for (const auto& a : args) command += " " + a;
  environment().capture("POS_RESTART_ERROR",
                        sortedObject({{"command", trimSpace(command)}, {"error", err}}));
  // The process lives on after a failed command, so the flag must drop; otherwise update checks
  // would keep answering that a restart is pending and polls would be skipped. On success it stays
  // set.
  restartPending = false;
}

void doRestart(RestartKind kind, std::string name, std::vector<std::string> args,
               std::chrono::milliseconds delay) {
  if (kind == restartUnsupported) return;
  // The task owns copies of name and args, because the caller's plan is gone by the time the delay
  // ends.
  scheduledRestarts().start(delay, [kind, name = std::move(name), args = std::move(args)] {
    switch (kind) {
      case restartSelfExit:
        logf("RESTART: self-exit; service manager will relaunch");
        environment().endProcess();
        break;
      case restartByRecovery:
        logf("RESTART: ending with exit code ", service::restartExitCode,
             "; the service manager's recovery starts the agent again");
        // Set before endProcess, which starts the orderly shutdown; set later, the process could
        // end with 0 and look like a normal stop.
        endStatus = service::restartExitCode;
        environment().endProcess();
        break;
      case restartExec:
        execRestartCommand(name, args);
        break;
      case restartUnsupported:
        break;
    }
  });
}

void waitForScheduledRestarts() { scheduledRestarts().waitAll(); }

void handleRestart(const http::Request&, http::Response& res) {
  auto& env = environment();
  auto exe = env.executablePath();
  if (!exe) {
    res.fail(500, "Cannot locate executable");
    return;
  }
  RestartPlan plan = currentRestartPlan(platform::pathToUtf8(exe->parent_path()));
  // Decided before the answer, so a platform without a plan gets 501. Once 200 is sent, a failing
  // command shows only in the log and the event.
  if (plan.kind == restartUnsupported) {
    res.fail(501, "No service manager available to restart this process");
    return;
  }
  res.json(200, sortedObject({{"success", true}}));
  doRestart(plan.kind, plan.name, plan.args, restartDelay);
}

}  // namespace quelta::update

// When the agent updates itself: the version rule, one poll and the poller of the service form.
#include <condition_variable>

#include "core/log.h"
#include "update/update.h"

namespace quelta::update {

void reportOtaError(const std::string& stage, const Error& e) {
  environment().capture("POS_OTA_ERROR", sortedObject({{"error", e.text()}, {"stage", stage}}));
}

bool needsUpdate(const Manifest& m, std::string_view currentVersion) {
  return !m.Version.empty() && !currentVersion.empty() && currentVersion != "dev" &&
         m.Version != currentVersion;
}

void checkForUpdate() {
  auto& env = environment();
  if (restartPending) {
    logf("OTA_CHECK: restart pending; skipping poll");
    return;
  }
  if (env.autoUpdateEnabled && !env.autoUpdateEnabled()) return;
  auto m = latestManifest();
  if (!m) {
    logf("OTA_ERROR: fetch manifest: ", m.error().text());
    reportOtaError("check", m.error());
    return;
  }
  logf("OTA_CHECK: current=", env.currentVersion, " latest=", m->Version);
  if (!needsUpdate(*m, env.currentVersion)) return;
  auto applied = applyUpdate(*m);
  if (!applied) {
    logf("OTA_ERROR: ", applied.error().text());
    reportOtaError("auto_apply", applied.error());
  }
}

void runUpdater(std::stop_token stop, std::chrono::milliseconds bootDelay,
                std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any wake;
  // Sleeps until the time; false when a stop was requested first.
  auto sleepUntil = [&](Clock::time_point t) {
    std::unique_lock lock(mu);
    return !wake.wait_until(lock, stop, t, [] { return false; }) && !stop.stop_requested();
  };
  if (!sleepUntil(Clock::now() + bootDelay)) return;
  checkForUpdate();
  auto next = Clock::now() + interval;
  for (;;) {
    if (!sleepUntil(next)) return;
    checkForUpdate();
    // Checks never overlap; one that overran its period is followed by the next at once.
    next += interval;
    if (auto now = Clock::now(); next < now) next = now;
  }
}

void runUpdater() { runUpdater(std::stop_token{}, otaBootDelay, otaInterval); }

}  // namespace quelta::update

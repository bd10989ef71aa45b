// When the agent updates itself: the poller of the service form and the two endpoints.
#include <condition_variable>

#include "core/log.h"
#include "update/update.h"

namespace quelta::update {

namespace {

void reportOtaError(const std::string& stage, const Error& e) {
  environment().capture("POS_OTA_ERROR", sortedObject({{"error", e.text()}, {"stage", stage}}));
}

}  // namespace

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

void handleUpdateCheck(const http::Request&, http::Response& res) {
  auto& env = environment();
  if (restartPending) {
    res.json(200, sortedObject({{"available", false},
                                {"current", env.currentVersion},
                                {"restart_pending", true},
                                {"success", true}}));
    return;
  }
  auto m = latestManifest();
  if (!m) {
    res.json(200, sortedObject({{"error", m.error().text()}, {"success", false}}));
    return;
  }
  res.json(200, sortedObject({{"available", needsUpdate(*m, env.currentVersion)},
                              {"current", env.currentVersion},
                              {"latest", m->Version},
                              {"restart_pending", restartPending.load()},
                              {"success", true}}));
}

void handleUpdateApply(const http::Request&, http::Response& res) {
  auto& env = environment();
  if (restartPending) {
    res.json(200, sortedObject({{"restart_pending", true}, {"success", true}, {"updated", false}}));
    return;
  }
  auto m = latestManifest();
  if (!m) {
    res.json(200, sortedObject({{"error", m.error().text()}, {"success", false}}));
    return;
  }
  if (!needsUpdate(*m, env.currentVersion)) {
    res.json(200, sortedObject({{"current", env.currentVersion},
                                {"latest", m->Version},
                                {"success", true},
                                {"updated", false}}));
    return;
  }
  auto applied = applyUpdate(*m);
  if (!applied) {
    logf("OTA_ERROR: manual apply: ", applied.error().text());
    reportOtaError("manual_apply", applied.error());
    res.json(500, sortedObject({{"error", applied.error().text()}, {"success", false}}));
    return;
  }
  res.json(200, sortedObject({{"latest", m->Version},
                              {"restarted", *applied},
                              {"success", true},
                              {"updated", true}}));
}

}  // namespace quelta::update

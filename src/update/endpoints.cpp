// GET /update/check and POST /update/apply: the release folder's version against the
// running one, and an update installed on request.
#include "core/log.h"
#include "update/update.h"

namespace quelta::update {

// Answers from restartPending first, so once an update is swapped in no request goes to the
// release folder and the client is told to wait for the restart.
void handleUpdateCheck(const http::Request&, http::Response& res) {
  auto& env = environment();
  if (restartPending) {
    res.json(200, sortedObject({{"available", false},
                                {"current", env.currentVersion},
                                {"restart_pending", true},
                                {"success", true}}));
    return;
  }
  // A manifest that cannot be fetched or decoded is answered with status 200 and the error text,
  // so a client must read the body to tell failure from success.
  auto m = latestManifest();
  if (!m) {
    res.fail(200, m.error().text());
    return;
  }
  // needsUpdate tests for difference, not order: running "1.5" with "1.4" in the folder gives
  // available true.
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
    res.fail(200, m.error().text());
    return;
  }
  if (!needsUpdate(*m, env.currentVersion)) {
    res.json(200, sortedObject({{"current", env.currentVersion},
                                {"latest", m->Version},
                                {"success", true},
                                {"updated", false}}));
    return;
  }
  // Runs the whole download, check and swap inside the request, so the answer waits for them.
  auto applied = applyUpdate(*m);
  if (!applied) {
    logf("OTA_ERROR: manual apply: ", applied.error().text());
    reportOtaError("manual_apply", applied.error());
    res.fail(500, applied.error().text());
    return;
  }
  // Here *applied says whether a restart was scheduled; the new program is in place either way.
  res.json(200, sortedObject({{"latest", m->Version},
                              {"restarted", *applied},
                              {"success", true},
                              {"updated", true}}));
}

}  // namespace quelta::update

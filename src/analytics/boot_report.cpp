// The agent's boot report: what it says, and the one-shot timer that sends it.
#include "analytics/boot_report.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics.h"
#include "config/config.h"
#include "core/tasks.h"
#include "ops/ops.h"
#include "spooler/transport.h"

namespace quelta::analytics {

// Compares the configured printer slots with the installed printers and sends the result as an
// event. Start-up captures a "boot" report at once and, when a slot's printer is missing, hands a
// second capture to the timer; that one's result is dropped, so the chain ends there. When the
// printers cannot be listed, the installed set is empty: every configured slot with a queued
// printer then counts as missing, and list_error tells why. Without a configuration store the
// default configuration is used.
AgentBootReport buildAgentBootReport(std::string_view phase) {
  std::vector<std::string> printers;
  std::optional<std::string> listError;
  if (ops::listPrinters) {
    if (auto listed = ops::listPrinters()) {
      printers = std::move(*listed);
    } else {
      listError = listed.error().text();
    }
  } else {
    listError = "printer enumeration is not available";
  }
  const std::set<std::string> installed(printers.begin(), printers.end());

  auto store = config::printerStore;
  const config::Config cfg = store ? store->Get() : config::DefaultConfig();
  std::vector<std::string> configured, missing;
  for (std::string_view key : config::slotKeys) {
    auto slot = cfg.Printers.find(std::string(key));
    // A slot without a printer name is neither configured nor missing.
    if (slot == cfg.Printers.end() || slot->second.PrinterName.empty()) continue;
    configured.emplace_back(key);
    // A network printer reached directly, and the preview printer, have no queue to be found in.
    const std::string& name = slot->second.PrinterName;
    // The name must match an installed one exactly.
    if (!installed.contains(name) && spooler::schemeOf(name).queued)
      missing.emplace_back(key);
  }

  std::map<std::string, Json> props;
  props["phase"] = std::string(phase);
  props["printer_count"] = static_cast<std::int64_t>(printers.size());
  props["printers"] = Json(printers);
  props["slots_configured"] = Json(configured);
  props["slots_missing"] = Json(missing);
  // Also true when no slot is configured, since nothing can be missing then.
  props["all_ready"] = missing.empty();
  if (listError) props["list_error"] = *listError;
  return {sortedObject(std::move(props)), !missing.empty()};
}

bool captureAgentBoot(std::string_view phase) {
  AgentBootReport report = buildAgentBootReport(phase);
  // Only the properties are moved out, so needsRecheck can still be read below.
  capture("POS_AGENT_BOOT", std::move(report.properties));
  return report.needsRecheck;
}

namespace {
// Built on first use and shared by starting and stopping, so stopAll reaches every timer started
// here.
DelayedTasks& oneShotTimers() {
  static DelayedTasks timers;
  return timers;
}
}  // namespace

void startOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
  oneShotTimers().start(delay, std::move(fire));
}

void stopOneShotTimers() { oneShotTimers().stopAll(); }

void reportAgentBoot(const OneShotTimer& timer) {
  if (!captureAgentBoot("boot")) return;
  timer(agentBootRecheckDelay, [] { (void)captureAgentBoot("recheck"); });
}

}  // namespace quelta::analytics

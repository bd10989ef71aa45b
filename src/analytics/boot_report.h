// The boot report: whether every configured printer slot names an installed printer,
// sent as "POS_AGENT_BOOT" when the service form starts and once more a minute later
// when a printer was missing.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/json.h"

namespace quelta::analytics {

inline constexpr std::chrono::seconds agentBootRecheckDelay{60};

// The report's properties for the phase, and whether a configured slot is missing.
struct AgentBootReport {
  Json properties;
  bool needsRecheck = false;
};
// Lists the printers (ops::listPrinters) and reads the slots of the configuration store.
AgentBootReport buildAgentBootReport(std::string_view phase);

// Builds and captures the report; true when a configured slot's printer is not installed.
bool captureAgentBoot(std::string_view phase);

// Runs `fire` once after `delay` on a task of its own.
using OneShotTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;
void startOneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire);
// Calls off the timers of startOneShotTimer still waiting and waits for a firing one.
void stopOneShotTimers();

// The start-up report: "boot" now and, when it found a printer missing, one "recheck"
// after agentBootRecheckDelay through `timer`; the recheck schedules nothing further.
void reportAgentBoot(const OneShotTimer& timer = startOneShotTimer);

}  // namespace quelta::analytics

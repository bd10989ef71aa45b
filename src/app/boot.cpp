/*
 * Passes the boot phase straight to analytics and returns its bool unchanged.
 */
#include "analytics/boot_report.h"
#include "app/app.h"

namespace quelta::app {

bool captureAgentBoot(std::string_view phase) { return analytics::captureAgentBoot(phase); }

}  // namespace quelta::app

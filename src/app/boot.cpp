#include "app/app.h"

namespace quelta::app {

// The boot report is sent once the analytics client exists; until then nothing is
// missing as far as start-up is concerned.
bool captureAgentBoot(std::string_view) { return false; }

}  // namespace quelta::app

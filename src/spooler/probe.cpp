// Placeholder until the probe is built: every address answers.
#include "spooler/probe.h"

namespace quelta::spooler {

std::optional<DeviceAddress> networkAddress(std::string_view) { return std::nullopt; }

std::optional<std::string> probe(const DeviceAddress&, std::chrono::milliseconds) { return std::nullopt; }

}  // namespace quelta::spooler

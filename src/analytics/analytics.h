// Usage events. capture() is the one way to report an event: it adds the common
// properties, never blocks on the network and never fails to its caller.
#pragma once

#include <string>

#include "core/json.h"

namespace quelta::analytics {

// `properties` is a JSON object; whole numbers as integers, flags as booleans.
void capture(const std::string& event, Json properties = Json::object());

// Starts the client when a project key is built in (service form only).
void initAnalytics();
// Delivers what is queued within a bounded time and stops the client; harmless when
// no client exists.
void closeAnalytics();

}  // namespace quelta::analytics

#include "analytics/analytics.h"

namespace quelta::analytics {

// Events are dropped until the analytics client is started.
void capture(const std::string&, Json) {}
void initAnalytics() {}
void closeAnalytics() {}

}  // namespace quelta::analytics

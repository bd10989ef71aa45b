// The cross-site guard. The API is open to every origin for the web application's fetch
// calls, but a website the cashier happens to open must not be able to open the drawer
// with a plain form post or rewrite the configuration:
// - a POST sent as a navigation, beacon or opaque (no-cors) request is refused;
// - the administrative routes also refuse a cross-site Origin and a Host that is not
//   this computer (DNS rebinding).
#pragma once

#include <optional>
#include <string>

#include "http/http.h"

namespace quelta::http {

struct Refusal {
  int status;
  std::string error;
};

std::optional<Refusal> crossSiteRefusal(const GuardOptions& options, const Request& req);

}  // namespace quelta::http

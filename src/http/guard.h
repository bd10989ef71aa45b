// The access guard: who may call which route.
// - A POST sent as a navigation, beacon or opaque (no-cors) request is refused (403): a
//   website the cashier happens to open cannot open the drawer with a plain form post.
// - With trusted origins configured, a request whose Origin is neither on the list nor
//   the agent's own page is refused (403) on every route but GET /health and
//   GET /version (the CORS preflight is answered before the guard). Requests without an
//   Origin (programs, not pages) are not concerned. With no list every origin may call.
// - The administrative routes serve loopback peers only unless remote administration is
//   on (403), and refuse a Host that is not this computer (421, DNS rebinding).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quelta::http {

struct Refusal {
  int status;
  std::string error;
};

std::optional<Refusal> crossSiteRefusal(const GuardOptions& options, const Request& req);

// POST /config, POST /restart, POST /update/apply, POST /printers/test (it connects to any
// address it is given), GET /logs and GET /config/origins.
bool isAdministrativeRoute(std::string_view method, std::string_view path);

// An http or https origin in its normal form "scheme://host[:port]": scheme and host in
// lower case, the scheme's default port left out, a trailing "/" dropped. With
// `pattern`, the host may start with "*." (any subdomain). Nothing when the text is not
// such an origin (a path, user information, another scheme, "null").
//   "HTTPS://POS.Example.com:443/" -> "https://pos.example.com"
//   "http://[::1]:80"              -> "http://[::1]"
std::optional<std::string> normalOrigin(std::string_view origin, bool pattern = false);

// True when the origin matches an entry of the list: the same normal form, or a pattern
// "https://*.example.com" for a host ending in ".example.com" (not example.com itself)
// with the same scheme and port. Entries that are not origins match nothing.
bool originListed(const std::vector<std::string>& list, std::string_view origin);

// The last distinct origins that called the agent (normal form), most recent first, with
// the time of their last call and how many calls each made; safe to use from any thread.
class OriginLog {
 public:
  static constexpr size_t capacity = 20;
  struct Entry {
    std::string origin;
    std::chrono::system_clock::time_point last;
    uint64_t calls = 0;
  };
  // Notes a call from this Origin header value; values that are not origins are skipped.
  void record(std::string_view origin, std::chrono::system_clock::time_point when);
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // most recent first
};

}  // namespace quelta::http

// The access guard: who may call which route. Each route's line in the route table
// names its access (http.h, Access), and every request is held to it:
// - A POST sent as a navigation, beacon or opaque (no-cors) request is refused (403): a
//   website the cashier happens to open cannot open the drawer with a plain form post.
// - open routes take every other request.
// - pos routes: while no origin is trusted, every page may call; once some are, a request
//   whose Origin is neither trusted nor the agent's own page is refused (403). Requests
//   without an Origin (programs, not pages) are not concerned. Any peer may call.
// - private and admin routes: only requests without an Origin, from the agent's own page
//   or from a trusted origin, never another site's page, even while none is trusted (403);
//   from peers on this computer only unless remote administration is on (403).
// - adminPos routes: origins as pos, peers as admin.
// - Every route but the open ones refuses a Host that does not name this computer (421):
//   a site rebound to this address (DNS rebinding) reads and changes nothing.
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

// The refusal of a request to a route of this access, if it is refused.
std::optional<Refusal> crossSiteRefusal(const GuardOptions& options, const Request& req, Access access);

// The Access-Control-Allow-Origin its answer carries: "*" for open, pos and adminPos
// routes; for private and admin ones the request's Origin when it is trusted, else none
// (empty), so that no other site's page reads the answer.
std::string allowedOrigin(const GuardOptions& options, const Request& req, Access access);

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

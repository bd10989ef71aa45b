// The access guard: which requests it refuses, and with what answer; origins in their
// normal form, and the log of the origins that called.
#include "http/guard.h"

#include "base/address.h"
#include "base/text.h"

namespace quelta::http {

namespace {

// The "host[:port]" of a Host header or an origin, read by the address kit: the host in
// lower case (an IPv6 literal without its brackets). With `pattern`, the host may start
// with "*." (any subdomain of a name).
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
  bool literal = false;
  bool ipv6 = false;
};

std::optional<Authority> readAuthority(std::string_view text, bool pattern = false) {
  const bool wildcard = pattern && text.starts_with("*.");
  if (wildcard) text.remove_prefix(2);
  auto hp = splitHostPort(text);
  if (!hp || (wildcard && hp->literal)) return std::nullopt;
  Authority a{toLowerAscii(hp->host), hp->port, hp->literal.has_value(),
              hp->literal && hp->literal->family == IpAddress::Family::v6};
  if (wildcard) a.host = "*." + a.host;
  return a;
}

// The host of a trusted origin or pattern ("pos.example.com", "*.shop.vn"), lower case.
std::string originHost(const std::string& normal) {
  std::string_view rest = std::string_view(normal).substr(normal.find("://") + 3);
  if (rest.starts_with("[")) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Whether the Host header names this computer: "localhost", an IP literal, one of the
// computer's names, or the host of a trusted origin (a name the shop points at the till).
// A page of another site rebound to this address (DNS rebinding) names its own host.
bool hostIsThisComputer(const GuardOptions& options, const AccessPolicy& policy, const std::string& hostHeader) {
  auto hp = readAuthority(hostHeader);
  if (!hp) return false;
  if (hp->host == "localhost" || hp->literal) return true;
  for (const auto& name : options.hostNames)
    if (!name.empty() && equalsFoldAscii(name, hp->host)) return true;
  for (const auto& entry : policy.allowedOrigins) {
    auto e = normalOrigin(entry, true);
    if (!e) continue;
    const std::string host = originHost(*e);
    if (host == hp->host) return true;
    if (host.starts_with("*.") && hp->host.ends_with(host.substr(1)) && hp->host.size() > host.size() - 1)
      return true;
  }
  return false;
}

// The agent's own page: an origin of the same host and port as the Host header, which
// names this computer (a page of another site rebound to this address does not count).
bool ownPage(const GuardOptions& options, const AccessPolicy& policy, std::string_view origin,
             const std::string& hostHeader) {
  if (!hostIsThisComputer(options, policy, hostHeader)) return false;
  auto self = normalOrigin("http://" + hostHeader);
  auto o = normalOrigin(origin);
  return self && o && *self == *o;
}

// Whether the request's Origin may call a route that takes only trusted callers: no
// Origin (a program, not a page), the agent's own page, or a trusted origin.
bool trustedCaller(const GuardOptions& options, const AccessPolicy& policy, const Request& req) {
  if (!req.hasHeader("Origin")) return true;
  const std::string origin = req.header("Origin");
  return originListed(policy.allowedOrigins, origin) || ownPage(options, policy, origin, req.header("Host"));
}

}  // namespace

std::optional<std::string> normalOrigin(std::string_view origin, bool pattern) {
  std::string scheme;
  std::string_view rest;
  if (auto lower = toLowerAscii(origin.substr(0, 8)); lower.starts_with("http://")) {
    scheme = "http";
    rest = origin.substr(7);
  } else if (lower.starts_with("https://")) {
    scheme = "https";
    rest = origin.substr(8);
  } else {
    return std::nullopt;
  }
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;
  auto a = readAuthority(rest, pattern);
  if (!a) return std::nullopt;
  std::string out = scheme + "://" + (a->ipv6 ? "[" + a->host + "]" : a->host);
  if (a->port && *a->port != (scheme == "http" ? 80 : 443)) out += ":" + std::to_string(*a->port);
  return out;
}

bool originListed(const std::vector<std::string>& list, std::string_view origin) {
  auto o = normalOrigin(origin);
  if (!o) return false;
  for (const auto& entry : list) {
    auto e = normalOrigin(entry, true);
    if (!e) continue;
    if (*e == *o) return true;
    size_t star = e->find("://*.");
    if (star == std::string::npos) continue;
    std::string_view prefix = std::string_view(*e).substr(0, star + 3);  // "https://"
    std::string_view tail = std::string_view(*e).substr(star + 4);       // ".example.com[:port]"
    std::string_view v = *o;
    if (!v.starts_with(prefix) || !v.ends_with(tail) || v.size() <= prefix.size() + tail.size()) continue;
    std::string_view sub = v.substr(prefix.size(), v.size() - prefix.size() - tail.size());
    if (sub.find_first_of(":[]") == std::string_view::npos) return true;
  }
  return false;
}

void OriginLog::record(std::string_view origin, std::chrono::system_clock::time_point when) {
  auto o = normalOrigin(origin);
  if (!o) return;
  std::lock_guard lock(mu_);
  Entry e{*o, when, 1};
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->origin == *o) {
      e.calls = it->calls + 1;
      entries_.erase(it);
      break;
    }
  }
  entries_.insert(entries_.begin(), std::move(e));
  if (entries_.size() > capacity) entries_.resize(capacity);
}

std::vector<OriginLog::Entry> OriginLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::optional<Refusal> crossSiteRefusal(const GuardOptions& options, const Request& req, Access access) {
  if (!options.enabled) return std::nullopt;
  if (req.method == "POST") {
    std::string mode = toLowerAscii(trimSpace(req.header("Sec-Fetch-Mode")));
    if (mode == "navigate" || mode == "no-cors") return Refusal{403, "Forbidden"};
  }
  if (access == Access::open) return std::nullopt;
  const AccessPolicy policy = options.policy ? options.policy() : AccessPolicy{};
  const bool trusted = trustedCaller(options, policy, req);
  switch (access) {
    case Access::open:
      return std::nullopt;
    case Access::pos:
    case Access::adminPos:
      // Any page while no origin is trusted; once some are, only they and the own page.
      if (!policy.allowedOrigins.empty() && !trusted) return Refusal{403, "Forbidden"};
      break;
    case Access::private_:
    case Access::admin:
      // Never a page of a site the shop has not listed, even with no list.
      if (!trusted) return Refusal{403, "Forbidden"};
      break;
  }
  if (access != Access::pos && !policy.remoteAdmin && !isLoopbackAddress(req.peerIP))
    return Refusal{403, "Forbidden"};
  if (!hostIsThisComputer(options, policy, req.header("Host"))) return Refusal{421, "Forbidden"};
  return std::nullopt;
}

std::string allowedOrigin(const GuardOptions& options, const Request& req, Access access) {
  if (access == Access::open || access == Access::pos || access == Access::adminPos || !options.enabled) return "*";
  if (!req.hasHeader("Origin")) return "";
  const AccessPolicy policy = options.policy ? options.policy() : AccessPolicy{};
  const std::string origin = req.header("Origin");
  return originListed(policy.allowedOrigins, origin) ? origin : "";
}

}  // namespace quelta::http

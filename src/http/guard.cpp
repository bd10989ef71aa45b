// The access guard: which requests it refuses, and with what answer; origins in their
// normal form, and the log of the origins that called.
#include "http/guard.h"

#include "base/text.h"

namespace quelta::http {

namespace {

struct HostPort {
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // empty when not given
};

std::optional<HostPort> splitHostPort(std::string_view hp) {
  HostPort out;
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = toLowerAscii(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      out.port = std::string(rest.substr(1));
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos && hp.find(':') != colon) return std::nullopt;
    out.host = toLowerAscii(hp.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(hp.substr(colon + 1));
  }
  for (char c : out.port)
    if (c < '0' || c > '9') return std::nullopt;
  return out;
}

bool hostIsThisComputer(const GuardOptions& options, const std::string& hostHeader) {
  auto hp = splitHostPort(hostHeader);
  if (!hp || hp->host.empty()) return false;
  if (hp->host == "localhost" || isIPLiteral(hp->host)) return true;
  for (const auto& name : options.hostNames)
    if (!name.empty() && equalsFoldAscii(name, hp->host)) return true;
  return false;
}

// A DNS name or IPv4 address as an origin writes it (at most 253 characters).
bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return host.find("..") == std::string_view::npos;
}

// The agent's own page: an origin of the same host and port as the Host header, which
// names this computer (a page of another site rebound to this address does not count).
bool ownPage(const GuardOptions& options, std::string_view origin, const std::string& hostHeader) {
  if (!hostIsThisComputer(options, hostHeader)) return false;
  auto self = normalOrigin("http://" + hostHeader);
  auto o = normalOrigin(origin);
  return self && o && *self == *o;
}

bool originExempt(const Request& req) {
  return req.method == "GET" && (req.path == "/health" || req.path == "/version");
}

}  // namespace

bool isAdministrativeRoute(std::string_view method, std::string_view path) {
  if (method == "POST")
    return path == "/config" || path == "/restart" || path == "/update/apply" || path == "/printers/test";
  return method == "GET" && (path == "/logs" || path == "/config/origins");
}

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
  auto hp = splitHostPort(rest);
  if (!hp || hp->host.empty()) return std::nullopt;
  std::string host;
  if (rest.starts_with("[")) {
    if (hp->host.find(':') == std::string::npos || !isIPLiteral(hp->host)) return std::nullopt;
    host = "[" + hp->host + "]";
  } else {
    std::string_view name = hp->host;
    if (pattern && name.starts_with("*.")) name.remove_prefix(2);
    if (!validHostName(name)) return std::nullopt;
    host = hp->host;
  }
  std::string out = scheme + "://" + host;
  if (!hp->port.empty()) {
    if (hp->port.size() > 5) return std::nullopt;
    int port = std::stoi(hp->port);
    if (port < 1 || port > 65535) return std::nullopt;
    if (port != (scheme == "http" ? 80 : 443)) out += ":" + std::to_string(port);
  }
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

std::optional<Refusal> crossSiteRefusal(const GuardOptions& options, const Request& req) {
  if (!options.enabled) return std::nullopt;
  if (req.method == "POST") {
    std::string mode = toLowerAscii(trimSpace(req.header("Sec-Fetch-Mode")));
    if (mode == "navigate" || mode == "no-cors") return Refusal{403, "Forbidden"};
  }
  bool admin = isAdministrativeRoute(req.method, req.path);
  bool hasOrigin = req.hasHeader("Origin");
  if (!admin && (!hasOrigin || originExempt(req))) return std::nullopt;
  AccessPolicy policy = options.policy ? options.policy() : AccessPolicy{};
  if (hasOrigin && !originExempt(req) && !policy.allowedOrigins.empty()) {
    std::string origin = req.header("Origin");
    if (!originListed(policy.allowedOrigins, origin) && !ownPage(options, origin, req.header("Host")))
      return Refusal{403, "Forbidden"};
  }
  if (!admin) return std::nullopt;
  if (!policy.remoteAdmin && !isLoopbackAddress(req.peerIP)) return Refusal{403, "Forbidden"};
  if (!hostIsThisComputer(options, req.header("Host"))) return Refusal{421, "Forbidden"};
  return std::nullopt;
}

}  // namespace quelta::http

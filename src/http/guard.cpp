// The cross-site guard: which requests it refuses, and with what answer.
#include "http/guard.h"

#include "base/text.h"

namespace quelta::http {

namespace {

bool isAdministrative(const Request& req) {
  if (req.method == "POST")
    return req.path == "/config" || req.path == "/restart" || req.path == "/update/apply";
  return req.method == "GET" && req.path == "/logs";
}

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

bool sameSite(const std::string& origin, const std::string& hostHeader) {
  std::string_view o = origin;
  std::string defaultPort;
  if (o.starts_with("http://")) {
    o.remove_prefix(7);
    defaultPort = "80";
  } else if (o.starts_with("https://")) {
    o.remove_prefix(8);
    defaultPort = "443";
  } else {
    return false;  // "null" and other schemes are never this agent's own page
  }
  if (o.find('/') != std::string_view::npos) return false;
  auto a = splitHostPort(o);
  auto b = splitHostPort(hostHeader);
  if (!a || !b) return false;
  if (a->port.empty()) a->port = defaultPort;
  if (b->port.empty()) b->port = "80";
  return a->host == b->host && a->port == b->port;
}

bool hostIsThisComputer(const GuardOptions& options, const std::string& hostHeader) {
  auto hp = splitHostPort(hostHeader);
  if (!hp || hp->host.empty()) return false;
  if (hp->host == "localhost" || isIPLiteral(hp->host)) return true;
  for (const auto& name : options.hostNames)
    if (!name.empty() && equalsFoldAscii(name, hp->host)) return true;
  return false;
}

}  // namespace

std::optional<Refusal> crossSiteRefusal(const GuardOptions& options, const Request& req) {
  if (!options.enabled) return std::nullopt;
  if (req.method == "POST") {
    std::string mode = toLowerAscii(trimSpace(req.header("Sec-Fetch-Mode")));
    if (mode == "navigate" || mode == "no-cors") return Refusal{403, "Forbidden"};
  }
  if (!isAdministrative(req)) return std::nullopt;
  if (!hostIsThisComputer(options, req.header("Host"))) return Refusal{421, "Forbidden"};
  if (req.hasHeader("Origin") && !sameSite(req.header("Origin"), req.header("Host")))
    return Refusal{403, "Forbidden"};
  return std::nullopt;
}

}  // namespace quelta::http

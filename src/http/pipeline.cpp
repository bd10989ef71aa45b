// What happens to one request: the trailing-slash redirect, then the middleware chain
// (access log, fault recovery, CORS, the origin log, access guard) and the handler.
#include <chrono>
#include <exception>

#include "base/address.h"
#include "base/text.h"
#include "http/guard.h"
#include "http/http.h"
#include "platform/platform.h"

namespace quelta::http {

namespace {

// Decodes in a single pass and never rescans its output, so "%2541" becomes "%41", not "A".
// Malformed escapes are not an error: they stay as they were written.
std::string decodePercent(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  // The value of one hex digit, or -1 for any other character; the caller tests for -1 before it
  // does arithmetic with the result.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: in "%41" i is 0 and 2 < 3 holds, while a trailing "%4"
    // fails the test and is copied literally.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// An absent header and one sent empty give the same result here; callers for whom the difference
// matters, such as the guard with Origin, ask hasHeader() first.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsFoldAscii(k, name)) return v;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsFoldAscii(k, name)) return true;
  return false;
}

// Splits on "&" and "=" before decoding, so an encoded "%26" or "%3D" inside a value does not cut
// it short. With "a=1&&b", "a" gives "1", the empty part is skipped and "b" gives an empty string
// rather than nothing.
std::optional<std::string> Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = decodePercent(part.substr(0, eq), true);
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : decodePercent(part.substr(eq + 1), true);
  }
  return std::nullopt;
}

// In a path "+" is an ordinary character; it stands for a space only in the query.
std::string decodePath(std::string_view rawPath) { return decodePercent(rawPath, false); }

// Replaces the value of an existing header whatever its letter case, keeping the name as first
// spelled. A second call therefore overrides and never adds a second line of the same name.
void Response::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalsFoldAscii(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsFoldAscii(k, name)) return v;
  return {};
}

void Response::json(int s, const Json& b) {
  data(s, "application/json; charset=utf-8", encodeJson(b));
}

void Response::fail(int s, const std::string& message) {
  json(s, sortedObject({{"error", message}, {"success", false}}));
}

void Response::text(int s, std::string b) { data(s, "text/plain; charset=utf-8", std::move(b)); }

// Setting the status is what makes written() true. Headers set earlier stay, except Content-Type,
// so the CORS headers serve() sets first survive the handler's answer.
void Response::data(int s, std::string contentType, std::string b) {
  status = s;
  setHeader("Content-Type", std::move(contentType));
  body = std::move(b);
}

// Clears the body but leaves the headers alone, including a Content-Type set before.
void Response::empty(int s) {
  status = s;
  body.clear();
}

namespace {

// The first address of a forwarding header when every entry is a valid address.
std::optional<std::string> firstForwarded(const std::string& value) {
  if (value.empty()) return std::nullopt;
  std::vector<std::string> items;
  size_t p = 0;
  // "<=" rather than "<" lets the text after a final comma count as an entry too: for "a," the
  // second round starts at p == size and checks an empty item.
  while (p <= value.size()) {
    size_t c = value.find(',', p);
    if (c == std::string::npos) c = value.size();
    std::string item = trimSpace(std::string_view(value).substr(p, c - p));
    // One bad entry rejects the whole header, even when the first address is valid.
    if (!parseIP(item)) return std::nullopt;
    items.push_back(std::move(item));
    p = c + 1;
  }
  return items.front();
}

}  // namespace

bool isIPLiteral(std::string_view s) { return parseIP(s).has_value(); }

// Text that does not parse as an address is not loopback, so the guard treats such a peer as
// remote.
bool isLoopbackAddress(std::string_view ip) {
  auto address = parseIP(ip);
  return address && scopeOf(*address) == AddressScope::loopback;
}

std::string clientAddress(const Request& r, const std::string& peerIP) {
  if (!isLoopbackAddress(peerIP)) return peerIP;
  // X-Real-IP is also tried when X-Forwarded-For is present but has an invalid entry; if neither
  // yields an address, the peer's own is used.
  for (const char* h : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto ip = firstForwarded(r.header(h))) return *ip;
  }
  return peerIP;
}

std::string_view accessName(Access access) {
  switch (access) {
    case Access::open:
      return "open";
    case Access::pos:
      return "pos";
    case Access::private_:
      return "private";
    case Access::admin:
      return "admin";
    case Access::adminPos:
      return "admin-pos";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "";
}

// Duplicates are not detected: the route added first wins, so an exact path must be added before a
// `*` route that also covers it. Adding may move the stored routes, which invalidates handler
// pointers obtained from find().
void Router::add(std::string method, std::string path, Access access, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), access, std::move(handler)});
}

namespace {

// Whether a route's path matches a request's: segment by segment, `*` any non-empty one.
bool pathMatches(std::string_view route, std::string_view path) {
  if (route.find('*') == std::string_view::npos) return route == path;
  while (true) {
    // The search starts at 1 to step over the segment's own leading slash, so each segment keeps
    // it: "/jobs/7/preview.png" is compared as "/jobs", "/7", "/preview.png".
    const size_t r = route.find('/', 1);
    const size_t p = path.find('/', 1);
    const std::string_view routeSegment = route.substr(0, r);
    const std::string_view pathSegment = path.substr(0, p);
    if (routeSegment == "/*") {
      // A lone "/" is an empty segment, as in "/jobs//preview.png", and `*` does not take it.
      if (pathSegment.size() < 2) return false;
    } else if (routeSegment != pathSegment) {
      return false;
    }
    // When either side has run out, they match only if both have (npos == npos); otherwise one
    // path has segments left over.
    if (r == std::string_view::npos || p == std::string_view::npos) return r == p;
    route.remove_prefix(r);
    path.remove_prefix(p);
  }
}

}  // namespace

// The one lookup behind find() and accessOf(), so the access the guard checks belongs to the same
// route whose handler runs.
const Router::Route* Router::route(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_)
    if (r.method == method && pathMatches(r.path, path)) return &r;
  return nullptr;
}

const Handler* Router::find(std::string_view method, std::string_view path) const {
  const Route* r = route(method, path);
  return r ? &r->handler : nullptr;
}

std::optional<Access> Router::accessOf(std::string_view method, std::string_view path) const {
  const Route* r = route(method, path);
  if (!r) return std::nullopt;
  return r->access;
}

std::vector<Router::Entry> Router::entries() const {
  std::vector<Entry> out;
  for (const auto& r : routes_) out.push_back(Entry{r.method, r.path, r.access});
  return out;
}

// Returns the request's own path with the slash added or removed, not the route's pattern, so a
// `*` segment keeps its actual text. The method must match as well.
std::optional<std::string> Router::redirectTarget(std::string_view method,
                                                  std::string_view path) const {
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    other = std::string(path.substr(0, path.size() - 1));
  } else {
    other = std::string(path) + "/";
  }
  if (find(method, other)) return other;
  return std::nullopt;
}

namespace {

// The CORS headers of every answer. `allowOrigin` empty: no page of another site may read
// the answer. A preflight's answer is good for ten minutes, so a page pays one preflight
// per route and ten minutes rather than one per call.
void setCors(Response& res, const std::string& allowOrigin) {
  if (!allowOrigin.empty()) res.setHeader("Access-Control-Allow-Origin", allowOrigin);
  // The answer depends on the caller's Origin even when that is refused, so caches must not reuse
  // it for another origin.
  if (allowOrigin != "*") res.setHeader("Vary", "Origin");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
  res.setHeader("Access-Control-Allow-Private-Network", "true");
  res.setHeader("Access-Control-Max-Age", "600");
}

std::string accessLine(const Request& req, const Response& res,
                       std::chrono::system_clock::time_point end, std::chrono::nanoseconds latency) {
  std::string path = req.path;
  if (!req.rawQuery.empty()) path += "?" + req.rawQuery;
  // The request line and the User-Agent are the caller's text: quoted with escapes, so a
  // decoded CR/LF cannot start a line of its own.
  return cat("API: ", req.clientIP, " - [", formatDateTime(platform::localTime(end)), "] ",
             quote(cat(req.method, " ", path, " ", req.protocol)), " ", res.status, " ",
             formatDuration(latency), " ", quote(req.header("User-Agent")), " \"\"\n");
}

}  // namespace

Response serve(const Pipeline& p, Request req) {
  Response res;
  // The trailing-slash redirect comes before the middleware: no CORS, no access log.
  if (!p.router->find(req.method, req.path)) {
    if (auto target = p.router->redirectTarget(req.method, req.path)) {
      std::string location = *target;
      if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
      // 307 obliges the client to repeat the same method and body, whereas after a 301 many
      // clients turn a POST into a GET.
      int code = req.method == "GET" ? 301 : 307;
      res.setHeader("Location", location);
      if (req.method == "GET") {
        res.data(code, "text/html; charset=utf-8",
                 "<a href=\"" + location + "\">" +
                     (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
      } else {
        res.empty(code);
      }
      return res;
    }
  }

  // Latency is measured on the steady clock, which clock adjustments do not disturb; the system
  // clock only supplies the times that are recorded.
  auto start = std::chrono::steady_clock::now();
  // Noted before the guard decides, so the log also holds origins whose calls are then refused.
  if (p.origins && req.method != "OPTIONS" && req.hasHeader("Origin"))
    p.origins->record(req.header("Origin"), std::chrono::system_clock::now());
  // A preflight answers for the route its request will call; a path no route serves is
  // held to the pos rule.
  const std::string routeMethod =
      req.method == "OPTIONS" ? trimSpace(req.header("Access-Control-Request-Method")) : req.method;
  const Access access = p.router->accessOf(routeMethod, req.path).value_or(Access::pos);
  // Declared outside the try block so the handlers below can put the same CORS headers on a 500.
  // If working it out is what threw, it is still empty and no origin is allowed.
  std::string allowOrigin;
  try {
    allowOrigin = allowedOrigin(p.guard, req, access);
    // Set before the outcome is known, so refusals, 413 and 404 answers carry the CORS headers as
    // well.
    setCors(res, allowOrigin);
    // A preflight never reaches the guard's refusal or a handler; the request that follows it is
    // checked in its own right.
    if (req.method == "OPTIONS") {
      res.empty(204);
    } else if (auto refusal = crossSiteRefusal(p.guard, req, access)) {
      // The guard comes before the size check, so a refused request with an oversized body gets
      // the guard's status, not 413.
      res.fail(refusal->status, refusal->error);
    } else if (req.bodyTooLarge) {
      res.fail(413, "Request body too large");
    } else if (const Handler* h = p.router->find(req.method, req.path)) {
      (*h)(req, res);
      // A handler that sets no status counts as a success; empty() also drops a body it filled in
      // without one.
      if (!res.written()) res.empty(200);
    } else {
      res.text(404, "404 page not found");
    }
  } catch (const std::exception& e) {
    if (p.faultReport) p.faultReport(cat("[Recovery] panic recovered: ", e.what(), "\n"));
    // Starts from a fresh response, so nothing the handler had half written, headers included,
    // goes out with the 500.
    res = Response{};
    setCors(res, allowOrigin);
    res.empty(500);
  } catch (...) {
    if (p.faultReport) p.faultReport("[Recovery] panic recovered: unknown fault\n");
    res = Response{};
    setCors(res, allowOrigin);
    res.empty(500);
  }
  auto latency = std::chrono::steady_clock::now() - start;
  // Refused, preflight and failed requests all arrive here and are logged; only the redirect above
  // returns earlier.
  if (p.accessLog) {
    p.accessLog(accessLine(req, res, std::chrono::system_clock::now(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(latency)));
  }
  return res;
}

}  // namespace quelta::http

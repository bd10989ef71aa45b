// The parts of the HTTP client that both adapters share: error identities, header
// look-up and the URL rules (which schemes are fetched, how a redirect target is found).
#include <array>
#include <cctype>

#include "base/text.h"
#include "platform/http_client.h"

namespace quelta::net {

const Error errUnsupportedURL("unsupported URL");
const Error errTimeout("request timed out");
const Error errPrivateRedirect("redirect to a private address");
const Error errInsecureRedirect("redirect from https to http");

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsFoldAscii(k, name)) return v;
  }
  return {};
}

namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The five components of a URI reference (RFC 3986 section 3); `has*` tell an empty
// component from an absent one.
struct UriParts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
};

UriParts splitUri(std::string_view s) {
  UriParts u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  std::string scheme = urlScheme(s);
  if (!scheme.empty()) {
    u.scheme = scheme;
    s.remove_prefix(scheme.size() + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?");
    u.hasAuthority = true;
    u.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  u.path = std::string(s);
  return u;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t start = in.front() == '/' ? 1 : 0;
      size_t next = in.find('/', start);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string joinUri(const UriParts& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.hasAuthority) out += "//" + u.authority;
  out += u.path;
  if (u.hasQuery) out += "?" + u.query;
  return out;
}

// The 4 bytes of a dotted IPv4 address (four decimal parts, no leading zeros beyond
// a single 0).
bool parseIPv4(std::string_view s, std::array<unsigned char, 4>& out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') value = value * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[static_cast<size_t>(part)] = static_cast<unsigned char>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of an IPv6 address (RFC 4291 section 2.2 text forms, an IPv4 tail included).
bool parseIPv6(std::string_view s, std::array<unsigned char, 16>& out) {
  std::array<unsigned, 8> groups{};
  int count = 0, gap = -1;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  } else if (s.starts_with(":")) {
    return false;
  }
  while (!s.empty()) {
    if (count >= 8) return false;
    std::array<unsigned char, 4> v4{};
    if (s.find(':') == std::string_view::npos && s.find('.') != std::string_view::npos) {
      if (count > 6 || !parseIPv4(s, v4)) return false;
      groups[static_cast<size_t>(count++)] = (v4[0] << 8u) | v4[1];
      groups[static_cast<size_t>(count++)] = (v4[2] << 8u) | v4[3];
      s = {};
      break;
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 5 && hexValue(s[n]) >= 0) value = value * 16 + static_cast<unsigned>(hexValue(s[n++]));
    if (n == 0 || n > 4) return false;
    groups[static_cast<size_t>(count++)] = value;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.starts_with("::")) {
      if (gap >= 0) return false;
      gap = count;
      s.remove_prefix(2);
    } else if (s.front() == ':') {
      s.remove_prefix(1);
      if (s.empty()) return false;
    } else {
      return false;
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return false;
  std::array<unsigned, 8> full{};
  if (gap < 0) {
    full = groups;
  } else {
    int tail = count - gap;
    for (int i = 0; i < gap; ++i) full[static_cast<size_t>(i)] = groups[static_cast<size_t>(i)];
    for (int i = 0; i < tail; ++i) full[static_cast<size_t>(8 - tail + i)] = groups[static_cast<size_t>(gap + i)];
  }
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<unsigned char>(full[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(full[i] & 0xff);
  }
  return true;
}

bool isPrivateIPv4(const std::array<unsigned char, 4>& a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;  // 0.0.0.0
  if (a[0] == 127 || a[0] == 10) return true;                          // 127/8, 10/8
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;                 // 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                         // 192.168/16
  if (a[0] == 169 && a[1] == 254) return true;                         // 169.254/16
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return true;                 // 100.64/10
  return false;
}

}  // namespace

bool isPrivateAddress(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  std::array<unsigned char, 4> v4{};
  if (parseIPv4(ip, v4)) return isPrivateIPv4(v4);
  if (auto zone = ip.find('%'); zone != std::string_view::npos) ip = ip.substr(0, zone);
  std::array<unsigned char, 16> v6{};
  if (!parseIPv6(ip, v6)) return false;
  bool zeroHead = true;  // the first 80 bits
  for (size_t i = 0; i < 10; ++i) zeroHead = zeroHead && v6[i] == 0;
  if (zeroHead && v6[10] == 0xff && v6[11] == 0xff) return isPrivateIPv4({v6[12], v6[13], v6[14], v6[15]});
  bool zeroUpTo15 = zeroHead && v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0;
  if (zeroUpTo15 && v6[15] <= 1) return true;        // :: and ::1
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if ((v6[0] & 0xfe) == 0xfc) return true;            // fc00::/7
  return false;
}

Status RedirectChain::scheme(std::string_view scheme) {
  const bool https = equalsFoldAscii(scheme, "https");
  if (keepHttps_ && reachedHttps_ && !https) return fail(errInsecureRedirect);
  reachedHttps_ = reachedHttps_ || https;
  return {};
}

Status RedirectChain::connectedTo(std::string_view ip) {
  if (isPrivate_ ? isPrivate_(ip) : isPrivateAddress(ip)) {
    if (reachedPublic_) return fail(errPrivateRedirect);
  } else {
    reachedPublic_ = true;
  }
  return {};
}

std::string urlScheme(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && isSchemeChar(url[i], i == 0)) ++i;
  if (i == 0 || i >= url.size() || url[i] != ':') return {};
  return toLowerAscii(url.substr(0, i));
}

Status checkFetchableURL(std::string_view url) {
  std::string scheme = urlScheme(url);
  if (scheme != "http" && scheme != "https") return fail(errUnsupportedURL);
  UriParts u = splitUri(url);
  std::string_view host = u.authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!u.hasAuthority || host.empty() || host.front() == ':') return fail(errUnsupportedURL);
  return {};
}

std::string resolveReference(std::string_view base, std::string_view reference) {
  UriParts b = splitUri(base);
  UriParts r = splitUri(reference);
  UriParts t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          t.path = removeDotSegments(r.path);
        } else {
          std::string merged;
          if (b.hasAuthority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            auto slash = b.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
  }
  if (t.hasAuthority && t.path.empty()) t.path = "/";
  return joinUri(t);
}

std::string requestLabel(const HttpRequest& request) {
  std::string method = toLowerAscii(request.method);
  if (!method.empty()) method[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[0])));
  return cat(method, " ", quote(request.url));
}

}  // namespace quelta::net

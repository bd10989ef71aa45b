// The parts of the HTTP client that both adapters share: error identities, header
// look-up and the URL rules (which schemes are fetched, how a redirect target is found).
#include <cctype>

#include "base/address.h"
#include "base/text.h"
#include "platform/http_client.h"

namespace quelta::net {

// Decides which URLs may be fetched, resolves a redirect's reference to a full URL and judges each
// hop of a redirect chain. URLs are taken apart by splitUri and put together again by joinUri,
// with urlScheme as the first step of both splitting and checking. RedirectChain remembers what
// earlier hops reached, so its checks must run in the order the hops are made.
const Error errUnsupportedURL("unsupported URL");
const Error errTimeout("request timed out");
// The curl adapter knows this error and the next by identity (sameAs) and adds the request label
// to them, while errors from a hook or sink pass unlabelled.
const Error errPrivateRedirect("redirect to a private address");
const Error errInsecureRedirect("redirect from https to http");

// The first match wins when a name repeats, and an absent header gives the same empty text as an
// empty one.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsFoldAscii(k, name)) return v;
  }
  return {};
}

namespace {

// The casts matter: a negative char passed to the cctype functions is undefined behaviour.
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
      // Drops the last segment of the output with its slash: for "/a/b/../c" the output "/a/b"
      // shrinks to "/a", and the rest "/c" makes "/a/c". An empty output stays empty, so "/../x"
      // becomes "/x".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Moves one segment with its leading slash but without the next one, which must stay in the
      // input for the tests above to match.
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

}  // namespace

// Accepts a bracketed form such as "[::1]"; text that does not parse as an address answers false.
bool isPrivateAddress(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // A zone, however its interface is named, does not change the address's kind.
  if (auto zone = ip.find('%'); zone != std::string_view::npos) ip = ip.substr(0, zone);
  auto address = parseIP(ip);
  return address && scopeOf(*address) != AddressScope::global;
}

// Once a hop has used https the flag stays set, so with keepHttps_ a later http hop fails; a
// refused hop changes nothing.
Status RedirectChain::scheme(std::string_view scheme) {
  const bool https = equalsFoldAscii(scheme, "https");
  if (keepHttps_ && reachedHttps_ && !https) return fail(errInsecureRedirect);
  reachedHttps_ = reachedHttps_ || https;
  return {};
}

Status RedirectChain::mayConnectTo(std::string_view ip) const {
  if (reachedPublic_ && (isPrivate_ ? isPrivate_(ip) : isPrivateAddress(ip))) return fail(errPrivateRedirect);
  return {};
}

Status RedirectChain::connectedTo(std::string_view ip) {
  if (auto ok = mayConnectTo(ip); !ok) return ok;
  if (!(isPrivate_ ? isPrivate_(ip) : isPrivateAddress(ip))) reachedPublic_ = true;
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
      // An empty reference path keeps the base path as it is, and the base query too unless the
      // reference brings its own.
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
            // The reference replaces what follows the base path's last slash: "/a/b" with "../c"
            // merges to "/a/../c" and ends as "/c".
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

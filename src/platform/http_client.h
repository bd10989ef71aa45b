// The outgoing HTTP client interface. One adapter per platform: libcurl on POSIX,
// WinHTTP on Windows. Only http and https URLs are fetched, also across redirects.
// A redirect chain that has reached a public address never goes on to a private one
// (errPrivateRedirect): the address judged is the one each hop is connected to, not a
// name looked up beforehand.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quelta::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  // Once on https, a redirect to http is refused (errInsecureRedirect).
  bool keepHttps = false;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // First value of a header, matched without regard to letter case; empty when absent.
  std::string header(std::string_view name) const;
};

// Called once when the final response's status and headers are known; an error stops the
// transfer and becomes the result of send().
using HeadersHook = std::function<Status(const HttpResponse&)>;
// Called for each piece of the final response's body, in order; an error stops the
// transfer and becomes the result of send().
using BodySink = std::function<Status(std::span<const std::byte>)>;

// Addresses of this computer and of local networks, every kind but global of scopeOf
// (base/address.h): 0.0.0.0, 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 169.254.0.0/16, 100.64.0.0/10, ::, ::1, fe80::/10 and fc00::/7 (IPv4-mapped IPv6
// addresses as their IPv4 address). `ip` is the text form of one address, IPv6 with or
// without brackets and zone; anything that is not an address is not private.
bool isPrivateAddress(std::string_view ip);

// The hops of one request's redirect chain, judged as each is made: once a hop was
// connected to a public address (or one that cannot be read), a hop to a private address
// is refused (errPrivateRedirect); with `keepHttps`, once a hop used https, a hop over
// http is refused (errInsecureRedirect).
class RedirectChain {
 public:
  RedirectChain(std::function<bool(std::string_view)> isPrivate, bool keepHttps)
      : isPrivate_(std::move(isPrivate)), keepHttps_(keepHttps) {}
  // The hop's scheme ("http" or "https"), known before it connects.
  Status scheme(std::string_view scheme);
  // Whether the hop may connect to `ip`, asked before it connects (nothing changes): a
  // private address is refused once a hop reached a public one.
  Status mayConnectTo(std::string_view ip) const;
  // The address the hop is connected to, known before its request is sent.
  Status connectedTo(std::string_view ip);

 private:
  std::function<bool(std::string_view)> isPrivate_;
  bool keepHttps_ = false;
  bool reachedPublic_ = false;
  bool reachedHttps_ = false;
};

struct HttpClientOptions {
  // Bounds each request as a whole: connecting, redirects, headers and the whole body.
  std::chrono::milliseconds timeout{30000};
  int maxRedirects = 10;
  // Use the system's proxy settings (the environment on POSIX, the system configuration
  // on Windows); false connects directly. Loopback addresses are always reached directly.
  bool systemProxy = true;
  // Which connected addresses count as private for the redirect rule (tests name a
  // loopback address public to exercise it).
  std::function<bool(std::string_view ip)> isPrivate = isPrivateAddress;
};

// The URL does not name an http or https resource the client can request.
extern const Error errUnsupportedURL;
// The request's time limit ran out.
extern const Error errTimeout;
// A redirect led from a public address to a private one ("redirect to a private address").
extern const Error errPrivateRedirect;
// A request that keeps to https was redirected to http.
extern const Error errInsecureRedirect;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request, follows redirects, streams the body into `sink` (may be empty:
  // the body is then read and dropped) and answers the final response.
  virtual Result<HttpResponse> send(const HttpRequest& request, const HeadersHook& onHeaders,
                                    const BodySink& sink) = 0;
};

// The platform's client.
std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options);

// URL helpers shared by the adapters.
// The scheme of an absolute URL in lower case ("https"); empty when it has none.
std::string urlScheme(std::string_view url);
// Succeeds for an absolute http or https URL with a host; otherwise an error that
// is(errUnsupportedURL).
Status checkFetchableURL(std::string_view url);
// Resolves a reference (a Location header) against the URL it came from, the way a
// browser does (RFC 3986 section 5); the result carries no fragment.
std::string resolveReference(std::string_view base, std::string_view reference);
// The prefix of the client's error texts: the method in title case and the quoted URL,
// e.g. Get "http://host/x".
std::string requestLabel(const HttpRequest& request);

}  // namespace quelta::net

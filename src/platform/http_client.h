// The outgoing HTTP client interface. One adapter per platform: libcurl on POSIX,
// WinHTTP on Windows. Only http and https URLs are fetched, also across redirects.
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

struct HttpClientOptions {
  // Bounds each request as a whole: connecting, redirects, headers and the whole body.
  std::chrono::milliseconds timeout{30000};
  int maxRedirects = 10;
  // Use the system's proxy settings (the environment on POSIX, the system configuration
  // on Windows); false connects directly. Loopback addresses are always reached directly.
  bool systemProxy = true;
};

// The URL does not name an http or https resource the client can request.
extern const Error errUnsupportedURL;
// The request's time limit ran out.
extern const Error errTimeout;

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

// The outgoing HTTP client interface. One adapter per platform: libcurl on POSIX,
// WinHTTP on Windows. Only http and https URLs are fetched, also across redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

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

}  // namespace quelta::net

// The HTTP client on libcurl: http and https only (also across redirects), one time
// limit for the whole transfer, compressed bodies decoded, the body streamed to the caller.
// curl follows redirects itself; the pre-request callback, run for every hop once its
// connection stands and before its request is sent, sees the address actually connected
// to and the hop's scheme, and stops a hop the redirect rules refuse.
#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "platform/http_client.h"

namespace quelta::net {
namespace {

std::once_flag globalInitOnce;
CURLcode globalInitResult = CURLE_OK;

// Hosts that never go through a proxy, added to whatever the environment lists.
constexpr const char* loopbackHosts = "localhost,127.0.0.1,::1";

std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + loopbackHosts;
}

// One transfer: what the callbacks collect and what stopped it, if anything.
struct Transfer {
  CURL* curl = nullptr;
  const HeadersHook* onHeaders = nullptr;
  const BodySink* sink = nullptr;
  HttpResponse response;
  bool headersDelivered = false;
  std::optional<Error> stoppedBy;  // the hook's, the sink's or a redirect rule's error
  RedirectChain chain{isPrivateAddress, false};

  // Hands the final response's head to the hook, once. curl passes no body of a
  // response it follows, so the first body bytes (or the end of the transfer) belong
  // to the final response.
  bool deliverHeaders() {
    if (headersDelivered) return true;
    headersDelivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    response.status = static_cast<int>(code);
    if (onHeaders && *onHeaders) {
      auto st = (*onHeaders)(response);
      if (!st) {
        stoppedBy = st.error();
        return false;
      }
    }
    return true;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->headersDelivered) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a redirect, an interim answer or a proxy's): start over.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name(line.substr(0, colon));
  std::string value = trimSpace(line.substr(colon + 1));
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

int beforeRequest(void* user, char* primaryIP, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  const char* scheme = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_SCHEME, &scheme);
  Status st = t->chain.scheme(scheme ? scheme : "");
  if (st) st = t->chain.connectedTo(primaryIP ? primaryIP : "");
  if (!st) {
    t->stoppedBy = st.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->deliverHeaders()) return CURL_WRITEFUNC_ERROR;
  if (n == 0 || !t->sink || !*t->sink) return n;
  auto st = (*t->sink)(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n));
  if (!st) {
    t->stoppedBy = st.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(const HttpClientOptions& options) : options_(options) {}

  Result<HttpResponse> send(const HttpRequest& request, const HeadersHook& onHeaders,
                            const BodySink& sink) override {
    const std::string label = requestLabel(request);
    if (auto ok = checkFetchableURL(request.url); !ok) return failWrap(label, ok.error());
    if (globalInitResult != CURLE_OK) {
      return failWrap(label, Error(cat("curl init: ", curl_easy_strerror(globalInitResult))));
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return failWrap(label, Error("curl init failed"));
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(nullptr,
                                                                           curl_slist_free_all);
    for (const auto& [k, v] : request.headers) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
      if (!next) return failWrap(label, Error("out of memory"));
      headerList.release();
      headerList.reset(next);
    }

    Transfer t;
    t.curl = curl.get();
    t.onHeaders = &onHeaders;
    t.sink = &sink;
    t.chain = RedirectChain(options_.isPrivate, request.keepHttps);
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string noProxy = noProxyList();

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    if (options_.systemProxy) {
      curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    if (headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      // A plain POST, so that a 301/302/303 answer turns it into a GET as browsers do.
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() && request.method != "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }

    CURLcode rc = curl_easy_perform(c);
    if (t.stoppedBy && (t.stoppedBy->sameAs(errPrivateRedirect) || t.stoppedBy->sameAs(errInsecureRedirect))) {
      return failWrap(label, *t.stoppedBy);
    }
    if (t.stoppedBy) return fail(*t.stoppedBy);
    if (rc == CURLE_OK && !t.deliverHeaders()) return fail(*t.stoppedBy);
    if (rc != CURLE_OK) return fail(transferError(label, rc, errorText));
    return std::move(t.response);
  }

 private:
  static Error transferError(const std::string& label, CURLcode rc, const char* detail) {
    std::string text = *detail ? detail : curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return Error::wrap(label, errTimeout);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Error::wrap(label, Error::wrap(text, errUnsupportedURL));
      default:
        return Error::wrap(label, Error(text));
    }
  }

  HttpClientOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  std::call_once(globalInitOnce, [] { globalInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlClient>(options);
}

}  // namespace quelta::net

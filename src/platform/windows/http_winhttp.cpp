// The HTTP client on WinHTTP: the system's proxy settings and certificate store,
// compressed bodies decoded, one time limit for the whole request, and redirects
// followed here (http and https only) rather than by WinHTTP. Each hop's address is the
// address it may connect to (the address in its URL, or every address its name has) before
// anything is sent to it, and again the one its connection reports once the request is sent
// (WINHTTP_OPTION_CONNECTION_INFO), before any of its answer is read.
// winsock2.h first: WINHTTP_CONNECTION_INFO exists only with the socket address types.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <optional>

#include "base/address.h"
#include "base/text.h"
#include "platform/http_client.h"
#include "platform/windows/wide.h"

namespace quelta::net {
namespace {

using Clock = std::chrono::steady_clock;
using platform::win::narrow;
using platform::win::widen;

// FormatMessage has no texts for the WinHTTP codes.
const char* winhttpText(DWORD code) {
  // The texts continue a "what: " prefix in codeError, hence no capital and no full stop.
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES: return "no more handles could be generated";
    case ERROR_WINHTTP_TIMEOUT: return "the request has timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "an internal error has occurred";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL scheme is not supported";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_INVALID_OPTION: return "invalid option";
    case ERROR_WINHTTP_OPTION_NOT_SETTABLE: return "the option cannot be set";
    case ERROR_WINHTTP_SHUTDOWN: return "WinHTTP is shutting down";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "login failure";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_INCORRECT_HANDLE_TYPE: return "incorrect handle type";
    case ERROR_WINHTTP_INCORRECT_HANDLE_STATE: return "incorrect handle state";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "a connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was reset or closed";
    case ERROR_WINHTTP_RESEND_REQUEST: return "the request must be sent again";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server certificate does not match the host name";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "the server asks for a client certificate";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server certificate was issued by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "the revocation of the server certificate could not be checked";
    case ERROR_WINHTTP_CANNOT_CALL_BEFORE_OPEN: return "call not allowed before open";
    case ERROR_WINHTTP_CANNOT_CALL_BEFORE_SEND: return "call not allowed before send";
    case ERROR_WINHTTP_CANNOT_CALL_AFTER_SEND: return "call not allowed after send";
    case ERROR_WINHTTP_CANNOT_CALL_AFTER_OPEN: return "call not allowed after open";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "the header was not found";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server response could not be parsed";
    case ERROR_WINHTTP_INVALID_HEADER: return "invalid header";
    case ERROR_WINHTTP_INVALID_QUERY_REQUEST: return "invalid header query";
    case ERROR_WINHTTP_HEADER_ALREADY_EXISTS: return "the header already exists";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "the redirect failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS channel error";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: return "the proxy auto-configuration script has an error";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT: return "the proxy auto-configuration script could not be downloaded";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server certificate has been revoked";
    case ERROR_WINHTTP_NOT_INITIALIZED: return "WinHTTP is not initialised";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS security failure (certificate or handshake)";
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR: return "the proxy auto-detection service failed";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return "the server certificate is not meant for server authentication";
    case ERROR_WINHTTP_AUTODETECTION_FAILED: return "proxy auto-detection failed";
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return "too many response headers";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "the response headers are too large";
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW: return "a chunk header is too large";
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW: return "the response is too large to drain";
    case ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY: return "the client certificate has no private key";
    case ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY: return "the client certificate's private key cannot be used";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY: return "the proxy asks for a client certificate";
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY: return "TLS security failure with the proxy";
    case ERROR_WINHTTP_HTTP_PROTOCOL_MISMATCH: return "HTTP protocol mismatch";
    // Null makes codeError ask the system for the text instead.
    default: return nullptr;
  }
}

// A time-out can also surface as the socket layer's own code, so both count.
bool isTimeoutCode(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// Sole owner of a WinHTTP handle: it can be moved but not copied, so each handle is closed once.
// Null means no handle, which is also how a failed open shows.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    // Without this test, moving a handle onto itself would close it and leave null.
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) WinHttpCloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// One request on the wire: its handles and the answer's head.
struct Exchange {
  // Declared before the request so that it is destroyed after it: members go in reverse order, and
  // the request handle was opened from this one.
  Handle connection;
  Handle request;
  HttpResponse response;
};

// "localhost" or a loopback address literal, IPv6 with or without brackets.
bool isLoopbackHost(const std::wstring& host) {
  const std::string h = narrow(host);
  if (equalsFoldAscii(h, "localhost")) return true;
  std::string_view ip = h;
  // The length test keeps a lone "[" from making size() - 2 wrap around. "[::1]" becomes "::1".
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  auto address = parseIP(ip);
  return address && scopeOf(*address) == AddressScope::loopback;
}

// The text form of a socket address's IP (IPv6 as eight groups); empty for other families.
std::string addressText(const SOCKADDR_STORAGE& storage) {
  if (storage.ss_family == AF_INET) {
    // The address is stored in network order, so reading it byte by byte gives the parts left to
    // right on any machine.
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const SOCKADDR_IN*>(&storage)->sin_addr);
    return cat(int(b[0]), ".", int(b[1]), ".", int(b[2]), ".", int(b[3]));
  }
  if (storage.ss_family == AF_INET6) {
    // sockaddr_in6's address follows its family, port and flow information (8 bytes).
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&storage) + 8;
    std::string out;
    char group[8];
    for (int i = 0; i < 8; ++i) {
      // Joins two bytes, high one first: 0x20 and 0x01 give "2001". Zero groups are not shortened,
      // so the loopback address comes out as "0:0:0:0:0:0:0:1". The longest piece, ":ffff", fits
      // the buffer with its terminator.
      std::snprintf(group, sizeof group, i ? ":%x" : "%x", (b[2 * i] << 8) | b[2 * i + 1]);
      out += group;
    }
    return out;
  }
  return {};
}

// The address the request's connection is connected to; empty when it cannot be read.
std::string connectedAddress(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  // WinHTTP tells the version of the structure by this size, so it must be set before the query.
  info.cbSize = sizeof info;
  DWORD size = sizeof info;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return {};
  return addressText(info.RemoteAddress);
}

// The addresses a hop to `host` may connect to: the address itself for an address literal
// (IPv6 with or without brackets), else every address the name has now; none when it
// cannot be looked up (WinHTTP then fails the hop itself).
std::vector<std::string> addressesOf(const std::string& host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // A literal needs no look-up. It is returned without brackets but with its zone if it has one.
  if (parseIP(bare, Zone::allowed)) return {std::string(bare)};
  std::vector<std::string> out;
  ADDRINFOA hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the same address from being listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOA* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (ADDRINFOA* a = found; a; a = a->ai_next) {
    // Entries without an address, or too long for the storage copied into below, are skipped.
    if (!a->ai_addr || a->ai_addrlen > sizeof(SOCKADDR_STORAGE)) continue;
    SOCKADDR_STORAGE storage{};
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    // Address families other than IPv4 and IPv6 give an empty text and are left out.
    if (std::string text = addressText(storage); !text.empty()) out.push_back(std::move(text));
  }
  freeaddrinfo(found);
  return out;
}

// Only the codes that send the client to another address; 300 and 304, for example, are handed to
// the caller as ordinary answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One session serves all requests. send loops over the hops, exchange carries out one hop up to
// the answer's head, and readBody streams the last hop's body. The handles of a hop live in its
// Exchange, so leaving the loop body by any path closes them.
class WinHttpClient final : public HttpClient {
 public:
  // Does not fail: when no session can be opened, the error code is kept and each send reports it.
  explicit WinHttpClient(const HttpClientOptions& options) : options_(options) {
    // For the look-ups of the hops' names (getaddrinfo).
    WSADATA wsa;
    winsock_ = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    if (options_.systemProxy) {
      session_ = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      // Before Windows 8.1 (and under wine) only the configured WinHTTP proxy is known.
      if (!session_) {
        session_ = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
      }
    } else {
      session_ = Handle(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_) {
      // Read at once, before another system call can replace it.
      openError_ = GetLastError();
      return;
    }
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session_.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    // Remembered because readBody must know whether Content-Length can be compared with the bytes
    // it receives. Where the option is not supported, bodies arrive as the server encoded them.
    decompression_ =
        WinHttpSetOption(session_.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  }

  ~WinHttpClient() override {
    // Closed by hand because members are destroyed only after this body, which would be after
    // WSACleanup.
    session_.reset();
    if (winsock_) WSACleanup();
  }
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Runs hops until an answer is not a redirect to follow, then shows its head to `onHeaders` and
  // its body to `sink`. Errors of the transport are wrapped with the request's label; those of the
  // hook and the sink come back as they are, so the caller recognises its own.
  Result<HttpResponse> send(const HttpRequest& request, const HeadersHook& onHeaders,
                            const BodySink& sink) override {
    const std::string label = requestLabel(request);
    if (auto ok = checkFetchableURL(request.url); !ok) return failWrap(label, ok.error());
    if (!session_) return failWrap(label, codeError("open session", openError_));

    // Fixed once for all hops and the body: with a limit of 30 s, a first hop that takes 10 s
    // leaves 20 s for the rest.
    const auto deadline = Clock::now() + options_.timeout;
    std::string url = request.url;
    std::string method = request.method;
    std::string body = request.body;
    // Kept across the hops, so that each one is judged by the same object, which has been told of
    // those before it.
    RedirectChain chain(options_.isPrivate, request.keepHttps);
    for (int hops = 0;; ++hops) {
      if (auto st = chain.scheme(urlScheme(url)); !st) return failWrap(label, st.error());
      auto ex = exchange(url, method, body, request.headers, deadline, chain);
      if (!ex) return failWrap(label, ex.error());
      const int status = ex->response.status;
      const std::string location = ex->response.header("Location");
      // With maxRedirects at 0, or without a Location, a redirect is returned to the caller like
      // any other answer.
      if (options_.maxRedirects > 0 && isRedirect(status) && !location.empty()) {
        // `hops` counts the redirects already followed: with a limit of 5, five are followed (six
        // requests) and the sixth redirect is an error.
        if (hops >= options_.maxRedirects) {
          return failWrap(label, Error(cat("stopped after ", options_.maxRedirects, " redirects")));
        }
        // Location may be relative, so it is resolved against the URL just requested; the result
        // has to pass the same check as the caller's URL.
        std::string next = resolveReference(url, location);
        if (auto ok = checkFetchableURL(next); !ok) {
          return failWrap(label, Error::wrap(cat("redirect to ", quote(next)), ok.error()));
        }
        // After 301, 302 or 303 a POST goes on as a GET without a body, as browsers do. 307 and
        // 308 repeat the method and body, and HEAD stays HEAD.
        if ((status == 301 || status == 302 || status == 303) && method != "GET" &&
            method != "HEAD") {
          method = "GET";
          body.clear();
        }
        url = std::move(next);
        continue;  // the redirect's handles close here, its body unread
      }
      // Called once, for the final answer only. An error from it ends the request before any of
      // the body is read.
      if (onHeaders) {
        if (auto st = onHeaders(ex->response); !st) return fail(st.error());
      }
      // An answer to HEAD has no body, even when its Content-Length says otherwise.
      if (method != "HEAD") {
        std::optional<Error> sinkError;
        if (auto st = readBody(*ex, sink, deadline, sinkError); !st) {
          // `sinkError` is set only when the sink itself stopped the reading, which tells its
          // error from a network one.
          if (sinkError) return fail(*sinkError);
          return failWrap(label, st.error());
        }
      }
      return std::move(ex->response);
    }
  }

 private:
  // A time-out is returned as plain errTimeout, without `what`, so that callers can test for it.
  static Error codeError(const std::string& what, DWORD code) {
    if (isTimeoutCode(code)) return errTimeout;
    const char* text = winhttpText(code);
    std::string message = text ? std::string(text) : platform::win::systemMessage(code);
    return Error(cat(what, ": ", message, " (error ", code, ")"));
  }

  // The last error of a failed call, as a time-out when the time is up.
  static Error callError(const std::string& what, Clock::time_point deadline) {
    // Must be the first thing done after the failed call, as later calls may change the last
    // error. Once the deadline has passed, any code counts as a time-out.
    DWORD code = GetLastError();
    if (isTimeoutCode(code) || Clock::now() >= deadline) return errTimeout;
    return codeError(what, code);
  }

  // Bounds the next blocking call by what is left of the time limit.
  static Status limitTo(HINTERNET request, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // WinHTTP takes a time-out of 0 as no limit at all, so nothing left must end here. Less than a
    // millisecond is rounded down to 0 and ends here too.
    if (left.count() <= 0) return fail(errTimeout);
    // Capped at the largest int, about 24 days, instead of wrapping to a negative number.
    int ms = left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
    // Resolving, connecting, sending and receiving each get the whole remainder, so together they
    // could run past the deadline; that is why callers look at the clock again after a blocking
    // call.
    WinHttpSetTimeouts(request, ms, ms, ms, ms);
    // WinHttpSetTimeouts does not bound the wait for the response head everywhere.
    DWORD wait = static_cast<DWORD>(ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
    return {};
  }

  // Carries out one hop: splits the URL, judges the host's addresses, sends, judges the connected
  // address, then reads status and headers. The body stays unread on the open request handle,
  // which the returned Exchange owns.
  Result<Exchange> exchange(const std::string& url, const std::string& method,
                            const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            Clock::time_point deadline, RedirectChain& chain) {
    // The fragment is not part of a request. Without a '#', find gives npos and the whole URL is
    // kept.
    std::string bare = url.substr(0, url.find('#'));
    std::wstring wurl = widen(bare);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into `wurl` instead of a copy. The
    // parts are not terminated, so they are copied by length below, and `wurl` must live until
    // then.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
      return fail(codeError("parse URL", GetLastError()));
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    // Nothing is sent to an address the redirect rule refuses: the hop's addresses are
    // judged before it connects. (WinHTTP looks the name up again; the address it then
    // connects to is judged once more before the answer is read.)
    for (const std::string& ip : addressesOf(narrow(host))) {
      // One refused address fails the hop even if others are allowed, since WinHTTP may connect to
      // any of them.
      if (auto st = chain.mayConnectTo(ip); !st) return fail(st.error());
    }

    Exchange ex;
    ex.connection = Handle(WinHttpConnect(session_.h, host.c_str(), parts.nPort, 0));
    if (!ex.connection) return fail(callError("connect", deadline));
    std::wstring wmethod = widen(method);
    ex.request = Handle(WinHttpOpenRequest(ex.connection.h, wmethod.c_str(), target.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           secure ? WINHTTP_FLAG_SECURE : 0));
    if (!ex.request) return fail(callError("open request", deadline));
    HINTERNET r = ex.request.h;
    // If WinHTTP followed a redirect itself, that hop would bypass `chain` and the count in send.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(r, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // A proxy would take "localhost" to be its own machine, so loopback hosts are connected to
    // directly whatever the session's proxy is.
    if (isLoopbackHost(host)) {
      WINHTTP_PROXY_INFO direct{};
      direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
      WinHttpSetOption(r, WINHTTP_OPTION_PROXY, &direct, sizeof direct);
    }
    for (const auto& [k, v] : headers) {
      std::wstring line = widen(k + ": " + v);
      // Replaces a header of the same name or adds a new one; a name listed twice goes out once,
      // with the later value.
      if (!WinHttpAddRequestHeaders(r, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return fail(codeError(cat("header ", k), GetLastError()));
      }
    }

    if (auto st = limitTo(r, deadline); !st) return fail(st.error());
    // The whole body is passed with the send, so its size is both the length given here and the
    // total length announced.
    void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    DWORD size = static_cast<DWORD>(body.size());
    if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size, 0)) {
      return fail(callError("send request", deadline));
    }
    // The connection exists only after the send. An address that cannot be read reaches `chain` as
    // an empty text.
    if (auto st = chain.connectedTo(connectedAddress(r)); !st) return fail(st.error());
    // Sending used up part of the time, so the limits are set again from what is left.
    if (auto st = limitTo(r, deadline); !st) return fail(st.error());
    if (!WinHttpReceiveResponse(r, nullptr)) return fail(callError("receive response", deadline));
    if (Clock::now() >= deadline) return fail(errTimeout);

    DWORD status = 0, statusSize = sizeof status;
    // The number flag gives the status as a DWORD instead of text to parse.
    if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                             WINHTTP_NO_HEADER_INDEX)) {
      return fail(codeError("read status", GetLastError()));
    }
    ex.response.status = static_cast<int>(status);
    ex.response.headers = rawHeaders(r);
    return ex;
  }

  // Asks for the size first, then for the text, and splits it into name and value pairs in the
  // order received; a repeated name stays as separate entries. If either query fails, the list is
  // empty and the request goes on.
  static std::vector<std::pair<std::string, std::string>> rawHeaders(HINTERNET r) {
    std::vector<std::pair<std::string, std::string>> out;
    DWORD bytes = 0;
    WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return out;
    // The size is in bytes while the buffer counts wide characters: 200 bytes are 100 characters
    // of two bytes, plus one spare.
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             buf.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
      return out;
    }
    buf.resize(bytes / sizeof(wchar_t));
    std::string text = narrow(buf);
    size_t pos = text.find("\r\n");  // skip the status line
    // For "HTTP/1.1 200 OK", "A: 1" and the closing empty line (25 characters with their line
    // ends), `pos` goes 15, 21, 23; at 23 nothing follows, so the loop ends with the one pair A
    // and 1.
    while (pos != std::string::npos && pos + 2 < text.size()) {
      size_t start = pos + 2;
      size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Moved on before the tests below, or a skipped line would be read again for ever.
      pos = end;
      // Split at the first colon only, so a value such as "10:30" stays whole. Lines with no colon
      // or no name, the empty last one included, are dropped.
      auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      out.emplace_back(line.substr(0, colon), trimSpace(std::string_view(line).substr(colon + 1)));
    }
    return out;
  }

  // Streams the body into the sink. A sink's error stops the reading; it is kept in
  // `sinkError` and goes back to the caller unchanged.
  Status readBody(Exchange& ex, const BodySink& sink, Clock::time_point deadline,
                  std::optional<Error>& sinkError) {
    HINTERNET r = ex.request.h;
    // A declared length lets a connection closed early show as an error. When WinHTTP
    // decodes a compressed body the length is that of the encoded bytes: not checked.
    std::optional<unsigned long long> declared;
    std::string encoding = toLowerAscii(ex.response.header("Content-Encoding"));
    // Decoding takes place only if the session accepted the option and the answer names an
    // encoding; "identity" means the bytes are sent as they are.
    bool decoded = decompression_ && !encoding.empty() && encoding != "identity";
    if (auto cl = ex.response.header("Content-Length"); !cl.empty() && !decoded) {
      try {
        // A length that is no number or too large throws; it is then treated as not declared, and
        // the body is read without the check.
        declared = std::stoull(cl);
      } catch (...) {
      }
    }
    unsigned long long received = 0;
    static constexpr DWORD bufferSize = 64 * 1024;
    // Reused for each piece: the span given to the sink is valid only during that call, and the
    // sink must copy what it wants to keep.
    std::unique_ptr<std::byte[]> buffer(new std::byte[bufferSize]);
    for (;;) {
      if (auto st = limitTo(r, deadline); !st) return fail(st.error());
      DWORD got = 0;
      if (!WinHttpReadData(r, buffer.get(), bufferSize, &got)) {
        return fail(callError("read body", deadline));
      }
      if (Clock::now() >= deadline) return fail(errTimeout);
      // A successful read of zero bytes marks the end of the body.
      if (got == 0) break;
      received += got;
      // Without a sink the body is still read to its end and counted, so a broken transfer shows
      // as an error all the same.
      if (sink) {
        if (auto st = sink(std::span<const std::byte>(buffer.get(), got)); !st) {
          sinkError = st.error();
          return st;
        }
      }
    }
    // A body cut off at 300 of 1000 declared bytes would otherwise look complete. Without a usable
    // length, only a failed read shows a break.
    if (declared && received < *declared) {
      return fail(Error(cat("read body: unexpected end of data after ", received, " of ",
                            *declared, " bytes")));
    }
    return {};
  }

  HttpClientOptions options_;
  bool winsock_ = false;
  Handle session_;
  // Means something only while `session_` is empty.
  DWORD openError_ = 0;
  bool decompression_ = false;
};

}  // namespace

// The client is returned even when its session could not be opened; the error then comes from
// send.
std::unique_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace quelta::net

// The API server frame: requests, responses, routing and the middleware chain.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quelta::http {

struct Request {
  std::string method;    // as received, e.g. "GET"
  std::string path;      // without the query
  std::string rawQuery;  // without the "?"; empty when there is none
  std::string protocol;  // e.g. "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string clientIP;  // see clientAddress()
  std::string peerIP;    // the address the connection comes from (IPv4-mapped unwrapped)
  bool bodyTooLarge = false;  // the body was over the limit and was not read

  // First value of a header (letter case ignored); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> query(std::string_view key) const;
};

struct Response {
  int status = 0;  // 0: nothing written yet
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
  // One compact JSON object, "application/json; charset=utf-8".
  void json(int status, const Json& body);
  // The failure envelope {"error":message,"success":false} as JSON.
  void fail(int status, const std::string& message);
  // Plain text, "text/plain; charset=utf-8".
  void text(int status, std::string body);
  // Raw bytes with a content type.
  void data(int status, std::string contentType, std::string body);
  // Status only, empty body.
  void empty(int status);
  bool written() const { return status != 0; }
};

using Handler = std::function<void(const Request&, Response&)>;

// The percent-decoded form of a request path.
std::string decodePath(std::string_view rawPath);
// An IPv4 dotted quad (decimal 0 to 255, no leading zeros) or an IPv6 address, which may
// end in such a quad ("::ffff:192.0.2.1"). No brackets, no zone (parseIP of base/address.h).
bool isIPLiteral(std::string_view s);

// A loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6, in any of their
// text forms (scopeOf of base/address.h).
bool isLoopbackAddress(std::string_view ip);

// The client address. A program on this computer in front of the agent (a local proxy)
// may name the client: from a loopback peer, the first address of X-Forwarded-For (else
// X-Real-IP) when that header is present and made only of valid IP addresses. Any other
// peer is its own address, whatever it writes in those headers.
std::string clientAddress(const Request& r, const std::string& peerIP);

// Who may call a route: each route's line in the route table says it, and the access
// guard (http/guard.h) holds every request to its route's rule.
enum class Access {
  open,      // anyone: health and version probes, the built-in pages and test pictures
  pos,       // what the point-of-sale page calls: the trusted origins (any while there are
             // none), from this computer or the shop's network
  private_,  // customer data (the print history and its pictures): this computer, and
             // only its own page, programs and the trusted origins
  admin,     // administration: this computer, and only its own page, programs and the
             // trusted origins
  adminPos,  // administration the point-of-sale page also calls (saving the configuration):
             // this computer, and any origin the pos routes take
};
// "open", "pos", "private", "admin", "admin-pos": the access as the route tables write it.
std::string_view accessName(Access access);

// Exact method and path routing.
class Router {
 public:
  struct Entry {
    std::string method, path;
    Access access;
  };
  // A `*` segment of `path` ("/jobs/*/preview.png") stands for any one non-empty segment;
  // the handler reads it from the request's path. Paths without one match exactly.
  void add(std::string method, std::string path, Access access, Handler handler);
  const Handler* find(std::string_view method, std::string_view path) const;
  // Who may call the route, when there is one.
  std::optional<Access> accessOf(std::string_view method, std::string_view path) const;
  // Every route, in the order they were added.
  std::vector<Entry> entries() const;
  // The path registered for this method that differs from `path` only by a trailing
  // slash, if any.
  std::optional<std::string> redirectTarget(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method, path;
    Access access;
    Handler handler;
  };
  const Route* route(std::string_view method, std::string_view path) const;
  std::vector<Route> routes_;
};

// Who may drive the agent, as the configuration says at the time of a request.
struct AccessPolicy {
  // Origins and subdomain patterns whose pages may call; empty: every origin may.
  std::vector<std::string> allowedOrigins;
  // The administrative routes also serve peers that are not on this computer.
  bool remoteAdmin = false;
};

class OriginLog;

// The settings of the access guard (http/guard.h).
struct GuardOptions {
  // False turns the guard off: no request is refused by it.
  bool enabled = true;
  // This computer's names, accepted in the Host header of requests to every route that
  // is not open, besides "localhost", IP literals and the hosts of the trusted origins.
  std::vector<std::string> hostNames;
  // Read for every request; empty: the default policy (every origin, loopback
  // administration only).
  std::function<AccessPolicy()> policy;
};

// What serve() runs a request through. `accessLog` receives the access-log line
// (standard output in the server), `faultReport` the report of a handler that threw
// (standard error in the server); either may be empty.
struct Pipeline {
  const Router* router = nullptr;
  GuardOptions guard;
  std::function<void(std::string_view)> accessLog;
  std::function<void(std::string_view)> faultReport;
  // Where the Origin of each call (preflights aside) is noted, if anywhere.
  OriginLog* origins = nullptr;
};
// Runs one request through the redirect rule, the middleware chain and the router,
// exactly as the server does for a request read from a connection.
Response serve(const Pipeline& pipeline, Request request);

// What a stop found and did: the requests being served when it came (a request head
// begun, its body, its handler or its answer), and how many of them then ended within the
// drain limit (answered, or their client went away).
struct Drain {
  size_t inFlight = 0;
  size_t finished = 0;
  std::chrono::milliseconds limit{0};
};

struct ServerOptions {
  std::string address = "0.0.0.0";
  unsigned short port = 9020;
  // Connections held open at once. Every connection is accepted; one that finds no slot
  // it may take is closed at once unless a connection that has sent the least of a request
  // (idle, or still sending an unfinished one) gives up its slot (http/slots.h).
  size_t maxConnections = 256;
  size_t loopbackReserve = 32;       // of maxConnections, for peers on this computer alone
  size_t perPeerConnections = 16;    // held at once by one address other than loopback
  size_t maxBodyBytes = 1 << 20;     // larger bodies are answered 413
  int headerTimeoutSeconds = 10;     // a request head must be complete within this time
  // Called once the socket listens, with the port it got (tests listen on port 0).
  std::function<void(unsigned short)> onListening;
  // Ends the server when requested (the default token never is).
  std::stop_token stop;
  // How long a stop lets the requests being served finish, asked when the stop comes
  // (the configuration may have changed meanwhile); empty: not at all.
  std::function<std::chrono::milliseconds()> drainLimit;
  // Told once the listener is closed and the drain begins, with the requests in flight.
  std::function<void(const Drain&)> onStopping;
  // Told once they have finished or the limit has passed, before the connections left
  // are closed and their threads joined.
  std::function<void(const Drain&)> onDrained;
};

// Listens and serves until `options.stop` is requested. Then it stops listening (a new
// connection is refused), closes the connections waiting for their next request, lets
// those with a request under way finish it for at most the drain limit (their answers
// say "Connection: close"), closes whatever is left, waits for the connections' threads
// (a handler still running is waited for) and returns success. Returns an error when it
// cannot listen.
Status runServer(const ServerOptions& options, const Pipeline& pipeline);

}  // namespace quelta::http

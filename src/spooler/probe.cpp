// Whether a network printer answers: the address of its device URI, and one TCP
// connection to it within a time limit. Address literals are connected to directly; a
// host name is looked up on a thread of its own, because the system's resolver cannot be
// interrupted: when the limit passes first, that thread is left to finish by itself and
// the answer is given at once.
#include "spooler/probe.h"

#include "base/address.h"
#include "spooler/tcp_connect.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <expected>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace quelta::spooler {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The port a URI without one names, as CUPS's backends read it (and RFC 7472 for ipps).
std::optional<std::uint16_t> defaultPort(std::string_view scheme) {
  if (scheme == "socket") return 9100;
  if (scheme == "ipp" || scheme == "ipps") return 631;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "lpd") return 515;
  return std::nullopt;
}

// The reason for a failed connection or lookup.
std::string reasonOf(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection-refused";
  if (ec == asio::error::timed_out) return "no-answer";
  return "unreachable";
}

using Endpoints = TcpEndpoints;

// The endpoints of a host name, or the reason there are none. Looked up on a thread of
// its own that is waited for until the deadline only.
std::expected<Endpoints, std::string> resolve(const DeviceAddress& address,
                                              std::chrono::steady_clock::time_point deadline) {
  std::promise<std::expected<Endpoints, std::string>> promise;
  auto answer = promise.get_future();
  std::thread lookup([promise = std::move(promise), host = address.host, port = address.port]() mutable {
    asio::io_context io;
    tcp::resolver resolver(io);
    error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) {
      promise.set_value(std::unexpected(reasonOf(ec)));
      return;
    }
    Endpoints endpoints;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty())
      promise.set_value(std::unexpected(std::string("unreachable")));
    else
      promise.set_value(std::move(endpoints));
  });
  if (answer.wait_until(deadline) != std::future_status::ready) {
    lookup.detach();
    return std::unexpected(std::string("no-answer"));
  }
  lookup.join();
  return answer.get();
}

}  // namespace

std::optional<DeviceAddress> networkAddress(std::string_view deviceUri) {
  auto colon = deviceUri.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = defaultPort(lower(deviceUri.substr(0, colon)));
  if (!port) return std::nullopt;

  std::string_view authority = deviceUri.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  // The zone of a link-local address comes percent-encoded: [fe80::1%25eth0] (RFC 6874).
  std::string hostPort(authority);
  if (hostPort.starts_with('[')) {
    if (auto zone = hostPort.find("%25"); zone != std::string::npos && zone < hostPort.find(']'))
      hostPort.erase(zone + 1, 2);
  }
  // A URI may write an empty port, which means none (RFC 3986 section 3.2.3).
  if (hostPort.ends_with(':')) hostPort.pop_back();
  auto address = splitHostPort(hostPort, Zone::allowed);
  if (!address) return std::nullopt;
  return DeviceAddress{std::move(address->host), address->port.value_or(*port)};
}

std::expected<TcpEndpoints, std::string> resolveBefore(const DeviceAddress& address,
                                                       std::chrono::steady_clock::time_point deadline) {
  error_code ec;
  auto literal = asio::ip::make_address(address.host, ec);
  if (!ec) return TcpEndpoints{tcp::endpoint(literal, address.port)};
  return resolve(address, deadline);
}

std::optional<std::string> connectBefore(tcp::socket& socket, const TcpEndpoints& endpoints,
                                         std::chrono::steady_clock::time_point deadline) {
  // The socket's context runs nothing but this connection: run it until the connection
  // is made or the deadline passes, then cancel what is left and let its handler run.
  auto& io = static_cast<asio::io_context&>(socket.get_executor().context());
  std::optional<error_code> outcome;
  asio::async_connect(socket, endpoints, [&](const error_code& e, const tcp::endpoint&) { outcome = e; });
  io.restart();
  io.run_until(deadline);
  if (!outcome) {
    error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    return "no-answer";
  }
  if (!*outcome) return std::nullopt;
  return reasonOf(*outcome);
}

std::optional<std::string> connectBefore(tcp::socket& socket, const DeviceAddress& address,
                                         std::chrono::steady_clock::time_point deadline) {
  auto endpoints = resolveBefore(address, deadline);
  if (!endpoints) return endpoints.error();
  return connectBefore(socket, *endpoints, deadline);
}

std::optional<std::string> probe(const DeviceAddress& address, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  auto reason = connectBefore(socket, address, std::chrono::steady_clock::now() + limit);
  error_code ignored;
  socket.close(ignored);
  return reason;
}

}  // namespace quelta::spooler

// The TCP connection shared by the device probe and the printers reached directly.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "spooler/probe.h"

namespace quelta::spooler {

using TcpEndpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The endpoints of an address: an address literal as it is, a host name looked up
// before the deadline (on a thread of its own, left to finish by itself when the deadline
// passes first). Otherwise the reason, as probe() names it.
std::expected<TcpEndpoints, std::string> resolveBefore(const DeviceAddress& address,
                                                       std::chrono::steady_clock::time_point deadline);

// Connects the socket to the first of the endpoints that takes the connection before the
// deadline. The socket's io_context must serve nothing else: it is run here. Nothing when
// the connection was made; otherwise the reason, as probe() names it, and the socket closed.
std::optional<std::string> connectBefore(boost::asio::ip::tcp::socket& socket, const TcpEndpoints& endpoints,
                                         std::chrono::steady_clock::time_point deadline);

// Both: the address resolved, then connected to.
std::optional<std::string> connectBefore(boost::asio::ip::tcp::socket& socket, const DeviceAddress& address,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace quelta::spooler

// The TCP connection shared by the device probe and the printers reached directly.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "spooler/probe.h"

namespace quelta::spooler {

// Connects the socket to the address (a name is looked up first) before the deadline.
// The socket's io_context must serve nothing else: it is run here. Nothing when the
// connection was made; otherwise the reason, as probe() names it, and the socket closed.
std::optional<std::string> connectBefore(boost::asio::ip::tcp::socket& socket, const DeviceAddress& address,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace quelta::spooler

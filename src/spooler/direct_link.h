// One TCP connection to a network printer: connect, write with a progress rule, read
// before a deadline, half-close. Portable (Asio); one thread uses a link at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spooler/tcp_connect.h"

namespace quelta::spooler {

// How a read ended: bytes came, the deadline passed, the printer closed its side, or the
// connection broke (reset).
enum class ReadEnd { data, timeout, closed, reset };

// How a write ended: how many bytes the connection accepted, and why it stopped short
// (the printer accepted no byte for the idle limit, or the connection failed). A write
// given up after the idle limit may have sent part of its last piece, uncounted.
struct Written {
  std::size_t accepted = 0;
  bool stalled = false;
  std::optional<std::string> error;  // the connection's error, in its words
  bool whole(std::size_t size) const { return accepted == size && !stalled && !error; }
};

class DirectLink {
 public:
  using Clock = std::chrono::steady_clock;
  // What the connection holds unsent at most: a printer that reads only as fast as it
  // prints is seen taking the job (or not) within this much, not after the system's
  // buffers of several megabytes have filled.
  static constexpr int sendBuffer = 32 * 1024;

  DirectLink();
  ~DirectLink();
  DirectLink(const DirectLink&) = delete;
  DirectLink& operator=(const DirectLink&) = delete;

  // Nothing when connected before the deadline; otherwise the reason ("connection-refused",
  // "unreachable", "no-answer").
  std::optional<std::string> connect(const TcpEndpoints& endpoints, Clock::time_point deadline);

  // Writes the buffers, then `tail`. The write goes on as long as the printer accepts
  // bytes: it stops only when no byte was accepted for `idle`, or the connection fails.
  Written write(std::span<const std::vector<std::uint8_t>> buffers, std::span<const std::uint8_t> tail,
                std::chrono::milliseconds idle);

  // Reads what arrives before the deadline into `out` (one read).
  ReadEnd read(std::vector<std::uint8_t>& out, Clock::time_point deadline);

  void halfClose();

 private:
  // Runs the operation until `done` is set or the deadline passes; then the operation is
  // cancelled (the connection stays usable; its handler then runs with operation_aborted,
  // or with what it did if it completed meanwhile).
  void runUntil(const bool& done, Clock::time_point deadline);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace quelta::spooler

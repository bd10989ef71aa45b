// A connection to a network printer over Asio.
#include "spooler/direct_link.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>

namespace quelta::spooler {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Turns Asio's asynchronous operations into blocking calls with a time limit. After connect, write
// and read each start one operation whose handler stores its result in local variables, and
// runUntil drives the shared io_ until that handler has run, cancelling the operation if time runs
// out. The socket is built on io_, so io_ must stay declared before it.
DirectLink::DirectLink() : socket_(io_) {}

DirectLink::~DirectLink() {
  error_code ignored;
  socket_.close(ignored);
}

std::optional<std::string> DirectLink::connect(const TcpEndpoints& endpoints, Clock::time_point deadline) {
  auto reason = connectBefore(socket_, endpoints, deadline);
  if (!reason) {
    error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(sendBuffer), ignored);
  }
  return reason;
}

Written DirectLink::write(std::span<const std::vector<std::uint8_t>> buffers, std::span<const std::uint8_t> tail,
                          std::chrono::milliseconds idle) {
  std::vector<std::span<const std::uint8_t>> parts;
  // Without empty parts, each pass of the loop below has at least one byte to offer.
  for (const auto& b : buffers)
    if (!b.empty()) parts.emplace_back(b);
  if (!tail.empty()) parts.push_back(tail);

  Written w;
  std::size_t part = 0, offset = 0;
  while (part < parts.size()) {
    // The next bytes not yet accepted, at most a send buffer's worth: a write completes
    // only once all it was given has gone (so on Windows), and progress is seen per piece.
    std::vector<asio::const_buffer> rest;
    std::size_t room = sendBuffer;
    // Parts of 20000 and 30000 bytes first offer 20000 + 12768; once all are accepted, `part` is 1
    // and `offset` 12768.
    for (std::size_t i = part, from = offset; i < parts.size() && room > 0; ++i, from = 0) {
      const std::size_t n = std::min(room, parts[i].size() - from);
      rest.emplace_back(asio::buffer(parts[i].data() + from, n));
      room -= n;
    }

    bool done = false;
    error_code ec;
    std::size_t n = 0;
    socket_.async_write_some(rest, [&](const error_code& e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    // The idle limit starts afresh for each piece, so a slow but steady printer can take longer in
    // total.
    runUntil(done, Clock::now() + idle);
    if (ec == asio::error::operation_aborted) {
      w.stalled = true;
      return w;
    }
    w.accepted += n;
    for (offset += n; part < parts.size() && offset >= parts[part].size();) offset -= parts[part++].size();
    if (ec) {
      w.error = ec.message();
      return w;
    }
  }
  return w;
}

ReadEnd DirectLink::read(std::vector<std::uint8_t>& out, Clock::time_point deadline) {
  std::uint8_t chunk[256];
  bool done = false;
  error_code ec;
  std::size_t got = 0;
  socket_.async_read_some(asio::buffer(chunk), [&](const error_code& e, std::size_t n) {
    ec = e;
    got = n;
    done = true;
  });
  runUntil(done, deadline);
  if (ec == asio::error::operation_aborted) return ReadEnd::timeout;
  // Bytes are appended, so earlier answers in `out` remain.
  out.insert(out.end(), chunk, chunk + got);
  if (ec && got == 0) return ec == asio::error::eof ? ReadEnd::closed : ReadEnd::reset;
  return ReadEnd::data;
}

// Ends only the sending side; answers can still be read.
void DirectLink::halfClose() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void DirectLink::runUntil(const bool& done, Clock::time_point deadline) {
  // A context that ran out of work stays stopped and would run nothing until restarted.
  io_.restart();
  while (!done && Clock::now() < deadline) {
    if (io_.run_one_until(deadline) == 0 && io_.stopped()) break;
  }
  if (done) return;
  error_code ignored;
  socket_.cancel(ignored);
  io_.restart();
  // The cancelled handler must run before returning, because it refers to the caller's local
  // variables.
  io_.run();
}

}  // namespace quelta::spooler

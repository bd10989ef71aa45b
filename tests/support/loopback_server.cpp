/*
 * Accepts connections on one thread and hands each to a worker thread of its own, which reads a
 * single request, passes it to the handler and closes the connection. The threads share the stop
 * flag, the list of live sockets and the worker list; the mutex guards both lists, and pausing
 * handlers wait on the condition variable under it. Stopping sets the flag, shuts the live sockets
 * down, wakes the paused handlers and the accept call, then joins the accept thread before the
 * workers.
 */
#include "loopback_server.h"

#include <boost/asio.hpp>

#include "base/error.h"
#include "base/text.h"

namespace quelta::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsFoldAscii(k, name)) return v;
  }
  return {};
}

struct LoopbackServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Weak, so the list does not keep a finished connection's socket open.
  std::vector<std::weak_ptr<tcp::socket>> live;
};

struct Connection::Impl {
  tcp::socket* socket;
};

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool Connection::write(std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(*impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool Connection::respond(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = cat("HTTP/1.1 ", status, " ", reasonPhrase(status), "\r\n");
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += cat("Content-Length: ", body.size(), "\r\nConnection: close\r\n\r\n");
  return write(head + std::string(body));
}

bool Connection::pause(std::chrono::milliseconds d) {
  // The destructor sets the flag under this same mutex, so a stop cannot slip in between testing
  // the flag and starting to wait.
  std::unique_lock lock(server_->mu_);
  return server_->stopped_.wait_for(lock, d, [&] { return server_->stopping_.load(); });
}

LoopbackServer::LoopbackServer(ServerHandler handler, std::string address)
    : handler_(std::move(handler)), address_(std::move(address)), state_(std::make_unique<State>()) {
  // Port 0 asks the system for a free port, so the real number is known only after bind.
  tcp::endpoint ep(asio::ip::make_address(address_), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : state_->live) {
      if (auto s = w.lock()) {
        boost::system::error_code ec;
        // Ends a read or write a worker is blocked in, which the flag alone would not.
        s->shutdown(tcp::socket::shutdown_both, ec);
      }
    }
  }
  stopped_.notify_all();
  // Wake the blocking accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket wake(state_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address(address_), port_), ec);
  }
  // Once this thread has ended no more workers can be added, so the swap below takes them all.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without the mutex, which a worker needs to finish serve.
  for (auto& t : workers) t.join();
}

std::string LoopbackServer::url(std::string_view path) const {
  return cat("http://", address_, ":", port_, path);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(state_->io);
    boost::system::error_code ec;
    state_->acceptor.accept(*socket, ec);
    // Tested before the error, so that the destructor's wake-up connection ends the loop and is
    // not served.
    if (stopping_) return;
    if (ec) continue;
    std::lock_guard lock(mu_);
    state_->live.push_back(socket);
    workers_.emplace_back([this, socket] { serve(socket); });
  }
}

void LoopbackServer::serve(std::shared_ptr<void> opaque) {
  auto socket = std::static_pointer_cast<tcp::socket>(opaque);
  boost::system::error_code ec;
  asio::streambuf buf;
  size_t headEnd = asio::read_until(*socket, buf, "\r\n\r\n", ec);
  if (ec) return;
  // read_until may take in more than the head; what follows headEnd is the start of the body.
  std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  std::string head = data.substr(0, headEnd);
  std::string rest = data.substr(headEnd);

  ServerRequest req;
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4.
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      req.headers.emplace_back(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  req.body = rest;
  if (req.body.size() < length) {
    std::string more(length - req.body.size(), '\0');
    asio::read(*socket, asio::buffer(more), ec);
    if (ec) return;
    req.body += more;
  }
  ++requests_;
  Connection::Impl impl{socket.get()};
  Connection conn(&impl, this);
  handler_(req, conn);
  socket->shutdown(tcp::socket::shutdown_send, ec);
  // Drain what the client still sends so the close is orderly, then close.
  char sink[512];
  // Closing with unread input can make TCP reset the connection, and the client could lose the end
  // of the answer.
  while (!stopping_ && socket->read_some(asio::buffer(sink), ec) > 0 && !ec) {
  }
  // The destructor shuts live sockets down under the same lock; closing changes the
  // socket's state, so it must not overlap that.
  std::lock_guard lock(mu_);
  socket->close(ec);
}

}  // namespace quelta::testing

// The listening side: accepts connections and serves each on a thread of its own, so a
// handler may block (downloads, the spooler) without holding up other clients.
// At most `maxConnections` are served at once; further connections wait in the listen
// backlog until one ends. A stop request closes the listener and every connection and
// joins their threads.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http.h"

namespace quelta::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

class Slots {
 public:
  explicit Slots(size_t n) : free_(n) {}
  // False when the server stops before a slot is free.
  bool acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || stopped_; });
    if (stopped_) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  bool stopped_ = false;
};

// One connection: its own context, run only by its thread, and the stream it serves,
// known on that thread alone. close() may be called from any thread: it ends the
// connection at its next (or current) wait for the network.
struct Live {
  asio::io_context ctx;
  std::atomic<bool> closing{false};
  std::atomic<bool> ended{false};
  beast::tcp_stream* stream = nullptr;

  void close() {
    closing = true;
    asio::post(ctx, [this] {
      if (!stream) return;
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->socket().close(ignored);
    });
  }
};

// Runs one asynchronous operation on the connection's own context to completion.
template <class Op>
beast::error_code runOp(asio::io_context& ioc, Op&& op) {
  beast::error_code result;
  bool done = false;
  op([&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

void writeResponse(asio::io_context& ioc, beast::tcp_stream& stream, unsigned version, bool keepAlive,
                   const Response& res, beast::error_code& ec) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& [k, v] : res.headers) out.set(k, v);
  out.body() = res.body;
  out.keep_alive(keepAlive);
  out.prepare_payload();
  stream.expires_after(std::chrono::seconds(60));
  ec = runOp(ioc, [&](auto handler) { bhttp::async_write(stream, out, handler); });
}

// A client that is still sending a refused body would get a reset instead of the answer
// if the connection closed at once: stop sending, then read and drop what keeps coming
// for a short while so the answer can be read.
void drainBeforeClose(asio::io_context& ioc, beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64 * 1024);
  size_t drained = 0;
  while (drained < (8u << 20)) {
    size_t got = 0;
    ec = runOp(ioc, [&](auto handler) {
      stream.async_read_some(asio::buffer(sink), [&got, handler](beast::error_code e, std::size_t n) {
        got = n;
        handler(e, n);
      });
    });
    if (ec || got == 0) break;
    drained += got;
  }
}

void serveConnection(Live& live, tcp::socket socket, const ServerOptions& opt, const Pipeline& pipeline) {
  asio::io_context& ioc = live.ctx;
  beast::error_code ec;
  std::string peer;
  {
    auto ep = socket.remote_endpoint(ec);
    if (ec) return;
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    peer = addr.to_string();
  }
  beast::tcp_stream stream(std::move(socket));
  live.stream = &stream;
  struct Forget {
    Live& live;
    ~Forget() { live.stream = nullptr; }
  } forget{live};
  beast::flat_buffer buffer;

  for (;;) {
    if (live.closing) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(opt.maxBodyBytes);

    // The request head must arrive whole within the header time-out.
    stream.expires_after(std::chrono::seconds(opt.headerTimeoutSeconds));
    ec = runOp(ioc, [&](auto h) { bhttp::async_read_header(stream, buffer, parser, h); });
    // A declared length over the limit is refused as soon as the head is read.
    bool tooLarge = ec == bhttp::error::body_limit;
    if (ec && !tooLarge) {
      if (!live.closing && ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::eof && ec != asio::error::connection_reset) {
        // Malformed request: answer plainly and close, as HTTP servers do.
        Response bad;
        bad.text(400, "400 Bad Request");
        writeResponse(ioc, stream, 11, false, bad, ec);
      }
      break;
    }
    auto& head = parser.get();

    if (!tooLarge && !parser.is_done()) {
      if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        stream.expires_after(std::chrono::seconds(opt.headerTimeoutSeconds));
        ec = runOp(ioc, [&](auto h) { bhttp::async_write(stream, cont, h); });
        if (ec) break;
      }
      // A legitimate body (at most the limit) arrives well within a minute.
      stream.expires_after(std::chrono::seconds(60));
      ec = runOp(ioc, [&](auto h) { bhttp::async_read(stream, buffer, parser, h); });
      if (ec == bhttp::error::body_limit) {
        tooLarge = true;
      } else if (ec) {
        if (!live.closing && ec != beast::error::timeout && ec != bhttp::error::end_of_stream &&
            ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != bhttp::error::partial_message) {
          Response bad;
          bad.text(400, "400 Bad Request");
          writeResponse(ioc, stream, head.version(), false, bad, ec);
        }
        break;
      }
    }
    stream.expires_never();

    Request req;
    req.method = std::string(head.method_string());
    std::string_view target = head.target();
    size_t q = target.find('?');
    req.path = decodePath(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    req.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : head) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.peerIP = peer;
    req.clientIP = clientAddress(req, peer);
    req.bodyTooLarge = tooLarge;
    if (!tooLarge) req.body = std::move(head.body());
    bool keepAlive = head.keep_alive() && !tooLarge;
    unsigned version = head.version();

    Response res = serve(pipeline, std::move(req));
    writeResponse(ioc, stream, version, keepAlive, res, ec);
    if (!ec && tooLarge) drainBeforeClose(ioc, stream);
    if (ec || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

Status runServer(const ServerOptions& opt, const Pipeline& pipeline) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  auto addr = asio::ip::make_address(opt.address, ec);
  if (ec) return fail(cat("listen tcp ", opt.address, ":", opt.port, ": ", ec.message()));
  tcp::endpoint ep(addr, opt.port);
  auto failListen = [&](const char* step) {
    return fail(cat("listen tcp ", opt.address == "::" || opt.address == "0.0.0.0" ? "" : opt.address,
                    ":", opt.port, ": ", step, ": ", ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return failListen("socket");
  if (addr.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // Lets a restarted agent listen again while old connections linger in TIME_WAIT.
  // (On Windows the same option would let two processes share the port.)
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  acceptor.bind(ep, ec);
  if (ec) return failListen("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failListen("listen");
  if (opt.onListening) opt.onListening(acceptor.local_endpoint().port());

  Slots slots(opt.maxConnections);
  std::list<std::pair<std::shared_ptr<Live>, std::thread>> connections;
  // Joins the threads of the connections that have ended; each posts it to the accepting
  // thread's context as it ends.
  auto reap = [&] {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->first->ended) {
        it->second.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  };
  // The stop request closes the listener on the accepting thread, through its context.
  std::stop_callback onStop(opt.stop, [&] {
    slots.stop();
    asio::post(ioc, [&] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
  });
  Status result;
  for (;;) {
    if (!slots.acquire()) break;
    // Each connection is accepted straight onto a context of its own, run by its thread.
    auto live = std::make_shared<Live>();
    tcp::socket socket(live->ctx);
    ec = {};
    bool accepted = false;
    acceptor.async_accept(socket, [&](beast::error_code e) {
      ec = e;
      accepted = true;
    });
    ioc.restart();
    while (!accepted && ioc.run_one() > 0) {
    }
    if (opt.stop.stop_requested()) {
      slots.release();
      break;
    }
    if (ec) {
      slots.release();
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        result = fail(cat("accept: ", ec.message()));
        break;
      }
      // Transient (too many open files, aborted handshake): pause and go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    try {
      std::thread worker([live, s = std::move(socket), &opt, &pipeline, &slots, &ioc, &reap]() mutable {
        try {
          serveConnection(*live, std::move(s), opt, pipeline);
        } catch (...) {
        }
        slots.release();
        live->ended = true;
        // The accepting thread joins this one at once, which frees the connection's
        // context (and its descriptors) without waiting for the next connection.
        asio::post(ioc, [&reap] { reap(); });
      });
      connections.emplace_back(std::move(live), std::move(worker));
    } catch (const std::system_error&) {
      // No thread could be started: drop this connection.
      slots.release();
    }
  }
  for (auto& [live, worker] : connections) live->close();
  for (auto& [live, worker] : connections) worker.join();
  return result;
}

}  // namespace quelta::http

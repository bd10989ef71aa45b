// The listening side: accepts connections and serves each on a thread of its own, so a
// handler may block (downloads, the spooler) without holding up other clients.
// Every connection is accepted at once and then holds one of `maxConnections` slots
// (http/slots.h): one address other than loopback holds at most `perPeerConnections`,
// peers on this computer keep `loopbackReserve` slots for themselves, and a connection
// that has sent the least of a request gives up its slot to a newcomer that finds none.
// A connection refused a slot is closed right after the accept, before any thread or read
// is spent on it. A stop request closes the listener and the connections waiting for a
// request, lets those serving one finish it (for at most the drain limit), then closes the
// rest and joins their threads.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/http.h"
#include "http/slots.h"
#include "platform/platform.h"


namespace quelta::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The slot table, shared by the accepting thread and the connections' threads, and the
// stop: once stopping, no connection starts another request, and the stop waits for those
// that were serving one.
class SharedSlots {
 public:
  using Id = ConnectionSlots::Id;
  explicit SharedSlots(ConnectionSlots::Limits limits) : slots_(limits) {}
  ConnectionSlots::Admission admit(const std::string& peer, bool loopback) {
    std::lock_guard lock(mu_);
    return slots_.admit(peer, loopback);
  }
  // False once stopping: the connection ends instead of waiting for another request.
  bool idle(Id id) {
    std::lock_guard lock(mu_);
    busy_.erase(id);
    return !stopping_ && slots_.idle(id);
  }
  // False once stopping: a request begun after the stop is not served.
  bool busy(Id id) {
    std::lock_guard lock(mu_);
    if (stopping_ || !slots_.busy(id)) return false;
    busy_.insert(id);
    return true;
  }
  // False when the connection gave its slot away meanwhile: it ends unanswered.
  bool serving(Id id) {
    std::lock_guard lock(mu_);
    return slots_.serving(id);
  }
  void release(Id id) {
    std::lock_guard lock(mu_);
    slots_.release(id);
    busy_.erase(id);
    if (draining_.erase(id) > 0) drained_.notify_all();
  }
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  // Stops every connection from starting another request; answers how many are serving
  // one now.
  size_t stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    draining_ = busy_;
    return draining_.size();
  }
  // Waits until the connections serving a request at the stop have ended, or until the
  // deadline: how many have not.
  size_t waitForDrain(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    drained_.wait_until(lock, deadline, [&] { return draining_.empty(); });
    return draining_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable drained_;
  ConnectionSlots slots_;
  bool stopping_ = false;
  std::set<Id> busy_;      // serving a request
  std::set<Id> draining_;  // serving one when the stop came, and not yet ended
};

// One connection: its own context, run only by its thread, and the stream it serves,
// known on that thread alone. close() may be called from any thread: it ends the
// connection at its next (or current) wait for the network.
struct Live {
  asio::io_context ctx;
  SharedSlots::Id slot = 0;
  std::atomic<bool> closing{false};
  std::atomic<bool> ended{false};
  beast::tcp_stream* stream = nullptr;
  bool waitingForHead = false;  // waiting for the first byte of the next request head

  void close() {
    closing = true;
    asio::post(ctx, [this] { shut(); });
  }
  // Ends the connection if it is waiting for its next request; one serving a request
  // goes on.
  void closeIfIdle() {
    asio::post(ctx, [this] {
      if (waitingForHead) shut();
    });
  }

 private:
  // On the connection's own thread, like every use of the stream.
  void shut() {
    if (!stream) return;
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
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

void serveConnection(Live& live, tcp::socket socket, const std::string& peer, SharedSlots& slots,
                     const ServerOptions& opt, const Pipeline& pipeline) {
  asio::io_context& ioc = live.ctx;
  beast::error_code ec;
  beast::tcp_stream stream(std::move(socket));
  live.stream = &stream;
  struct Forget {
    Live& live;
    ~Forget() { live.stream = nullptr; }
  } forget{live};
  beast::flat_buffer buffer;

  for (;;) {
    if (live.closing || slots.stopping()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(opt.maxBodyBytes);

    // The request head must arrive whole within the header time-out.
    stream.expires_after(std::chrono::seconds(opt.headerTimeoutSeconds));
    if (buffer.size() == 0) {
      // Idle until the next head begins: a newcomer may take the slot meanwhile, and
      // closes the connection when it does.
      if (!slots.idle(live.slot)) break;
      size_t got = 0;
      live.waitingForHead = true;
      ec = runOp(ioc, [&](auto h) {
        stream.async_read_some(buffer.prepare(16 * 1024), [&got, h](beast::error_code e, std::size_t n) {
          got = n;
          h(e, n);
        });
      });
      live.waitingForHead = false;
      buffer.commit(got);
      if (!slots.busy(live.slot) || ec) break;
    }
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
    // The request is whole: from now on its slot no longer gives way to a newcomer.
    if (!slots.serving(live.slot)) break;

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
    unsigned version = head.version();

    Response res = serve(pipeline, std::move(req));
    // A stop that came meanwhile lets this answer out and ends the connection after it.
    bool keepAlive = head.keep_alive() && !tooLarge && !slots.stopping();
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

  // A connection holds its socket and its context's descriptors (four in all on Linux):
  // the usual soft limit of 1024 open files would end accepting before the slots run out.
  platform::allowOpenFiles(8192);
  SharedSlots slots({opt.maxConnections, opt.loopbackReserve, opt.perPeerConnections});
  std::list<std::pair<std::shared_ptr<Live>, std::thread>> connections;
  std::unordered_map<SharedSlots::Id, Live*> bySlot;  // the connections in `connections`
  // Joins the threads of the connections that have ended; each posts it to the accepting
  // thread's context as it ends.
  auto reap = [&] {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->first->ended) {
        it->second.join();
        bySlot.erase(it->first->slot);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  };
  // The stop request closes the listener on the accepting thread, through its context.
  std::stop_callback onStop(opt.stop, [&] {
    asio::post(ioc, [&] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
  });
  Status result;
  // Each connection is accepted straight onto a context of its own, run by its thread;
  // a refused connection leaves the context to the next one.
  std::shared_ptr<Live> next;
  for (;;) {
    if (!next) next = std::make_shared<Live>();
    tcp::socket socket(next->ctx);
    tcp::endpoint from;
    ec = {};
    bool accepted = false;
    acceptor.async_accept(socket, from, [&](beast::error_code e) {
      ec = e;
      accepted = true;
    });
    ioc.restart();
    while (!accepted && ioc.run_one() > 0) {
    }
    if (opt.stop.stop_requested()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        result = fail(cat("accept: ", ec.message()));
        break;
      }
      // Transient (too many open files, aborted handshake): pause and go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto peerAddr = from.address();
    if (peerAddr.is_v6() && peerAddr.to_v6().is_v4_mapped())
      peerAddr = asio::ip::make_address_v4(asio::ip::v4_mapped, peerAddr.to_v6());
    std::string peer = peerAddr.to_string();
    auto admission = slots.admit(peer, isLoopbackAddress(peer));
    if (admission.outcome != ConnectionSlots::Outcome::admitted) {
      // Closed unanswered: an answer would have to wait for the request, which is what
      // a thread and a slot are spent on.
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (admission.displaced) {
      if (auto it = bySlot.find(*admission.displaced); it != bySlot.end()) it->second->close();
    }
    auto live = std::move(next);
    live->slot = admission.id;
    try {
      std::thread worker([live, s = std::move(socket), peer = std::move(peer), &opt, &pipeline, &slots, &ioc,
                          &reap]() mutable {
        try {
          serveConnection(*live, std::move(s), peer, slots, opt, pipeline);
        } catch (...) {
        }
        slots.release(live->slot);
        live->ended = true;
        // The accepting thread joins this one at once, which frees the connection's
        // context (and its descriptors) without waiting for the next connection.
        asio::post(ioc, [&reap] { reap(); });
      });
      bySlot.emplace(live->slot, live.get());
      connections.emplace_back(std::move(live), std::move(worker));
    } catch (const std::system_error&) {
      // No thread could be started: drop this connection.
      slots.release(admission.id);
    }
  }
  if (opt.stop.stop_requested()) {
    // The listener is closed: no connection comes any more. Those waiting for a request
    // end now; those serving one may finish it.
    Drain drain;
    drain.limit = opt.drainLimit ? std::max(opt.drainLimit(), std::chrono::milliseconds::zero())
                                 : std::chrono::milliseconds::zero();
    drain.inFlight = slots.stop();
    for (auto& [live, worker] : connections) live->closeIfIdle();
    if (opt.onStopping) opt.onStopping(drain);
    drain.finished = drain.inFlight - slots.waitForDrain(std::chrono::steady_clock::now() + drain.limit);
    if (opt.onDrained) opt.onDrained(drain);
  }
  for (auto& [live, worker] : connections) live->close();
  for (auto& [live, worker] : connections) worker.join();
  return result;
}

}  // namespace quelta::http

// A small HTTP server for tests: listens on 127.0.0.1 on a free port, hands each request
// to a handler that writes the raw answer bytes (so a test can stall, cut a body short or
// send any framing), and stops with its owner, waking handlers that pause.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quelta::testing {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

class LoopbackServer;

class Connection {
 public:
  // Writes the bytes; false when the peer has gone.
  bool write(std::string_view bytes);
  // A complete answer with Content-Length and "Connection: close".
  bool respond(int status, std::string_view body,
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Waits for the duration, or less when the server stops; true when it stopped.
  bool pause(std::chrono::milliseconds d);

 private:
  friend class LoopbackServer;
  struct Impl;
  Connection(Impl* impl, LoopbackServer* server) : impl_(impl), server_(server) {}
  Impl* impl_;
  LoopbackServer* server_;
};

using ServerHandler = std::function<void(const ServerRequest&, Connection&)>;

class LoopbackServer {
 public:
  // `address` is a loopback IPv4 address (127.0.0.0/8).
  explicit LoopbackServer(ServerHandler handler, std::string address = "127.0.0.1");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  // "http://<address>:<port>" followed by the path.
  std::string url(std::string_view path) const;
  // Requests received so far.
  int requests() const { return requests_.load(); }

 private:
  friend class Connection;
  struct State;
  void acceptLoop();
  void serve(std::shared_ptr<void> socket);

  ServerHandler handler_;
  std::string address_;
  std::unique_ptr<State> state_;
  unsigned short port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable stopped_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Standard reason phrase for the status codes tests use.
std::string reasonPhrase(int status);

}  // namespace quelta::testing

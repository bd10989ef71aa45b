#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"

namespace quelta::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One server for the whole program, on a port the system picks; stopped and joined when
// the tests are over.
struct TestServer {
  Router router;
  Pipeline pipeline;
  ServerOptions options;
  unsigned short port = 0;
  std::stop_source stop;
  std::thread thread;

  // `tweak` changes the options after the defaults below.
  explicit TestServer(const std::function<void(ServerOptions&)>& tweak = {}) {
    router.add("GET", "/health", Access::open, [](const Request&, Response& r) {
      r.json(200, sortedObject({{"success", true}}));
    });
    router.add("POST", "/echo", Access::pos, [](const Request& q, Response& r) {
      r.json(200, sortedObject({{"len", q.body.size()}, {"ip", q.clientIP}}));
    });
    pipeline.router = &router;
    pipeline.guard.enabled = false;
    options.address = "127.0.0.1";
    options.port = 0;
    options.headerTimeoutSeconds = 1;
    options.maxBodyBytes = 1024;
    std::promise<unsigned short> ready;
    options.onListening = [&](unsigned short p) { ready.set_value(p); };
    options.stop = stop.get_token();
    if (tweak) tweak(options);
    thread = std::thread([this] { (void)runServer(options, pipeline); });
    port = ready.get_future().get();
  }
  ~TestServer() {
    stop.request_stop();
    thread.join();
  }
};

std::unique_ptr<TestServer> testServer;

TestServer& server() {
  if (!testServer) testServer = std::make_unique<TestServer>();
  return *testServer;
}

// Ends the program's server once every test has run.
class StopTestServer : public ::testing::Environment {
 public:
  void TearDown() override { testServer.reset(); }
};
const auto* const stopTestServer = ::testing::AddGlobalTestEnvironment(new StopTestServer);

// Sends raw bytes, reads until the server closes or `until` appears.
std::string exchange(const std::string& raw, const std::string& until = "") {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server().port));
  asio::write(s, asio::buffer(raw));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

TEST(Server, AnswersOverKeepAliveConnection) {
  std::string req = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string got = exchange(req + req + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  for (size_t p = 0; (p = got.find("HTTP/1.1 200 OK", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 3u) << got;
  EXPECT_NE(got.find("{\"success\":true}"), std::string::npos);
}

TEST(Server, BodyIsReadAndForwardedAddressUsed) {
  std::string got = exchange(
      "POST /echo HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\nContent-Length: 5\r\n"
      "Connection: close\r\n\r\nhello");
  EXPECT_NE(got.find(R"({"ip":"203.0.113.9","len":5})"), std::string::npos) << got;
}

TEST(Server, ExpectContinueIsHonoured) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server().port));
  asio::write(s, asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                          "Expect: 100-continue\r\nConnection: close\r\n\r\n")));
  char buf[256];
  size_t n = s.read_some(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 100 Continue", 0), 0u);
  asio::write(s, asio::buffer(std::string("abc")));
  std::string rest;
  boost::system::error_code ec;
  while ((n = s.read_some(asio::buffer(buf), ec)) > 0 && !ec) rest.append(buf, n);
  EXPECT_NE(rest.find(R"("len":3)"), std::string::npos) << rest;
}

TEST(Server, OversizedBodyAnswers413AndCloses) {
  std::string got = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
                             std::string(5000, 'x'));
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
  EXPECT_NE(got.find(R"({"error":"Request body too large","success":false})"), std::string::npos);
  // Chunked bodies are bounded as well.
  got = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                 std::string(2048, 'y') + "\r\n0\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
}

TEST(Server, ClientStillSendingARefusedBodyReadsThe413) {
  // The whole body is written before the answer is read, as simple clients do; the
  // server must not reset the connection under it.
  std::string body(4 << 20, 'z');
  std::string got = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 200);
}

TEST(Server, MalformedRequestGets400AndServerLivesOn) {
  for (const char* junk : {"\x16\x03\x01\x02\x00garbage\r\n\r\n", "GET / HTTP/9.9\r\n\r\n",
                           "GET /health HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    std::string got = exchange(junk);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  }
  EXPECT_NE(exchange("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n").find("200 OK"),
            std::string::npos);
}

TEST(Server, IncompleteHeadIsClosedAfterTheTimeout) {
  // The test server's header time-out is one second; the read ends when it closes.
  std::string got = exchange("GET /health HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(got, "");
}

// A stop request closes the listener and every connection, idle or not, and runServer
// returns success once their threads have ended.
TEST(Server, StopClosesListenerAndConnectionsAndReturns) {
  Router router;
  router.add("GET", "/health", Access::open, [](const Request&, Response& r) {
    r.json(200, sortedObject({{"success", true}}));
  });
  Pipeline p;
  p.router = &router;
  p.guard.enabled = false;
  ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = 0;
  opt.headerTimeoutSeconds = 600;  // only the stop can end the idle connections
  std::stop_source stop;
  opt.stop = stop.get_token();
  std::promise<unsigned short> ready;
  opt.onListening = [&](unsigned short port) { ready.set_value(port); };
  std::promise<Status> returned;
  auto done = returned.get_future();
  std::thread runner([&] { returned.set_value(runServer(opt, p)); });
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), ready.get_future().get());

  asio::io_context ioc;
  // One connection after an answer on keep-alive, one that never sent anything.
  tcp::socket kept(ioc), silent(ioc);
  kept.connect(ep);
  asio::write(kept, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")));
  asio::streambuf answer;
  asio::read_until(kept, answer, "{\"success\":true}");
  silent.connect(ep);

  stop.request_stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  runner.join();
  EXPECT_TRUE(done.get().has_value());
  char buf[64];
  for (tcp::socket* s : {&kept, &silent}) {
    boost::system::error_code ec;
    s->read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  tcp::socket late(ioc);
  boost::system::error_code ec;
  late.connect(ep, ec);
  EXPECT_TRUE(ec) << "still listening";
}

// A server of the test's own whose GET /slow handler holds its request until released;
// the stop's drain is reported through promises.
struct DrainingServer {
  Router router;
  Pipeline pipeline;
  ServerOptions options;
  std::stop_source stop;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<Drain> stopping, drained;
  std::promise<Status> returned;
  tcp::endpoint endpoint;
  std::thread runner;

  explicit DrainingServer(std::chrono::milliseconds limit) {
    router.add("GET", "/health", Access::open, [](const Request&, Response& r) { r.json(200, sortedObject({{"success", true}})); });
    router.add("GET", "/slow", Access::open, [this](const Request&, Response& r) {
      entered.set_value();
      released.wait();
      r.json(200, sortedObject({{"slow", true}}));
    });
    pipeline.router = &router;
    pipeline.guard.enabled = false;
    options.address = "127.0.0.1";
    options.port = 0;
    options.headerTimeoutSeconds = 600;  // only the stop ends idle connections
    options.stop = stop.get_token();
    options.drainLimit = [limit] { return limit; };
    options.onStopping = [this](const Drain& d) { stopping.set_value(d); };
    options.onDrained = [this](const Drain& d) { drained.set_value(d); };
    std::promise<unsigned short> ready;
    options.onListening = [&](unsigned short port) { ready.set_value(port); };
    runner = std::thread([this] { returned.set_value(runServer(options, pipeline)); });
    endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), ready.get_future().get());
  }
  ~DrainingServer() {
    stop.request_stop();
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
    runner.join();
  }
};

// A stop lets a request being handled finish and answers it (closing the connection after
// it), while connections waiting for a request are closed at once and new ones refused.
TEST(Server, StopLetsTheRequestsInFlightFinish) {
  DrainingServer server(std::chrono::hours(1));
  asio::io_context ioc;
  tcp::socket idle(ioc), slow(ioc);
  // Connections are taken in the order they came: the silent one is held (idle) by the
  // time the slow request is in its handler.
  idle.connect(server.endpoint);
  slow.connect(server.endpoint);
  asio::write(slow, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  server.entered.get_future().wait();

  server.stop.request_stop();
  const Drain begun = server.stopping.get_future().get();
  EXPECT_EQ(begun.inFlight, 1u);
  EXPECT_EQ(begun.limit, std::chrono::hours(1));
  char buf[64];
  boost::system::error_code ec;
  idle.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << "the idle connection stayed open";
  tcp::socket late(ioc);
  late.connect(server.endpoint, ec);
  EXPECT_TRUE(ec) << "a connection was taken after the stop";

  server.release.set_value();
  std::string answer;
  for (;;) {
    size_t n = slow.read_some(asio::buffer(buf), ec);
    answer.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_NE(answer.find("{\"slow\":true}"), std::string::npos) << answer;
  const Drain done = server.drained.get_future().get();
  EXPECT_EQ(done.inFlight, 1u);
  EXPECT_EQ(done.finished, 1u);
  auto returned = server.returned.get_future();
  returned.wait();
  EXPECT_TRUE(returned.get().has_value());
}

// A request that outlasts the drain limit does not hold the stop up: the drain is over
// (and reported) while its handler still runs.
TEST(Server, TheDrainEndsAtItsLimit) {
  DrainingServer server(std::chrono::milliseconds(0));
  asio::io_context ioc;
  tcp::socket slow(ioc);
  slow.connect(server.endpoint);
  asio::write(slow, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  server.entered.get_future().wait();

  server.stop.request_stop();
  const Drain done = server.drained.get_future().get();  // the handler is still held
  EXPECT_EQ(done.inFlight, 1u);
  EXPECT_EQ(done.finished, 0u);
  EXPECT_EQ(done.limit, std::chrono::milliseconds(0));
  server.release.set_value();
  auto returned = server.returned.get_future();
  returned.wait();
  EXPECT_TRUE(returned.get().has_value());
}

// A client connection to a server of the test's own, read with a deadline so that a
// connection the server wrongly keeps open fails the test instead of hanging it.
struct Client {
  asio::io_context ioc;
  tcp::socket socket{ioc};

  explicit Client(unsigned short port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  void send(const std::string& raw) { asio::write(socket, asio::buffer(raw)); }
  // Reads until `until` appears (or, with none, until the server closes) or the deadline
  // passes; `closed` tells whether the server closed the connection.
  std::string read(const std::string& until = "", bool* closed = nullptr) {
    std::string got;
    bool ended = false;
    char buf[4096];
    std::function<void()> next = [&] {
      socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        got.append(buf, n);
        if (ec) {
          ended = true;
          return;
        }
        if (!until.empty() && got.find(until) != std::string::npos) return;
        next();
      });
    };
    next();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(30));
    const bool late = !ioc.stopped();
    if (late) {
      socket.cancel();
      ioc.restart();
      ioc.run();
    }
    if (closed) *closed = ended && !late;
    return got;
  }
  // A request whose body waits for the 100 Continue: once that arrives, the server is
  // reading the body, so the connection is busy for sure.
  void startBusy() {
    send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(read("\r\n\r\n").rfind("HTTP/1.1 100 Continue", 0), 0u);
  }
  // Ends the busy request; the answer comes on a connection kept alive.
  void finishBusy() {
    send("abc");
    EXPECT_NE(read(R"("len":3})").find(R"("len":3})"), std::string::npos);
  }
};

const std::string healthThenClose = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

auto slotOptions(size_t maxConnections) {
  return [maxConnections](ServerOptions& o) {
    o.maxConnections = maxConnections;
    o.loopbackReserve = 0;
    o.headerTimeoutSeconds = 600;  // idle connections stay unless displaced
  };
}

TEST(Server, IdleConnectionGivesUpItsSlotToANewcomer) {
  TestServer own(slotOptions(2));
  Client busy(own.port);
  busy.startBusy();
  Client idle(own.port);  // accepted before the newcomer (the listen queue is in order)
  Client newcomer(own.port);
  newcomer.send(healthThenClose);
  bool closed = false;
  EXPECT_NE(newcomer.read("", &closed).find("{\"success\":true}"), std::string::npos);
  EXPECT_EQ(idle.read("", &closed), "");
  EXPECT_TRUE(closed) << "the idle connection was not closed";
  busy.finishBusy();
}

TEST(Server, NewcomerWithoutASlotIsClosedAtOnceThenIdleSlotsAreTaken) {
  TestServer own(slotOptions(2));
  Client first(own.port), second(own.port);
  first.startBusy();
  second.startBusy();
  // Every slot busy: the newcomer is accepted and closed unanswered, not left waiting.
  Client refused(own.port);
  refused.send(healthThenClose);
  bool closed = false;
  EXPECT_EQ(refused.read("", &closed), "");
  EXPECT_TRUE(closed);
  // Answered and kept alive, the first connection turns idle (just after its answer is
  // written: newcomers are refused until then), and the next newcomer takes its slot.
  first.finishBusy();
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    Client next(own.port);
    boost::system::error_code ec;
    asio::write(next.socket, asio::buffer(healthThenClose), ec);
    if (!ec) answer = next.read();
  }
  EXPECT_NE(answer.find("{\"success\":true}"), std::string::npos) << answer;
  EXPECT_EQ(first.read("", &closed), "");
  EXPECT_TRUE(closed);
  second.finishBusy();
}

TEST(Server, LoopbackPeersAreNotCappedPerAddress) {
  TestServer own([](ServerOptions& o) {
    o.perPeerConnections = 2;
    o.headerTimeoutSeconds = 600;
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(own.port));
    clients.back()->startBusy();
  }
  for (auto& c : clients) c->finishBusy();
}

TEST(Server, SecondListenerOnTakenPortFails) {
  ServerOptions opt;
  opt.address = "127.0.0.1";
  opt.port = server().port;
  Router router;
  Pipeline p;
  p.router = &router;
  auto st = runServer(opt, p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("listen tcp"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace quelta::http

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "http/http.h"

namespace quelta::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One server for the whole program, on a port the system picks.
struct TestServer {
  Router router;
  Pipeline pipeline;
  ServerOptions options;
  unsigned short port = 0;

  TestServer() {
    router.add("GET", "/health", [](const Request&, Response& r) {
      r.json(200, sortedObject({{"success", true}}));
    });
    router.add("POST", "/echo", [](const Request& q, Response& r) {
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
    std::thread([this] { (void)runServer(options, pipeline); }).detach();
    port = ready.get_future().get();
  }
};

TestServer& server() {
  static TestServer* s = new TestServer();
  return *s;
}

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

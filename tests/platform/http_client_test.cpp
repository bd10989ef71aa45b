// The platform HTTP client against a loopback server: streaming, statuses, redirects
// (followed for http, refused for other schemes), time limits, transfer encodings and
// the hooks that can stop a transfer.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <mutex>

#include "base/text.h"
#include "loopback_server.h"
#include "platform/http_client.h"

namespace quelta::net {
namespace {

using testing::Connection;
using testing::LoopbackServer;
using testing::ServerRequest;
using namespace std::chrono_literals;

// Sends requests with the HTTP client to servers on loopback addresses and checks what the caller
// gets back, then tests the URL and redirect rules with no network. Most transfer tests start a
// server, pass its URL to fetch and read the outcome from a Collected. Tests whose headers hook or
// sink must fail call send themselves. Servers record requests under a mutex, which the test also
// takes before reading them. The server has to exist before the URL is built, because the URL
// comes from it.
struct Collected {
  // Starts as an error, so a Collected that no request has filled cannot pass for a success.
  Result<HttpResponse> result = std::unexpected(Error("not sent"));
  std::string body;
  int chunks = 0;
  // Counted rather than flagged, so that a test can tell one call from a call for each redirect
  // hop.
  int hookCalls = 0;
  // A copy of the response as the headers hook saw it; it keeps its default value when the hook is
  // never called.
  HttpResponse hookSaw;
};

// The url argument overwrites request.url, so a test that passes its own request sets only the
// method, headers and body. Both callbacks accept everything, so a failed result comes from the
// client and not from them.
Collected fetch(const std::string& url, HttpClientOptions options = {},
                HttpRequest request = {}) {
  Collected c;
  request.url = url;
  auto client = newHttpClient(options);
  c.result = client->send(
      request,
      [&](const HttpResponse& r) -> Status {
        ++c.hookCalls;
        c.hookSaw = r;
        return {};
      },
      [&](std::span<const std::byte> piece) -> Status {
        ++c.chunks;
        // The length is passed explicitly, so zero bytes in a piece are kept.
        c.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      });
  return c;
}

std::string bigBody() {
  std::string s;
  for (int i = 0; s.size() < 1'000'000; ++i) s += cat("line ", i, "\n");
  return s;
}

TEST(HttpClient, StreamsA200BodyAndShowsTheHeadersOnce) {
  const std::string body = bigBody();
  LoopbackServer server([&](const ServerRequest&, Connection& c) {
    c.respond(200, body, {{"X-Release", "2.2.7"}, {"Content-Type", "application/octet-stream"}});
  });
  auto c = fetch(server.url("/file.bin"));
  ASSERT_TRUE(c.result) << c.result.error().text();
  EXPECT_EQ(c.result->status, 200);
  // The server sent "X-Release"; this lookup and the upper-case one below show that header names
  // match in any case.
  EXPECT_EQ(c.result->header("x-release"), "2.2.7");
  EXPECT_EQ(c.hookCalls, 1);
  EXPECT_EQ(c.hookSaw.status, 200);
  EXPECT_EQ(c.hookSaw.header("X-RELEASE"), "2.2.7");
  EXPECT_EQ(c.body.size(), body.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of a megabyte each, as
  // EXPECT_EQ would.
  EXPECT_TRUE(c.body == body);
  EXPECT_GT(c.chunks, 1) << "the body arrives in pieces, not as one block";
}

// A 404 still gives a result with a value, and its body goes through the sink like that of a 200.
// Callers must check the status themselves.
TEST(HttpClient, NonOkStatusIsAnAnswerNotAnError) {
  LoopbackServer server([](const ServerRequest&, Connection& c) { c.respond(404, "no such file"); });
  auto c = fetch(server.url("/missing"));
  ASSERT_TRUE(c.result) << c.result.error().text();
  EXPECT_EQ(c.result->status, 404);
  EXPECT_EQ(c.hookSaw.status, 404);
  EXPECT_EQ(c.body, "no such file");
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  // Declared before the server, as is the mutex, so both outlive the handler that refers to them.
  ServerRequest seen;
  std::mutex m;
  LoopbackServer server([&](const ServerRequest& r, Connection& c) {
    {
      std::lock_guard g(m);
      // Stored before the response goes out, so the copy is complete once fetch has returned
      // successfully.
      seen = r;
    }
    c.respond(200, "ok");
  });
  HttpRequest req;
  req.method = "POST";
  req.headers = {{"User-Agent", "Mozilla/5.0 (compatible; Quelta-Printer/1.0)"},
                 {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto c = fetch(server.url("/post?x=1"), {}, req);
  ASSERT_TRUE(c.result) << c.result.error().text();
  std::lock_guard g(m);
  EXPECT_EQ(seen.method, "POST");
  // The target keeps its query string.
  EXPECT_EQ(seen.target, "/post?x=1");
  EXPECT_EQ(seen.header("user-agent"), "Mozilla/5.0 (compatible; Quelta-Printer/1.0)");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

// Redirects: each entry maps a path to the raw Location it answers with.
class RedirectServer {
 public:
  // Answers a path found in the map with the given code and its Location, and any other path with
  // a 200 whose body names the path. The lookup uses the whole target, query included, so "/d" and
  // "/d?q=1" are different entries.
  explicit RedirectServer(std::map<std::string, std::string> redirects, int code = 302)
      : redirects_(std::move(redirects)),
        server_([this, code](const ServerRequest& r, Connection& c) {
          {
            std::lock_guard g(mu_);
            // Recorded before the answer is sent, so a hop the client has followed is already in
            // the list.
            seen_.push_back(r.method + " " + r.target);
          }
          auto it = redirects_.find(r.target);
          if (it != redirects_.end()) {
            // X-Hop marks the redirect's own response, which lets a test prove that the headers
            // hook was not shown it.
            c.respond(code, "moved", {{"Location", it->second}, {"X-Hop", "redirect"}});
          } else {
            c.respond(200, "final " + r.target, {{"X-Final", "yes"}});
          }
        }) {}
  std::string url(std::string_view p) const { return server_.url(p); }
  // Returns a copy made under the lock, so the caller can compare it while the server is still
  // running.
  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  std::map<std::string, std::string> redirects_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Must stay the last member: its handler uses the map, the mutex and the list, so they have to
  // be built before it and destroyed after it.
  LoopbackServer server_;
};

TEST(HttpClient, FollowsHttpRedirectsAndShowsOnlyTheFinalResponse) {
  // The second Location is relative to the path that sent it: from "/b/c" the directory is "/b/",
  // ".." leads to "/", and the result is "/d?q=1".
  RedirectServer server({{"/a", "/b/c"}, {"/b/c", "../d?q=1"}});
  auto c = fetch(server.url("/a"));
  ASSERT_TRUE(c.result) << c.result.error().text();
  EXPECT_EQ(c.result->status, 200);
  EXPECT_EQ(c.body, "final /d?q=1");
  EXPECT_EQ(c.hookCalls, 1);
  EXPECT_EQ(c.hookSaw.header("X-Final"), "yes");
  // A header that is absent reads as an empty string.
  EXPECT_EQ(c.hookSaw.header("X-Hop"), "");
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"GET /a", "GET /b/c", "GET /d?q=1"}));
}

TEST(HttpClient, PostRedirectedWith303BecomesGet) {
  // With 303 the follow-up request changes its method to GET, where the other redirect tests use
  // the default 302.
  RedirectServer server({{"/submit", "/done"}}, 303);
  HttpRequest req;
  req.method = "POST";
  req.body = "x=1";
  auto c = fetch(server.url("/submit"), {}, req);
  ASSERT_TRUE(c.result) << c.result.error().text();
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"POST /submit", "GET /done"}));
}

TEST(HttpClient, RefusesRedirectsToOtherSchemes) {
  for (std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    RedirectServer server({{"/r", target}});
    auto c = fetch(server.url("/r"));
    ASSERT_FALSE(c.result) << target;
    EXPECT_TRUE(c.result.error().is(errUnsupportedURL)) << c.result.error().text();
    // The 302 itself carries the body "moved", so an empty body here shows that the refused
    // redirect's own content is not handed to the caller either.
    EXPECT_EQ(c.body, "") << target;
    EXPECT_EQ(c.hookCalls, 0) << target;
    EXPECT_EQ(server.seen().size(), 1u) << target;
  }
}

TEST(HttpClient, StopsAfterTheRedirectLimit) {
  RedirectServer server(std::map<std::string, std::string>{{"/loop", "/loop"}});
  HttpClientOptions options;
  // The path redirects to itself. The first request is followed by redirects 1, 2 and 3, which
  // makes four requests; the fourth answer asks for one redirect too many and ends in an error.
  options.maxRedirects = 3;
  auto c = fetch(server.url("/loop"), options);
  ASSERT_FALSE(c.result);
  EXPECT_FALSE(c.result.error().is(errUnsupportedURL));
  EXPECT_FALSE(c.result.error().is(errTimeout));
  EXPECT_EQ(server.seen().size(), 4u) << "the first request and three redirects";
}

TEST(HttpClient, RefusesUrlsThatAreNotHttp) {
  // Besides other schemes, the list holds URLs with no scheme and http or https URLs with an empty
  // host. All give the same error, and the headers hook is not called.
  for (std::string url : {"", "file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1:9/x",
                          "/relative/path", "http://", "https:///nohost", "data:text/plain,hi"}) {
    auto c = fetch(url);
    ASSERT_FALSE(c.result) << quote(url);
    EXPECT_TRUE(c.result.error().is(errUnsupportedURL)) << quote(url) << " " << c.result.error().text();
    EXPECT_EQ(c.hookCalls, 0);
  }
}

TEST(HttpClient, TimesOutWhenTheServerStalls) {
  struct Case {
    const char* name;
    bool sendHead;
  };
  for (Case k : {Case{"before the headers", false}, Case{"inside the body", true}}) {
    LoopbackServer server([&](const ServerRequest&, Connection& c) {
      // The head promises 100 bytes and only 10 follow, so the client is left waiting for 90. The
      // time limit must therefore cover the body as well as the wait for the headers.
      if (k.sendHead) c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
      c.pause(20s);
    });
    HttpClientOptions options;
    // Far below the 20 seconds of the handler's pause, so the limit runs out first.
    options.timeout = 300ms;
    auto c = fetch(server.url("/slow"), options);
    ASSERT_FALSE(c.result) << k.name;
    EXPECT_TRUE(c.result.error().is(errTimeout)) << k.name << ": " << c.result.error().text();
  }
}

TEST(HttpClient, ABodyCutShortIsAnError) {
  LoopbackServer server([](const ServerRequest&, Connection& c) {
    // 14 of the promised 1000 bytes arrive before the response ends. The client must report this
    // as an error and not hand over a short body as complete; the check below tells it apart from
    // a timeout.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly this much");
  });
  auto c = fetch(server.url("/cut"));
  ASSERT_FALSE(c.result);
  EXPECT_FALSE(c.result.error().is(errTimeout)) << c.result.error().text();
}

// A server compresses only what the client says it can decode; either way the caller
// gets the plain body.
TEST(HttpClient, DecodesChunkedAndCompressedBodies) {
  static const unsigned char gz[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x4b, 0xce, 0xcf, 0x2d, 0x28,
      0x4a, 0x2d, 0x2e, 0x4e, 0x4d, 0x51, 0x48, 0xca, 0x4f, 0xa9, 0x54, 0x48, 0x1e, 0xe5, 0x8f,
      0xf2, 0x47, 0xf9, 0x23, 0x86, 0x0f, 0x00, 0x36, 0x40, 0xc5, 0xe2, 0x00, 0x04, 0x00, 0x00};
  // Built with an explicit size because the data contains zero bytes, at which a C string would
  // end.
  const std::string gzipped(reinterpret_cast<const char*>(gz), sizeof gz);
  std::string plain;
  // 64 copies of 16 characters, 1024 bytes in all.
  for (int i = 0; i < 64; ++i) plain += "compressed body ";

  struct Case {
    // The two full responses the server chooses between; for the plain chunked case they are the
    // same.
    std::string name, compressed, identity;
  };
  // Two chunks of 5 and 7 bytes and the empty chunk that ends the body; joined they read "hello,
  // world".
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
  const std::string identity = cat("HTTP/1.1 200 OK\r\nContent-Length: ", plain.size(),
                                   "\r\nConnection: close\r\n\r\n", plain);
  // Chunk sizes are written in hexadecimal, hence std::hex in the last case: the 45 compressed
  // bytes are split into 20 and 25, sent as "14" and "19". The split falls inside the compressed
  // data, so decoding has to carry on across chunks.
  std::vector<Case> cases = {
      {"chunked", chunked, chunked},
      {"gzip", cat("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: ", sizeof gz,
                   "\r\nConnection: close\r\n\r\n", gzipped),
       identity},
      {"gzip in chunks",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n" +
           cat(std::hex, 20, "\r\n", gzipped.substr(0, 20), "\r\n", sizeof gz - 20, "\r\n",
               gzipped.substr(20), "\r\n0\r\n\r\n"),
       identity},
  };
  for (const auto& k : cases) {
    LoopbackServer server([&](const ServerRequest& r, Connection& c) {
      // A client that does not announce gzip gets the identity response, so the test holds for
      // builds with and without decompression.
      bool gzipOk = r.header("Accept-Encoding").find("gzip") != std::string::npos;
      c.write(gzipOk ? k.compressed : k.identity);
    });
    auto c = fetch(server.url("/enc"));
    ASSERT_TRUE(c.result) << k.name << ": " << c.result.error().text();
    EXPECT_EQ(c.body, k.name == "chunked" ? std::string("hello, world") : plain) << k.name;
  }
}

TEST(HttpClient, HeadersHookCanStopTheTransfer) {
  const std::string body = bigBody();
  LoopbackServer server([&](const ServerRequest&, Connection& c) { c.respond(500, body); });
  const Error stop("status 500, not reading on");
  int sinkCalls = 0;
  auto client = newHttpClient({});
  auto r = client->send(
      HttpRequest{"GET", server.url("/x"), {}, {}},
      [&](const HttpResponse& resp) -> Status {
        // The hook's error ends the transfer, and send returns that same error, so the caller can
        // recognise its own reason.
        if (resp.status != 200) return fail(stop);
        return {};
      },
      [&](std::span<const std::byte>) -> Status {
        ++sinkCalls;
        return {};
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(stop)) << r.error().text();
  // The hook runs before any body byte is delivered, so none of the large body reaches the sink.
  EXPECT_EQ(sinkCalls, 0);
}

TEST(HttpClient, SinkErrorStopsTheTransfer) {
  const std::string body = bigBody();
  LoopbackServer server([&](const ServerRequest&, Connection& c) { c.respond(200, body); });
  const Error diskFull("write: no space left on device");
  size_t received = 0;
  auto client = newHttpClient({});
  // The empty braces stand for the headers hook: a request can be sent without one.
  auto r = client->send(HttpRequest{"GET", server.url("/x"), {}, {}}, {},
                        [&](std::span<const std::byte> piece) -> Status {
                          // Counted before the piece is refused, so the total includes it. It
                          // stays below the full body only if the client delivers in pieces and
                          // stops at the error.
                          received += piece.size();
                          return fail(diskFull);
                        });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(diskFull)) << r.error().text();
  EXPECT_LT(received, body.size());
}

TEST(HttpClient, EmptyBodyStillCallsTheHeadersHook) {
  LoopbackServer server([](const ServerRequest&, Connection& c) { c.respond(204, ""); });
  auto c = fetch(server.url("/empty"));
  ASSERT_TRUE(c.result) << c.result.error().text();
  // The hook does not depend on a first piece of body arriving: a 204 has none and still triggers
  // it once.
  EXPECT_EQ(c.hookCalls, 1);
  EXPECT_EQ(c.result->status, 204);
  EXPECT_EQ(c.body, "");
}

TEST(HttpClient, ConnectionRefusedIsATransportError) {
  unsigned short port;
  {
    // Lives only long enough to obtain a port number. Once the scope ends nothing listens there,
    // so the connection below is refused.
    LoopbackServer gone([](const ServerRequest&, Connection&) {});
    port = gone.port();
  }
  auto c = fetch(cat("http://127.0.0.1:", port, "/"));
  ASSERT_FALSE(c.result);
  EXPECT_FALSE(c.result.error().is(errUnsupportedURL));
  // Transport errors begin with the request's label, the method and the quoted URL.
  EXPECT_TRUE(c.result.error().text().starts_with(cat("Get \"http://127.0.0.1:", port, "/\": ")))
      << c.result.error().text();
}

// A redirect chain between two loopback servers, the one on 127.0.0.2 counting as a
// public address (the client judges the address each hop is connected to).
struct TwoServers {
  LoopbackServer inside{[](const ServerRequest& r, Connection& c) {
    // Redirects to whatever follows the four characters "/out": "/out/local.png" leads to
    // "/local.png", and "/out" followed by a full URL leads to that URL.
    if (r.target.starts_with("/out")) {
      c.respond(302, "moved", {{"Location", r.target.substr(4)}});
    } else {
      c.respond(200, "inside " + r.target);
    }
  }};
  // Declared after the inside server because its handler asks that one for its URL. The handler
  // keeps a pointer to this object, so a TwoServers must stay where it was built.
  LoopbackServer outside{[this](const ServerRequest& r, Connection& c) {
                           if (r.target == "/to-inside") {
                             c.respond(302, "moved", {{"Location", inside.url("/secret")}});
                           } else if (r.target == "/to-inside-by-name") {
                             std::string url = inside.url("/secret");
                             // Swaps the 9 characters of the address for a name and keeps the
                             // port, so the Location itself shows no private address and only the
                             // connection reveals it.
                             url.replace(url.find("127.0.0.1"), 9, "localhost");
                             c.respond(302, "moved", {{"Location", url}});
                           } else if (r.target == "/to-outside") {
                             c.respond(301, "moved", {{"Location", "/image"}});
                           } else {
                             c.respond(200, "outside " + r.target);
                           }
                         },
                         "127.0.0.2"};
  HttpClientOptions options() const {
    HttpClientOptions o;
    o.isPrivate = [](std::string_view ip) { return ip != "127.0.0.2" && isPrivateAddress(ip); };
    return o;
  }
};

TEST(HttpClient, RefusesARedirectFromAPublicToAPrivateAddress) {
  TwoServers s;
  auto c = fetch(s.outside.url("/to-inside"), s.options());
  ASSERT_FALSE(c.result);
  EXPECT_TRUE(c.result.error().is(errPrivateRedirect)) << c.result.error().text();
  // The message names the URL the caller asked for, not the private one it was redirected to.
  EXPECT_EQ(c.result.error().text(), cat("Get ", quote(s.outside.url("/to-inside")), ": redirect to a private address"));
  EXPECT_EQ(c.hookCalls, 0);
  EXPECT_EQ(c.body, "");
  // The hop is judged before its request is sent: the private server never hears of it.
  EXPECT_EQ(s.inside.requests(), 0);
  // Also when the hop names it by a name that leads there.
  auto byName = fetch(s.outside.url("/to-inside-by-name"), s.options());
  ASSERT_FALSE(byName.result);
  EXPECT_TRUE(byName.result.error().is(errPrivateRedirect)) << byName.result.error().text();
  EXPECT_EQ(s.inside.requests(), 0);
}

TEST(HttpClient, FollowsRedirectsThatStayPublicOrStartPrivate) {
  TwoServers s;
  auto pub = fetch(s.outside.url("/to-outside"), s.options());
  ASSERT_TRUE(pub.result) << pub.result.error().text();
  EXPECT_EQ(pub.body, "outside /image");
  // A private address may send the client anywhere, a public one back to it not.
  auto out = fetch(s.inside.url("/out" + s.outside.url("/img")), s.options());
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.body, "outside /img");
  auto within = fetch(s.inside.url("/out/local.png"), s.options());
  ASSERT_TRUE(within.result) << within.result.error().text();
  EXPECT_EQ(within.body, "inside /local.png");
  // Private, then public, then private again: having started at a private address does not earn
  // the right to return to one.
  auto back = fetch(s.inside.url("/out" + s.outside.url("/to-inside")), s.options());
  ASSERT_FALSE(back.result);
  EXPECT_TRUE(back.result.error().is(errPrivateRedirect)) << back.result.error().text();
}

TEST(RedirectRules, PrivateAddresses) {
  struct Case {
    const char* ip;
    bool isPrivate;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true}, {"10.0.0.1", true},
      {"10.255.255.255", true},   {"172.16.0.1", true},      {"172.31.255.255", true},
      {"172.15.255.255", false},  {"172.32.0.0", false},     {"192.168.1.10", true},
      {"192.169.0.1", false},     {"169.254.169.254", true}, {"169.253.0.1", false},
      {"100.64.0.1", true},       {"100.127.255.255", true}, {"100.63.255.255", false},
      {"100.128.0.0", false},     {"0.0.0.0", true},         {"0.0.0.1", false},
      {"198.18.0.3", false},      {"198.19.255.255", false}, {"8.8.8.8", false},
      {"1.1.1.1", false},         {"::1", true},             {"[::1]", true},
      {"::", true},               {"0:0:0:0:0:0:0:1", true}, {"::2", false},
      {"fe80::1", true},          {"fe80::1%eth0", true},    {"febf:ffff::1", true},
      {"fec0::1", false},         {"fc00::1", true},         {"fd12:3456::1", true},
      {"fe00::1", false},         {"2001:db8::1", false},    {"2606:4700::1111", false},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false},
      {"::ffff:7f00:1", true},    {"", false},               {"localhost", false},
      {"127.1", false},           {"010.0.0.1", false},      {"1.2.3.4.5", false},
      {"256.0.0.1", false},       {"1:2:3:4:5:6:7:8:9", false}, {"1::2::3", false},
  };
  // Text that is no well-formed address, such as a host name, "127.1" or an octet with a leading
  // zero, gives false. A false therefore does not prove that the address is public.
  for (const auto& c : cases) EXPECT_EQ(isPrivateAddress(c.ip), c.isPrivate) << c.ip;
}

TEST(RedirectRules, ChainsOfHops) {
  struct Hop {
    const char* scheme;
    const char* ip;
  };
  struct Case {
    // When set, a chain that has reached https may not go back to http; when not set, the second
    // case makes that very step and is allowed.
    bool keepHttps;
    std::vector<Hop> hops;
    // Counted from 0, so 1 means that the first redirect was refused.
    int refusedHop;  // -1: every hop allowed
    const Error* why;
  };
  const std::vector<Case> cases = {
      {false, {{"http", "127.0.0.1"}, {"http", "10.0.0.2"}, {"http", "93.184.216.34"}}, -1, nullptr},
      {false, {{"https", "93.184.216.34"}, {"http", "93.184.216.35"}}, -1, nullptr},
      {false, {{"https", "93.184.216.34"}, {"https", "127.0.0.1"}}, 1, &errPrivateRedirect},
      {false, {{"http", "192.168.0.5"}, {"http", "8.8.8.8"}, {"http", "192.168.0.5"}}, 2, &errPrivateRedirect},
      {false, {{"http", ""}, {"http", "::1"}}, 1, &errPrivateRedirect},
      {false, {{"http", "93.184.216.34"}, {"http", "::ffff:169.254.169.254"}}, 1, &errPrivateRedirect},
      {true, {{"http", "127.0.0.1"}, {"https", "127.0.0.1"}, {"http", "127.0.0.1"}}, 2, &errInsecureRedirect},
      {true, {{"HTTPS", "93.184.216.34"}, {"HTTP", "93.184.216.34"}}, 1, &errInsecureRedirect},
      {true, {{"http", "93.184.216.34"}, {"http", "93.184.216.35"}, {"https", "93.184.216.36"}}, -1, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    // A new chain for each case, because it remembers the hops it has seen.
    RedirectChain chain(isPrivateAddress, k.keepHttps);
    int refused = -1;
    std::optional<Error> why;
    for (size_t h = 0; h < k.hops.size() && refused < 0; ++h) {
      Status st = chain.scheme(k.hops[h].scheme);
      // Asked only if the scheme was accepted, in the order a real hop goes: the scheme is known
      // before there is a connection. A hop that breaks both rules would report the scheme's
      // error.
      if (st) st = chain.connectedTo(k.hops[h].ip);
      if (!st) {
        refused = static_cast<int>(h);
        why = st.error();
      }
    }
    EXPECT_EQ(refused, k.refusedHop) << "case " << i;
    if (k.why) {
      // Stops the test here when nothing was refused, since the next line reads the optional.
      ASSERT_TRUE(why) << "case " << i;
      EXPECT_TRUE(why->sameAs(*k.why)) << "case " << i << ": " << why->text();
    }
  }
}

TEST(HttpUrl, SchemeAndFetchability) {
  EXPECT_EQ(urlScheme("HTTPS://x"), "https");
  EXPECT_EQ(urlScheme("a+b.c-d:rest"), "a+b.c-d");
  EXPECT_EQ(urlScheme("1http://x"), "");
  EXPECT_EQ(urlScheme("/path:x"), "");
  EXPECT_EQ(urlScheme(""), "");
  EXPECT_TRUE(checkFetchableURL("http://127.0.0.1:8/x"));
  EXPECT_TRUE(checkFetchableURL("HTTPS://user@host"));
  EXPECT_FALSE(checkFetchableURL("http:relative"));
  EXPECT_FALSE(checkFetchableURL("http://user@/x"));
}

TEST(HttpUrl, ResolvesRedirectTargetsLikeABrowser) {
  // The examples of RFC 3986 section 5.4 and a few redirect shapes.
  const std::string base = "http://a/b/c/d;p?q";
  // A relative reference replaces the last segment of the base, so "g" lands in "/b/c/". Steps
  // above the root are dropped: "../../../g" climbs from "/b/c/" to "/" in two steps and the third
  // changes nothing. Fragments are removed, and a bare host gets the path "/".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:8443/x/../y?z#f", "https://other:8443/y?z"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolveReference(base, ref), want) << ref;
  EXPECT_EQ(resolveReference("http://h:1", "x"), "http://h:1/x");
}

// Only the method's first letter stays a capital, and the URL is quoted even when it is empty.
TEST(HttpUrl, RequestLabelNamesMethodAndUrl) {
  EXPECT_EQ(requestLabel(HttpRequest{"GET", "http://h/x", {}, {}}), "Get \"http://h/x\"");
  EXPECT_EQ(requestLabel(HttpRequest{"POST", "", {}, {}}), "Post \"\"");
}

}  // namespace
}  // namespace quelta::net

/*
 * Sends requests through serve against three small routes and checks the answer together with its
 * traces: the access lines, the fault reports and the number of handler runs. Fixture wires the
 * router, the pipeline and the recording callbacks together, so a test can also prove that
 * something did not happen. Its lists and counter only grow, which is why tests looping over cases
 * build a new one each time. The remaining tests call the helpers for route matching, client
 * addresses, IP literals and query decoding directly.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "http/http.h"

namespace quelta::http {
namespace {

// Must stay where it was built: the handlers and callbacks capture this, and the pipeline points
// at the router member. A copy would go on recording into the original.
struct Fixture {
  Router router;
  std::vector<std::string> access, faults;
  // Counts runs of /health and /print; the /boom handler does not touch it.
  int handlerRuns = 0;
  Pipeline pipeline;
  Fixture() {
    router.add("GET", "/health", Access::open, [this](const Request&, Response& r) {
      ++handlerRuns;
      r.json(200, sortedObject({{"success", true}}));
    });
    router.add("POST", "/print", Access::pos, [this](const Request&, Response& r) {
      ++handlerRuns;
      r.json(200, sortedObject({{"success", true}}));
    });
    // Sets a complete 200 answer before it throws, so the test for faults also shows that an
    // answer already filled in is dropped.
    router.add("GET", "/boom", Access::open, [](const Request&, Response& r) {
      r.json(200, Json::object());
      throw std::runtime_error("index out of range");
    });
    pipeline.router = &router;
    // The line arrives as a view, so it is stored as a string of its own that lasts beyond the
    // callback.
    pipeline.accessLog = [this](std::string_view l) { access.emplace_back(l); };
    pipeline.faultReport = [this](std::string_view l) { faults.emplace_back(l); };
    // run gives neither a Host nor a peer address, the things the guard judges by, so the guard is
    // off for these tests.
    pipeline.guard.enabled = false;
  }
  // The path is handed over as already decoded and the query as raw text. clientIP is the address
  // that the access line starts with.
  Response run(std::string method, std::string path, std::string query = "",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.rawQuery = std::move(query);
    r.protocol = "HTTP/1.1";
    r.headers = std::move(headers);
    r.clientIP = "127.0.0.1";
    return serve(pipeline, std::move(r));
  }
};

// Expected alike on 200, 204, 404 and 500 answers, with or without a handler. The star fits the
// open and pos routes used here; a private route would not send it to each page.
void expectCors(const Response& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
  EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(r.header("Access-Control-Max-Age"), "600");
}

TEST(Pipeline, HealthAnswersWithCorsAndOneAccessLine) {
  Fixture f;
  Response r = f.run("GET", "/health", "x=1&y", {{"User-Agent", "curl/7.88"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  expectCors(r);
  ASSERT_EQ(f.access.size(), 1u);
  // Only the time stamp and the duration are matched by shape, since they change from run to run.
  // The query must appear as it was sent, including the y without a value, and regex_match covers
  // the whole line up to its newline.
  std::regex form(
      R"re(API: 127\.0\.0\.1 - \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] "GET /health\?x=1&y HTTP/1\.1" 200 [0-9.]+(ns|µs|ms|s) "curl/7\.88" ""\n)re");
  EXPECT_TRUE(std::regex_match(f.access[0], form)) << f.access[0];
}

// The path arrives percent-decoded and the User-Agent is the caller's own: neither can end
// the access line and write one of its own.
TEST(Pipeline, AccessLineEscapesTheCallersText) {
  Fixture f;
  f.run("GET", "/nowhere\r\nAPI: 10.0.0.1 - forged", "", {{"User-Agent", "a\"b\nc"}});
  ASSERT_EQ(f.access.size(), 1u);
  const std::string& line = f.access[0];
  // The first newline being the last character proves there is just one line; a missing newline
  // fails as well.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  // In the raw literal \r and \n are a backslash and a letter, which is how the control characters
  // must appear in the log.
  EXPECT_NE(line.find(R"("GET /nowhere\r\nAPI: 10.0.0.1 - forged HTTP/1.1" 404 )"), std::string::npos) << line;
  // The quote is escaped too, since a bare one would end the User-Agent field early.
  EXPECT_NE(line.find(R"( "a\"b\nc" "")"), std::string::npos) << line;
}

// The three paths are a known route, an unknown one and one with a trailing slash. The last must
// answer 204 and not redirect, because browsers treat a redirected preflight as failed.
TEST(Pipeline, PreflightAnswers204ForEveryPathWithoutHandler) {
  for (const char* path : {"/print", "/nowhere", "/health/"}) {
    Fixture f;
    Response r = f.run("OPTIONS", path);
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_TRUE(r.body.empty());
    expectCors(r);
    EXPECT_EQ(f.handlerRuns, 0);
    EXPECT_EQ(f.access.size(), 1u);
  }
}

// A known path with the wrong method is answered just like an unknown path, with 404 and not 405,
// and still leaves one access line.
TEST(Pipeline, UnknownRouteAndWrongMethodAre404PlainText) {
  for (auto [method, path] : {std::pair{"GET", "/print"}, std::pair{"POST", "/health"},
                              std::pair{"GET", "/nowhere"}, std::pair{"PUT", "/print"}}) {
    Fixture f;
    Response r = f.run(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    expectCors(r);
    EXPECT_EQ(f.access.size(), 1u);
  }
}

TEST(Router, StarSegmentMatchesOneNonEmptySegment) {
  Router router;
  int hits = 0;
  // The star takes exactly one whole segment, so an empty segment or two segments in its place do
  // not match.
  router.add("GET", "/jobs/*/preview.png", Access::pos, [&](const Request&, Response&) { ++hits; });
  router.add("GET", "/jobs", Access::pos, [&](const Request&, Response&) {});
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/jobs/0a1b2c3d4e5f/preview.png", true},
      {"/jobs/x/preview.png", true},
      {"/jobs//preview.png", false},        // an empty segment
      {"/jobs/a/b/preview.png", false},     // two segments
      {"/jobs/a/preview.png/", false},
      {"/jobs/a/preview.pngx", false},
      {"/jobs/a", false},
      {"/jobs/*/preview", false},
      {"/jobs", true},                      // exact routes as before
      {"/jobs/", false},
  };
  // Only the lookup is tested: find returns a null pointer when no route fits, and no handler is
  // run.
  for (const auto& [path, matches] : cases) EXPECT_EQ(router.find("GET", path) != nullptr, matches) << path;
  EXPECT_EQ(router.find("POST", "/jobs/a/preview.png"), nullptr);
  // A trailing slash is redirected to the pattern's form like any other route.
  EXPECT_EQ(router.redirectTarget("GET", "/jobs/a/preview.png/"), "/jobs/a/preview.png");
}

// A slash too many is redirected only if the path without it has a route for the same method: GET
// /print/ is 404 because /print takes only POST. The query is carried over, so /health/ with a=b
// leads to /health?a=b.
TEST(Pipeline, TrailingSlashRedirectsBeforeMiddleware) {
  struct Case {
    const char *method, *path, *query;
    // POST gets 307 because the client must then repeat the method and the body; after a 301 many
    // clients would go on with a GET.
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/health/", "", 301, "/health"},
      {"GET", "/health/", "a=b", 301, "/health?a=b"},
      {"POST", "/print/", "", 307, "/print"},
      {"GET", "/print/", "", 404, ""},  // no GET route to redirect to
  };
  for (const auto& c : cases) {
    Fixture f;
    Response r = f.run(c.method, c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.header("Location"), c.location);
    // A redirect leaves before the CORS headers and the access line are added. The 404 row takes
    // the normal way and has both, so it is left out.
    if (c.status != 404) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
      EXPECT_TRUE(f.access.empty());
    }
  }
}

// The exception must not leave serve. The caller gets a 500 without any detail, the exception's
// text goes to the fault report, and the same pipeline answers the next request.
TEST(Pipeline, HandlerFaultAnswers500EmptyAndServesOn) {
  Fixture f;
  Response r = f.run("GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  expectCors(r);
  ASSERT_EQ(f.faults.size(), 1u);
  EXPECT_NE(f.faults[0].find("index out of range"), std::string::npos);
  EXPECT_EQ(f.run("GET", "/health").status, 200);
}

TEST(Pipeline, OversizedBodyIs413InTheEnvelope) {
  Fixture f;
  // Built by hand because run has no way to set bodyTooLarge. The flag alone brings the 413, with
  // no body present, and the handler must not run.
  Request r;
  r.method = "POST";
  r.path = "/print";
  r.protocol = "HTTP/1.1";
  r.bodyTooLarge = true;
  Response res = serve(f.pipeline, r);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, R"({"error":"Request body too large","success":false})");
  EXPECT_EQ(f.handlerRuns, 0);
}

TEST(ClientAddress, ForwardingHeaders) {
  // want: the named client, or nullptr for the peer itself.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {{}, nullptr},
      {{{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "203.0.113.5"},
      {{{"X-Forwarded-For", "203.0.113.5, nonsense"}}, nullptr},
      {{{"X-Forwarded-For", "bad"}, {"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
      {{{"X-Real-IP", "::1"}}, "::1"},
      {{{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
      {{{"X-Forwarded-For", ""}}, nullptr},
      {{{"X-Real-IP", "256.1.1.1"}}, nullptr},
      {{{"X-Real-IP", "01.2.3.4"}}, nullptr},
      {{{"X-Real-IP", "::ffff:01.2.3.4"}}, nullptr},
      {{{"X-Real-IP", "::ffff:192.0.2.1"}}, "::ffff:192.0.2.1"},
  };
  for (const auto& c : cases) {
    Request r;
    r.headers = c.headers;
    // Both loopback forms are tried. Where want is null the expected result is the peer itself, so
    // it changes with the loop.
    for (const char* peer : {"127.0.0.1", "::1"})
      EXPECT_EQ(clientAddress(r, peer), c.want ? c.want : peer);
    // Only a program on this computer may name another client: a peer on the network is
    // its own address whatever it writes.
    EXPECT_EQ(clientAddress(r, "10.0.0.9"), "10.0.0.9");
  }
}

TEST(LoopbackAddress, Forms) {
  struct Case {
    const char* ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"128.0.0.1", false}, {"10.0.0.1", false},
      {"198.18.0.2", false},     {"::2", false},        {"127.0.0", false},
      {"", false},               {"fe80::1", false},    {"127.0.0.1.5", false},
      // Every text form of those addresses, and no other text.
      {"0:0:0:0:0:0:0:1", true}, {"::ffff:7f00:1", true}, {"0:0:0:0:0:ffff:127.0.0.1", true},
      {"::FFFF:127.0.0.1", true}, {"127.0.0.01", false},  {"[::1]", false},
      {"::1%lo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackAddress(c.ip), c.loopback) << c.ip;
}

// One rule for dotted quads, alone or at the end of an IPv6 address: decimal 0 to 255
// without leading zeros.
TEST(IPLiteral, AddressForms) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"01.2.3.4", false},
      {"1.2.3.04", false},
      {"1.2.3.00", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.", false},
      {"1.2.3.-4", false},
      {"", false},
      {"::", true},
      {"::1", true},
      {"2001:db8::1", true},
      {"2001:db8:0:0:0:0:0:1", true},
      {"2001:db8:0:0:0:0:0:0:1", false},
      {"2001:db8::1::2", false},
      {"12345::1", false},
      {"2001:db8:", false},
      {"::ffff:192.0.2.1", true},
      {"::ffff:0.0.0.0", true},
      {"::192.0.2.1", true},
      {"::ffff:01.2.3.4", false},
      {"::ffff:1.2.3.04", false},
      {"::ffff:256.1.1.1", false},
      {"::ffff:1.2.3", false},
      {"0:0:0:0:0:ffff:192.0.2.1", true},
      {"0:0:0:0:0:0:ffff:192.0.2.1", false},
      {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPLiteral(c.text), c.valid) << c.text;
}

// Of repeated keys the first wins. In a query both %20 and + become a space, and a missing key
// gives an empty optional.
TEST(RequestQuery, FirstValueDecoded) {
  Request r;
  r.rawQuery = "printer_type=label&printer_type=bill&x=a%20b+c";
  EXPECT_EQ(r.query("printer_type"), "label");
  EXPECT_EQ(r.query("x"), "a b c");
  EXPECT_FALSE(r.query("missing"));
  // An escaped slash becomes an ordinary one, and a malformed escape such as %zz is kept as
  // written instead of failing the path.
  EXPECT_EQ(decodePath("/a%2Fb%zz"), "/a/b%zz");
}

}  // namespace
}  // namespace quelta::http

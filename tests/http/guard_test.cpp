/*
 * Checks which requests the guard refuses and what a caller's page may read of the answers. The
 * table tests build a request by hand, pass it to crossSiteRefusal under a chosen access and
 * policy, and compare one number, so a row reads as a rule. Other tests cover the written forms of
 * origins, matching against a trusted list, and the log that counts calls per origin. The last
 * ones send requests through serve with a router, which shows that a refusal comes before the
 * handler and which CORS headers go with it.
 */
#include "http/guard.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelta::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The peer lands in peerIP and defaults to loopback, so a test about Host or Origin is not refused
// because of where the call comes from. No Host is added: a test that leaves it out of the headers
// is testing a request without one.
Request makeRequest(std::string method, std::string path, Headers headers, std::string peer = "127.0.0.1") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.peerIP = std::move(peer);
  return r;
}

// Reduces the optional refusal to a number that a table can hold: 0 when crossSiteRefusal returns
// nothing, else its status. The error text is checked on the way, so a 421 has to say "Forbidden"
// just as a 403 does.
int decide(const GuardOptions& opt, const Request& r, Access access) {
  auto got = crossSiteRefusal(opt, r, access);
  if (got) {
    EXPECT_EQ(got->error, "Forbidden");
  }
  return got ? got->status : 0;
}

constexpr Access open = Access::open, pos = Access::pos, priv = Access::private_, admin = Access::admin,
                 adminPos = Access::adminPos;

// Who may call each access, with trusted origins or none, from this computer or another.
TEST(CrossSiteGuard, EveryAccessFollowsItsRule) {
  const std::vector<std::string> none, trusted = {"https://pos.example.com", "http://localhost:3000",
                                                  "https://*.shop.vn"};
  struct Case {
    Access access;
    // Refers to none or trusted above, so each row shows by name which policy it is under.
    const std::vector<std::string>& list;
    const char* peer;
    const char* origin;  // nullptr: none (a program)
    const char* host;
    bool remoteAdmin;
    // Of the two refusals, 403 is about the origin or the peer, and 421 is about a Host that does
    // not name this computer.
    int want;  // 0: passes
  } cases[] = {
      // open: anyone, from anywhere, with any Host.
      {open, none, "203.0.113.9", "https://evil.example", "attacker.example:9020", false, 0},
      {open, trusted, "192.168.1.20", "https://evil.example", "attacker.example:9020", false, 0},
      // pos: any page while no origin is trusted, from the shop's network too.
      {pos, none, "127.0.0.1", "https://evil.example", "localhost:9020", false, 0},
      {pos, none, "192.168.1.20", "https://pos.example", "192.168.1.10:9020", false, 0},
      {pos, none, "192.168.1.20", nullptr, "192.168.1.10:9020", false, 0},
      {pos, trusted, "192.168.1.20", "https://pos.example.com", "192.168.1.10:9020", false, 0},
      {pos, trusted, "127.0.0.1", "HTTPS://POS.EXAMPLE.COM:443", "localhost:9020", false, 0},
      {pos, trusted, "127.0.0.1", "https://a.shop.vn", "localhost:9020", false, 0},
      {pos, trusted, "127.0.0.1", "https://evil.example", "localhost:9020", false, 403},
      {pos, trusted, "127.0.0.1", "null", "localhost:9020", false, 403},
      {pos, trusted, "127.0.0.1", "http://pos.example.com", "localhost:9020", false, 403},
      {pos, trusted, "127.0.0.1", "https://shop.vn", "localhost:9020", false, 403},
      {pos, trusted, "127.0.0.1", "http://localhost:9020", "localhost:9020", false, 0},  // the own page
      {pos, trusted, "127.0.0.1", nullptr, "localhost:9020", false, 0},
      // pos: a site rebound to this address names its own host.
      {pos, none, "127.0.0.1", nullptr, "attacker.example:9020", false, 421},
      {pos, none, "127.0.0.1", "http://attacker.example:9020", "attacker.example:9020", false, 421},
      // private: this computer, no other site's page even while none is trusted.
      {priv, none, "127.0.0.1", nullptr, "localhost:9020", false, 0},
      {priv, none, "::1", "http://localhost:9020", "localhost:9020", false, 0},
      {priv, none, "127.0.0.1", "http://127.0.0.1:9020", "127.0.0.1:9020", false, 0},
      {priv, none, "127.0.0.1", "https://evil.example", "localhost:9020", false, 403},
      {priv, none, "127.0.0.1", "https://pos.example.com", "localhost:9020", false, 403},
      {priv, none, "127.0.0.1", "null", "localhost:9020", false, 403},
      {priv, none, "127.0.0.1", "http://localhost:9020", "127.0.0.1:9020", false, 403},  // not the same origin
      {priv, trusted, "127.0.0.1", "https://pos.example.com", "localhost:9020", false, 0},
      {priv, trusted, "127.0.0.1", "https://evil.example", "localhost:9020", false, 403},
      {priv, none, "192.168.1.20", nullptr, "192.168.1.10:9020", false, 403},
      {priv, none, "192.168.1.20", nullptr, "192.168.1.10:9020", true, 0},
      {priv, trusted, "192.168.1.20", "https://pos.example.com", "192.168.1.10:9020", true, 0},
      {priv, none, "192.168.1.20", "https://evil.example", "192.168.1.10:9020", true, 403},
      {priv, none, "127.0.0.1", nullptr, "attacker.example:9020", false, 421},
      // admin: as private.
      {admin, none, "127.0.0.1", nullptr, "localhost:9020", false, 0},
      {admin, none, "127.0.0.1", "http://localhost:9020", "localhost:9020", false, 0},
      {admin, none, "127.0.0.1", "https://evil.example", "localhost:9020", false, 403},
      {admin, trusted, "127.0.0.1", "http://localhost:3000", "localhost:9020", false, 0},
      {admin, trusted, "127.0.0.1", "http://localhost:3001", "localhost:9020", false, 403},
      {admin, none, "192.168.1.20", nullptr, "192.168.1.10:9020", false, 403},
      {admin, none, "", nullptr, "localhost:9020", false, 403},  // no peer known: not this computer
      {admin, none, "198.18.0.2", nullptr, "198.18.0.1:9020", true, 0},
      {admin, none, "127.0.0.1", nullptr, "attacker.example:9020", false, 421},
      // adminPos: origins as pos, peers as admin.
      {adminPos, none, "127.0.0.1", "https://elsewhere.example", "localhost:9020", false, 0},
      {adminPos, none, "127.0.0.1", "null", "localhost:9020", false, 0},
      {adminPos, trusted, "127.0.0.1", "https://elsewhere.example", "localhost:9020", false, 403},
      {adminPos, trusted, "127.0.0.1", "https://pos.example.com", "localhost:9020", false, 0},
      {adminPos, none, "192.168.1.20", "https://pos.example", "192.168.1.10:9020", false, 403},
      {adminPos, none, "192.168.1.20", "https://pos.example", "192.168.1.10:9020", true, 0},
      {adminPos, none, "127.0.0.1", nullptr, "attacker.example:9020", false, 421},
  };
  for (const auto& c : cases) {
    GuardOptions opt;
    // No row uses these names as its Host; HostsThatNameThisComputer below is where they are
    // matched.
    opt.hostNames = {"TILL-01", "till-01.local"};
    // The guard asks for its policy through a callable. This one refers to the current row, which
    // holds because decide runs before the iteration ends.
    opt.policy = [&] { return AccessPolicy{c.list, c.remoteAdmin}; };
    Headers headers = {{"Host", c.host}};
    // A missing Origin and the text "null" are different cases. Without the header the caller
    // counts as a program, and private passes from loopback; "null" is what browsers send for an
    // opaque origin, and private refuses it with 403.
    if (c.origin) headers.emplace_back("Origin", c.origin);
    // A forged forwarding header changes nothing: the peer decides.
    headers.emplace_back("X-Forwarded-For", "127.0.0.1");
    // Rows have no names, so the message spells out the whole case: access, peer, origin, host and
    // both policy settings.
    EXPECT_EQ(decide(opt, makeRequest("GET", "/x", headers, c.peer), c.access), c.want)
        << accessName(c.access) << " from " << c.peer << " Origin " << (c.origin ? c.origin : "(none)") << " Host "
        << c.host << (c.list.empty() ? "" : " trusted list") << (c.remoteAdmin ? " remote admin" : "");
  }
}

// A POST a website could send without the browser asking (a form post, a beacon, an
// opaque request) never reaches a handler, whatever the route.
TEST(CrossSiteGuard, PostsSentWithoutCorsAreRefused) {
  // The requests have a local Host, a loopback peer and no Origin, so nothing but Sec-Fetch-Mode
  // can cause a refusal. The cors and same-origin rows confirm this by passing under every access
  // in the loop.
  GuardOptions opt;
  struct Case {
    // "Navigate " with a capital and a trailing blank must be refused like "navigate", so the
    // value can't be compared byte for byte.
    const char* mode;
    int want;
  } cases[] = {{"navigate", 403}, {"no-cors", 403}, {"Navigate ", 403}, {"cors", 0}, {"same-origin", 0}};
  // Open is in the list on purpose: it accepts any origin and any Host, yet it has to refuse these
  // posts too.
  for (Access access : {open, pos, priv, admin, adminPos}) {
    for (const auto& c : cases) {
      Request r = makeRequest("POST", "/x", {{"Host", "localhost:9020"}, {"Sec-Fetch-Mode", c.mode}});
      EXPECT_EQ(decide(opt, r, access), c.want) << accessName(access) << " " << c.mode;
    }
  }
  // The rule is tied to the method. Following a link or typing an address is also a navigation,
  // and such a GET must still pass.
  EXPECT_EQ(decide(opt, makeRequest("GET", "/x", {{"Host", "localhost:9020"}, {"Sec-Fetch-Mode", "navigate"}}), pos),
            0);
}

// The names a Host may give for this computer: localhost, an IP literal, the computer's
// names, and the hosts of the trusted origins.
TEST(CrossSiteGuard, HostsThatNameThisComputer) {
  GuardOptions opt;
  // Letter case is ignored on both sides: TILL-01 matches the Host till-01, and till-01.local
  // matches TILL-01.local. Names are compared whole, so till-01.shop.lan gets 421 although it
  // begins with a listed name.
  opt.hostNames = {"TILL-01", "till-01.local"};
  // Trusted origins lend only their host, not their port: pos.example.com:9020 passes although the
  // origin is on 443. A wildcard lends its subdomains but not the bare domain, so a.shop.vn passes
  // and shop.vn gets 421.
  opt.policy = [] { return AccessPolicy{{"https://pos.example.com", "https://*.shop.vn"}, false}; };
  struct Case {
    // A Host that can't be parsed is refused even if its beginning looks right: localhost:90x0 has
    // a bad port, and [::1:9020 lacks the closing bracket.
    const char* host;
    int want;
  } cases[] = {
      {"localhost:9020", 0},      {"localhost", 0},           {"127.0.0.1:9020", 0},
      {"[::1]:9020", 0},          {"192.168.1.10:9020", 0},   {"till-01:9020", 0},
      {"TILL-01.local:9020", 0},  {"pos.example.com:9020", 0}, {"a.shop.vn:9020", 0},
      {"shop.vn:9020", 421},      {"till-01.shop.lan:9020", 421}, {"attacker.example:9020", 421},
      {"", 421},                  {"localhost:90x0", 421},    {"[::1:9020", 421},
  };
  for (const auto& c : cases) {
    Headers headers;
    // The empty row sends no Host header at all rather than an empty one.
    if (*c.host) headers.emplace_back("Host", c.host);
    // With admin access, a loopback peer and no Origin, the Host alone decides the outcome.
    EXPECT_EQ(decide(opt, makeRequest("GET", "/x", headers), admin), c.want) << c.host;
  }
}

// Which written forms of an origin are the same origin: scheme and host in any letter
// case, the default port written or not, a trailing slash.
TEST(OriginForms, Normalisation) {
  struct Case {
    const char* in;
    bool pattern;
    // The default port is dropped only for its own scheme: http loses :80 but keeps :443, and
    // https the reverse. Ports are read as numbers, so 03000 becomes 3000, while 0 and 65536 fall
    // outside the range and give nothing.
    const char* want;  // nullptr: not an origin
  } cases[] = {
      {"https://pos.example.com", false, "https://pos.example.com"},
      {"HTTPS://POS.Example.COM", false, "https://pos.example.com"},
      {"https://pos.example.com:443", false, "https://pos.example.com"},
      {"https://pos.example.com/", false, "https://pos.example.com"},
      {"http://pos.example.com:80", false, "http://pos.example.com"},
      {"http://pos.example.com:443", false, "http://pos.example.com:443"},
      {"https://pos.example.com:80", false, "https://pos.example.com:80"},
      {"http://localhost:03000", false, "http://localhost:3000"},
      {"http://192.168.1.5:8080", false, "http://192.168.1.5:8080"},
      {"http://[::1]:80", false, "http://[::1]"},
      {"http://[FE80::1]:9020", false, "http://[fe80::1]:9020"},
      {"https://*.example.com", true, "https://*.example.com"},
      {"https://*.Example.com:443", true, "https://*.example.com"},
      {"https://*.example.com", false, nullptr},
      {"https://*", true, nullptr},
      {"https://a.*.example.com", true, nullptr},
      {"null", false, nullptr},
      {"", false, nullptr},
      {"file://", false, nullptr},
      {"ftp://pos.example.com", false, nullptr},
      {"pos.example.com", false, nullptr},
      {"https://", false, nullptr},
      {"https://pos.example.com/app", false, nullptr},
      {"https://pos.example.com?x", false, nullptr},
      {"https://user@pos.example.com", false, nullptr},
      {"https://pos.example.com:0", false, nullptr},
      {"https://pos.example.com:65536", false, nullptr},
      {"https://pos.example.com:1x", false, nullptr},
      {"https://pos example.com", false, nullptr},
      {"https://pos..example.com", false, nullptr},
      {"http://[192.168.1.5]", false, nullptr},
      {"http://[::1", false, nullptr},
  };
  // The host is 250 + 8 = 258 characters long, more than the 253 a DNS name may have, and its
  // first label is also over the limit of 63. It stands outside the table because the text is
  // built at run time.
  EXPECT_FALSE(normalOrigin("https://" + std::string(250, 'a') + ".example"));
  for (const auto& c : cases) {
    auto got = normalOrigin(c.in, c.pattern);
    if (c.want) {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in << " gave " << got.value_or("");
    }
  }
}

TEST(OriginForms, ListMatching) {
  // In a pattern the star stands for one or more labels and the dot after it counts: a.shop.vn and
  // x.y.shop.vn match, shop.vn and xshop.vn do not. The port is part of the pattern too, so
  // till.lan.example needs :8443, and a.shop.vn must not have it.
  std::vector<std::string> list = {"https://POS.example.com/", "http://localhost:3000", "https://*.shop.vn",
                                   "https://*.lan.example:8443", "not an origin"};
  struct Case {
    const char* origin;
    bool want;
  } cases[] = {
      {"https://pos.example.com", true},
      {"https://pos.example.com:443", true},
      {"https://POS.EXAMPLE.COM", true},
      {"http://pos.example.com", false},
      {"https://www.pos.example.com", false},
      {"http://localhost:3000", true},
      {"http://LOCALHOST:3000/", true},
      {"http://localhost", false},
      {"https://a.shop.vn", true},
      {"https://x.y.shop.vn:443", true},
      {"https://shop.vn", false},
      {"https://a.shop.vn:8443", false},
      {"https://xshop.vn", false},
      {"https://till.lan.example:8443", true},
      {"https://till.lan.example", false},
      {"not an origin", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(originListed(list, c.origin), c.want) << c.origin;
  // An empty list contains no origin. That pos accepts every page while nothing is trusted is
  // therefore a rule of the guard and must not be looked for here.
  EXPECT_FALSE(originListed({}, "https://pos.example.com"));
}

// Calls are grouped by the normal form of the origin. A repeat raises calls and moves last forward
// instead of adding an entry, and entries returns the most recent origin first.
TEST(OriginLogTest, KeepsTheLastDistinctOriginsWithTheirCalls) {
  using namespace std::chrono;
  OriginLog log;
  // A fixed start plus explicit offsets keeps the expected times exact, without reading the clock.
  system_clock::time_point t0{};
  log.record("https://pos.example.com", t0 + 1s);
  log.record("HTTPS://POS.example.com:443", t0 + 2s);  // the same origin
  log.record("null", t0 + 3s);                         // not an origin: skipped
  log.record("http://localhost:3000", t0 + 4s);
  auto e = log.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].origin, "http://localhost:3000");
  EXPECT_EQ(e[0].calls, 1u);
  EXPECT_EQ(e[1].origin, "https://pos.example.com");
  EXPECT_EQ(e[1].calls, 2u);
  EXPECT_EQ(e[1].last, t0 + 2s);

  // Thirty new origins overflow the log. What stays is site29 down to site10, which is 20 entries;
  // site0 to site9 and the two origins recorded earlier have been pushed out.
  for (int i = 0; i < 30; ++i) log.record("https://site" + std::to_string(i) + ".example", t0 + seconds(10 + i));
  e = log.entries();
  ASSERT_EQ(e.size(), OriginLog::capacity);
  EXPECT_EQ(e.front().origin, "https://site29.example");
  EXPECT_EQ(e.back().origin, "https://site10.example");
}

// Each of four threads records 2000 calls for a shared origin and 2000 for its own, reading the
// log in between. An update lost between threads would show as a count below 8000 for the shared
// origin or below 16000 in total.
TEST(OriginLogTest, CountsEveryCallFromManyThreads) {
  OriginLog log;
  constexpr int threads = 4, calls = 2000;
  {
    // The enclosing block matters: the jthread destructors join at its end, so counting has
    // finished before the log is read below. The log is declared outside and outlives the workers.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop goes on changing it while the worker runs; log
      // must be the one shared object.
      workers.emplace_back([&log, t] {
        for (int i = 0; i < calls; ++i) {
          log.record("https://pos.example.com", std::chrono::system_clock::now());
          log.record("https://t" + std::to_string(t) + ".example", std::chrono::system_clock::now());
          (void)log.entries();
        }
      });
    }
  }
  auto e = log.entries();
  // One shared origin plus one per thread makes 5. Had an entry been pushed out, its count would
  // be gone and the total below would not add up.
  ASSERT_EQ(e.size(), 1u + threads);
  uint64_t total = 0;
  for (const auto& x : e) {
    total += x.calls;
    if (x.origin == "https://pos.example.com") {
      EXPECT_EQ(x.calls, uint64_t(threads * calls));
    }
  }
  EXPECT_EQ(total, uint64_t(2 * threads * calls));
}

// The navigate mode is enough for a refusal on a pos route. The answer has its CORS header
// although the handler never ran, so that header can't depend on the handler.
TEST(CrossSiteGuard, RefusalIsAnsweredBeforeTheHandlerWithCors) {
  Router router;
  int runs = 0;
  router.add("POST", "/drawer", Access::pos, [&](const Request&, Response& r) {
    ++runs;
    r.json(200, Json::object());
  });
  Pipeline p;
  p.router = &router;
  Request r;
  r.method = "POST";
  r.path = "/drawer";
  r.headers = {{"Sec-Fetch-Mode", "navigate"}};
  Response res = serve(p, r);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"error":"Forbidden","success":false})");
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(runs, 0);
}

// Through the pipeline: the preflight still answers 204 for an untrusted origin, a
// refused call is answered 403 before its handler, and every call with an Origin (the
// refused ones too, so that a shop sees what it would have to add) is noted.
TEST(CrossSiteGuard, PipelineWithTrustedOrigins) {
  Router router;
  int runs = 0;
  router.add("POST", "/print", Access::pos, [&](const Request&, Response& r) {
    ++runs;
    r.json(200, sortedObject({{"success", true}}));
  });
  OriginLog origins;
  // The pipeline is given addresses of the router and the log, so both are declared before it and
  // have to outlive it.
  Pipeline p;
  p.router = &router;
  p.origins = &origins;
  p.guard.policy = [] { return AccessPolicy{{"https://pos.example.com"}, false}; };
  // Host and peer are the same for each call; only the method and the origin vary.
  auto call = [&](const char* method, const char* origin) {
    Request r = makeRequest(method, "/print", {{"Host", "localhost:9020"}, {"Origin", origin}});
    return serve(p, r);
  };
  // A 204 here does not permit the call itself: the POST that follows from the same origin is
  // still refused.
  Response pre = call("OPTIONS", "https://evil.example");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
  Response bad = call("POST", "https://evil.example");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, R"({"error":"Forbidden","success":false})");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(call("POST", "https://pos.example.com").status, 200);
  EXPECT_EQ(runs, 1);
  // The newest origin comes first, so the accepted POST stands ahead of the refused one that was
  // sent before it.
  auto seen = origins.entries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].origin, "https://pos.example.com");
  EXPECT_EQ(seen[1].origin, "https://evil.example");
  EXPECT_EQ(seen[1].calls, 1u);  // the preflight is not a call
}

// The answers of private routes carry no Access-Control-Allow-Origin for a page the shop
// has not listed (the browser then hides them), and the listed origin's own for its pages;
// pos routes answer every page. A preflight is good for ten minutes and allows the headers
// web applications commonly add.
TEST(CrossSiteGuard, WhoMayReadTheAnswers) {
  Router router;
  router.add("GET", "/jobs", Access::private_, [](const Request&, Response& r) { r.json(200, Json::object()); });
  router.add("POST", "/print", Access::pos, [](const Request&, Response& r) { r.json(200, Json::object()); });
  struct Case {
    const char *method, *path, *origin;
    std::vector<std::string> list;
    int status;
    const char* allowOrigin;  // "": none
  } cases[] = {
      {"GET", "/jobs", "https://evil.example", {}, 403, ""},
      {"GET", "/jobs", "https://pos.example.com", {}, 403, ""},
      {"GET", "/jobs", "https://pos.example.com", {"https://pos.example.com"}, 200, "https://pos.example.com"},
      {"GET", "/jobs", "http://localhost:9020", {}, 200, ""},
      {"GET", "/jobs", nullptr, {}, 200, ""},
      {"OPTIONS", "/jobs", "https://evil.example", {}, 204, ""},
      {"OPTIONS", "/jobs", "https://pos.example.com", {"https://pos.example.com"}, 204, "https://pos.example.com"},
      {"POST", "/print", "https://evil.example", {}, 200, "*"},
      {"OPTIONS", "/print", "https://evil.example", {}, 204, "*"},
  };
  for (const auto& c : cases) {
    Pipeline p;
    p.router = &router;
    p.guard.policy = [&] { return AccessPolicy{c.list, false}; };
    Headers headers = {{"Host", "localhost:9020"}};
    if (c.origin) headers.emplace_back("Origin", c.origin);
    // A preflight's own method is OPTIONS, which matches neither route, so the planned method is
    // sent in this header as a browser does. It has to fit the path, GET for /jobs and POST for
    // /print, because the expected answer depends on that route's access.
    if (std::string(c.method) == "OPTIONS") headers.emplace_back("Access-Control-Request-Method", c.path == std::string("/jobs") ? "GET" : "POST");
    Response res = serve(p, makeRequest(c.method, c.path, headers));
    const std::string what = std::string(c.method) + " " + c.path + " " + (c.origin ? c.origin : "(none)");
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), c.allowOrigin) << what;
    // These two headers are expected in every row, including the refused ones and those without an
    // allowed origin.
    EXPECT_EQ(res.header("Access-Control-Max-Age"), "600") << what;
    EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With") << what;
  }
}

}  // namespace
}  // namespace quelta::http

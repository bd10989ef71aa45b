#include "http/guard.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelta::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

Request makeRequest(std::string method, std::string path, Headers headers, std::string peer = "127.0.0.1") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.peerIP = std::move(peer);
  return r;
}

int decide(const GuardOptions& opt, const Request& r) {
  auto got = crossSiteRefusal(opt, r);
  if (got) {
    EXPECT_EQ(got->error, "Forbidden");
  }
  return got ? got->status : 0;
}

// No trusted origins configured (the default): every origin may call every route.
TEST(CrossSiteGuard, Cases) {
  GuardOptions opt;
  opt.hostNames = {"TILL-01", "till-01.local"};
  struct Case {
    const char *method, *path;
    Headers headers;
    int want;  // 0: passes
  } cases[] = {
      // Plain form posts, beacons and opaque requests never reach a POST handler.
      {"POST", "/drawer", {{"Sec-Fetch-Mode", "navigate"}}, 403},
      {"POST", "/print", {{"Sec-Fetch-Mode", "no-cors"}}, 403},
      {"POST", "/config", {{"Host", "localhost:9020"}, {"Sec-Fetch-Mode", "Navigate "}}, 403},
      {"POST", "/drawer", {{"Sec-Fetch-Mode", "cors"}, {"Origin", "https://pos.example"}}, 0},
      {"POST", "/drawer", {}, 0},
      {"GET", "/printers", {{"Sec-Fetch-Mode", "navigate"}}, 0},
      // Any origin may reach the administrative routes (the web application saves the
      // configuration from its own site), on a Host that is this computer.
      {"POST", "/config", {{"Host", "localhost:9020"}, {"Origin", "https://elsewhere.example"}}, 0},
      {"POST", "/config", {{"Host", "localhost:9020"}, {"Origin", "http://localhost:9020"}}, 0},
      {"POST", "/config", {{"Host", "127.0.0.1:9020"}, {"Origin", "http://localhost:9020"}}, 0},
      {"POST", "/config", {{"Host", "localhost:9020"}, {"Origin", "null"}}, 0},
      {"POST", "/config", {{"Host", "localhost"}, {"Origin", "http://localhost"}}, 0},
      {"POST", "/restart", {{"Host", "127.0.0.1:9020"}}, 0},
      {"POST", "/update/apply", {{"Host", "[::1]:9020"}}, 0},
      {"POST", "/update/apply", {{"Host", "192.168.1.20:9020"}}, 0},
      {"GET", "/logs", {{"Host", "attacker.example:9020"}}, 421},
      {"GET", "/config/origins", {{"Host", "attacker.example:9020"}}, 421},
      {"GET", "/logs", {{"Host", "till-01:9020"}}, 0},
      {"GET", "/logs", {{"Host", "TILL-01.local:9020"}}, 0},
      {"GET", "/logs", {{"Host", "till-01.shop.lan:9020"}}, 421},
      {"GET", "/logs", {}, 421},
      {"GET", "/config", {{"Host", "attacker.example:9020"}}, 0},
      {"POST", "/print", {{"Host", "attacker.example:9020"}, {"Origin", "https://x.example"}}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(opt, makeRequest(c.method, c.path, c.headers)), c.want) << c.method << " " << c.path;
  }
}

// The administrative routes serve peers on this computer only, unless remote
// administration is on; every other route stays open to the shop's network.
TEST(CrossSiteGuard, AdministrationFromAnotherComputer) {
  struct Case {
    const char *method, *path, *peer;
    bool remoteAdmin;
    int want;
  } cases[] = {
      {"POST", "/config", "192.168.1.20", false, 403},
      {"POST", "/restart", "192.168.1.20", false, 403},
      {"POST", "/update/apply", "fe80::1", false, 403},
      {"GET", "/logs", "198.18.0.2", false, 403},
      {"POST", "/printers/test", "192.168.1.20", false, 403},  // it connects where it is told
      {"GET", "/config/origins", "::ffff:192.168.1.20", false, 403},
      {"GET", "/logs", "", false, 403},  // no peer known: not this computer
      {"GET", "/logs", "127.0.0.1", false, 0},
      {"GET", "/logs", "127.3.4.5", false, 0},
      {"GET", "/logs", "::1", false, 0},
      {"GET", "/logs", "::ffff:127.0.0.1", false, 0},
      {"POST", "/config", "192.168.1.20", true, 0},
      {"GET", "/logs", "198.18.0.2", true, 0},
      {"GET", "/config", "192.168.1.20", false, 0},
      {"POST", "/print", "192.168.1.20", false, 0},
      {"POST", "/drawer", "192.168.1.20", false, 0},
      {"GET", "/drawer/status", "192.168.1.20", false, 0},
      {"GET", "/printers", "192.168.1.20", false, 0},
      {"GET", "/printers/configured", "192.168.1.20", false, 0},
      {"GET", "/update/check", "192.168.1.20", false, 0},
      {"GET", "/samples/receipt.png", "192.168.1.20", false, 0},  // a fixed picture, not administration
  };
  for (const auto& c : cases) {
    GuardOptions opt;
    opt.policy = [&] { return AccessPolicy{{}, c.remoteAdmin}; };
    // A forged forwarding header changes nothing: the peer decides.
    Headers headers = {{"Host", "192.168.1.10:9020"}, {"X-Forwarded-For", "127.0.0.1"}};
    EXPECT_EQ(decide(opt, makeRequest(c.method, c.path, headers, c.peer)), c.want)
        << c.method << " " << c.path << " from " << c.peer << " remote " << c.remoteAdmin;
  }
}

// With trusted origins configured, only they and the agent's own page may call, except
// the health and version probes; requests without an Origin are not concerned.
TEST(CrossSiteGuard, TrustedOrigins) {
  GuardOptions opt;
  opt.hostNames = {"till-01"};
  opt.policy = [] { return AccessPolicy{{"https://pos.example.com", "http://localhost:3000", "https://*.shop.vn"}, false}; };
  struct Case {
    const char *method, *path, *origin, *host;
    int want;
  } cases[] = {
      {"POST", "/print", "https://evil.example", "localhost:9020", 403},
      {"POST", "/drawer", "https://evil.example", "localhost:9020", 403},
      {"GET", "/config", "https://evil.example", "localhost:9020", 403},
      {"POST", "/config", "https://evil.example", "localhost:9020", 403},
      {"GET", "/printers", "null", "localhost:9020", 403},
      {"GET", "/nothing-here", "https://evil.example", "localhost:9020", 403},
      {"GET", "/samples/label.png", "https://evil.example", "localhost:9020", 403},
      {"GET", "/samples/label.png", "http://localhost:9020", "localhost:9020", 0},
      {"GET", "/health", "https://evil.example", "localhost:9020", 0},
      {"GET", "/version", "https://evil.example", "localhost:9020", 0},
      {"POST", "/health", "https://evil.example", "localhost:9020", 403},
      {"POST", "/print", "https://pos.example.com", "localhost:9020", 0},
      {"POST", "/print", "HTTPS://POS.EXAMPLE.COM:443", "localhost:9020", 0},
      {"POST", "/print", "http://pos.example.com", "localhost:9020", 403},
      {"POST", "/print", "https://pos.example.com:8443", "localhost:9020", 403},
      {"POST", "/config", "http://localhost:3000", "localhost:9020", 0},
      {"POST", "/config", "http://localhost:3001", "localhost:9020", 403},
      {"POST", "/print", "https://a.shop.vn", "localhost:9020", 0},
      {"POST", "/print", "https://b.a.shop.vn", "localhost:9020", 0},
      {"POST", "/print", "https://shop.vn", "localhost:9020", 403},
      {"POST", "/print", "https://evilshop.vn", "localhost:9020", 403},
      {"POST", "/print", "http://a.shop.vn", "localhost:9020", 403},
      // The agent's own page: the same host and port as Host, which names this computer.
      {"POST", "/config", "http://localhost:9020", "localhost:9020", 0},
      {"POST", "/config", "http://127.0.0.1:9020", "127.0.0.1:9020", 0},
      {"POST", "/config", "http://till-01:9020", "till-01:9020", 0},
      {"POST", "/config", "http://localhost:9020", "127.0.0.1:9020", 403},
      {"POST", "/print", "http://attacker.example:9020", "attacker.example:9020", 403},
      {"POST", "/print", "https://localhost:9020", "localhost:9020", 403},
  };
  for (const auto& c : cases) {
    Request r = makeRequest(c.method, c.path, {{"Host", c.host}, {"Origin", c.origin}});
    EXPECT_EQ(decide(opt, r), c.want) << c.method << " " << c.path << " Origin " << c.origin;
  }
  // Without an Origin (a program on the computer, curl) nothing changes.
  EXPECT_EQ(decide(opt, makeRequest("POST", "/print", {})), 0);
  EXPECT_EQ(decide(opt, makeRequest("POST", "/config", {{"Host", "localhost:9020"}})), 0);
}

// Which written forms of an origin are the same origin: scheme and host in any letter
// case, the default port written or not, a trailing slash.
TEST(OriginForms, Normalisation) {
  struct Case {
    const char* in;
    bool pattern;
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
  EXPECT_FALSE(originListed({}, "https://pos.example.com"));
}

TEST(OriginLogTest, KeepsTheLastDistinctOriginsWithTheirCalls) {
  using namespace std::chrono;
  OriginLog log;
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

  for (int i = 0; i < 30; ++i) log.record("https://site" + std::to_string(i) + ".example", t0 + seconds(10 + i));
  e = log.entries();
  ASSERT_EQ(e.size(), OriginLog::capacity);
  EXPECT_EQ(e.front().origin, "https://site29.example");
  EXPECT_EQ(e.back().origin, "https://site10.example");
}

TEST(OriginLogTest, CountsEveryCallFromManyThreads) {
  OriginLog log;
  constexpr int threads = 4, calls = 2000;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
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

TEST(CrossSiteGuard, RefusalIsAnsweredBeforeTheHandlerWithCors) {
  Router router;
  int runs = 0;
  router.add("POST", "/drawer", [&](const Request&, Response& r) {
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
  router.add("POST", "/print", [&](const Request&, Response& r) {
    ++runs;
    r.json(200, sortedObject({{"success", true}}));
  });
  OriginLog origins;
  Pipeline p;
  p.router = &router;
  p.origins = &origins;
  p.guard.policy = [] { return AccessPolicy{{"https://pos.example.com"}, false}; };
  auto call = [&](const char* method, const char* origin) {
    Request r = makeRequest(method, "/print", {{"Host", "localhost:9020"}, {"Origin", origin}});
    return serve(p, r);
  };
  Response pre = call("OPTIONS", "https://evil.example");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
  Response bad = call("POST", "https://evil.example");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, R"({"error":"Forbidden","success":false})");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(call("POST", "https://pos.example.com").status, 200);
  EXPECT_EQ(runs, 1);
  auto seen = origins.entries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].origin, "https://pos.example.com");
  EXPECT_EQ(seen[1].origin, "https://evil.example");
  EXPECT_EQ(seen[1].calls, 1u);  // the preflight is not a call
}

}  // namespace
}  // namespace quelta::http

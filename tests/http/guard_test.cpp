#include "http/guard.h"

#include <gtest/gtest.h>

namespace quelta::http {
namespace {

TEST(CrossSiteGuard, Cases) {
  GuardOptions opt;
  opt.hostNames = {"TILL-01"};
  struct Case {
    const char *method, *path;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;  // 0: passes
  } cases[] = {
      // Plain form posts, beacons and opaque requests never reach a POST handler.
      {"POST", "/drawer", {{"Sec-Fetch-Mode", "navigate"}}, 403},
      {"POST", "/print", {{"Sec-Fetch-Mode", "no-cors"}}, 403},
      {"POST", "/drawer", {{"Sec-Fetch-Mode", "cors"}, {"Origin", "https://pos.example"}}, 0},
      {"POST", "/drawer", {}, 0},
      {"GET", "/printers", {{"Sec-Fetch-Mode", "navigate"}}, 0},
      // Administrative routes: same-site origin only, and a Host that is this computer.
      {"POST", "/config", {{"Host", "localhost:9020"}, {"Origin", "https://elsewhere.example"}}, 403},
      {"POST", "/config", {{"Host", "localhost:9020"}, {"Origin", "http://localhost:9020"}}, 0},
      {"POST", "/config", {{"Host", "127.0.0.1:9020"}, {"Origin", "http://localhost:9020"}}, 403},
      {"POST", "/config", {{"Host", "localhost:9020"}, {"Origin", "null"}}, 403},
      {"POST", "/config", {{"Host", "localhost"}, {"Origin", "http://localhost"}}, 0},
      {"POST", "/restart", {{"Host", "127.0.0.1:9020"}}, 0},
      {"POST", "/update/apply", {{"Host", "[::1]:9020"}}, 0},
      {"POST", "/update/apply", {{"Host", "192.168.1.20:9020"}}, 0},
      {"GET", "/logs", {{"Host", "attacker.example:9020"}}, 421},
      {"GET", "/logs", {{"Host", "till-01:9020"}}, 0},
      {"GET", "/logs", {}, 421},
      {"GET", "/config", {{"Host", "attacker.example:9020"}}, 0},
      {"POST", "/print", {{"Host", "attacker.example:9020"}, {"Origin", "https://x.example"}}, 0},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.headers = c.headers;
    auto got = crossSiteRefusal(opt, r);
    EXPECT_EQ(got ? got->status : 0, c.want) << c.method << " " << c.path;
    if (got) {
      EXPECT_EQ(got->error, "Forbidden");
    }
  }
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

}  // namespace
}  // namespace quelta::http

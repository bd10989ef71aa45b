#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/app.h"
#include "app/seams.h"

namespace fs = std::filesystem;

namespace quelta::app {
namespace {

TEST(Routes, ThisComputersNames) {
  struct Case {
    const char *host, *domain;
    std::vector<std::string> want;
  } cases[] = {
      {"", "shop.lan", {}},
      {"TILL-01", "", {"TILL-01", "TILL-01.local"}},
      {"till-01", "shop.lan", {"till-01", "till-01.local", "till-01.shop.lan"}},
      {"till-01.shop.lan", "shop.lan", {"till-01.shop.lan", "till-01", "till-01.local"}},
  };
  for (const auto& c : cases) EXPECT_EQ(thisComputerNames(c.host, c.domain), c.want) << c.host;
}

// The guard reads the trusted origins and remote administration from the store at the
// time of each request.
TEST(Routes, AccessPolicyFollowsTheStore) {
  auto dir = fs::temp_directory_path() / ("quelta-routes-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  {
    seams::Override<std::shared_ptr<config::ConfigStore>> none(seams::printerStore, nullptr);
    auto p = currentAccessPolicy();
    EXPECT_TRUE(p.allowedOrigins.empty());
    EXPECT_FALSE(p.remoteAdmin);
  }
  {
    seams::Override<std::shared_ptr<config::ConfigStore>> store(seams::printerStore,
                                                                config::NewConfigStore(dir / "config.json"));
    config::Config c = config::DefaultConfig();
    c.AllowedOrigins = {"https://pos.example.com"};
    c.RemoteAdmin = true;
    ASSERT_TRUE(config::printerStore->Set(c));
    auto p = currentAccessPolicy();
    EXPECT_EQ(p.allowedOrigins, c.AllowedOrigins);
    EXPECT_TRUE(p.remoteAdmin);
    c.RemoteAdmin = false;
    ASSERT_TRUE(config::printerStore->Set(c));
    EXPECT_FALSE(currentAccessPolicy().remoteAdmin);
  }
  fs::remove_all(dir);
}

TEST(Routes, ConfigurationPageMayNotBeFramed) {
  http::Router router = buildRouter();
  const http::Handler* page = router.find("GET", "/");
  ASSERT_NE(page, nullptr);
  http::Request req;
  req.method = "GET";
  req.path = "/";
  http::Response res;
  (*page)(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
  EXPECT_NE(router.find("GET", "/config/origins"), nullptr);
}

TEST(Routes, JobsListsThePrintRequestsOfThisProcess) {
  http::Router router = buildRouter();
  const http::Handler* jobs = router.find("GET", "/jobs");
  ASSERT_NE(jobs, nullptr);
  print::JobOutcome o;
  o.id = printMemory().history.newId();
  o.state = "skipped";
  printMemory().history.record(o);
  http::Response res;
  (*jobs)(http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("id":")" + o.id + "\""), std::string::npos) << res.body;
}

}  // namespace
}  // namespace quelta::app

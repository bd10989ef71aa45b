/*
 * Checks the route table and what the program decides around it: this computer's names, the access
 * policy, the headers of the configuration page, the job list and the documented access rules.
 * Each test builds the router in process, looks up a handler or an access level and calls the
 * handler directly, without a socket. The policy test swaps the store through a seam for the
 * length of a block, while the jobs test writes to the print memory that the whole process shares.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <tuple>

#include "app/app.h"
#include "app/seams.h"

namespace fs = std::filesystem;

namespace quelta::app {
namespace {

// The names are compared as a list, so their order counts: the host as given comes first. A host
// that already ends in the domain also yields its short form, so "till-01.shop.lan" gives
// "till-01" and "till-01.local" too. An empty host gives no names, even when there is a domain.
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
    // Without a store the policy must fall back to the strict side: no trusted origins and no
    // remote administration.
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
    // The second Set shows that the policy is read anew: a value kept from the first call would
    // still allow remote administration.
    c.RemoteAdmin = false;
    ASSERT_TRUE(config::printerStore->Set(c));
    EXPECT_FALSE(currentAccessPolicy().remoteAdmin);
  }
  // Deleted only after the block has ended, when the override is gone and the store is no longer
  // in use.
  fs::remove_all(dir);
}

TEST(Routes, ConfigurationPageMayNotBeFramed) {
  http::Router router = buildRouter();
  // The router stays in a local variable because find returns a pointer, which is used further
  // down.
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
  // The print memory belongs to the process and may already hold jobs from other tests. A new id
  // makes this one recognisable, and the body is searched for it instead of being compared as a
  // whole.
  o.id = printMemory().history.newId();
  o.state = "skipped";
  printMemory().history.record(o);
  http::Response res;
  (*jobs)(http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(R"("id":")" + o.id + "\""), std::string::npos) << res.body;
}

// The routes a document's table lists, as (method, path, access): README.md writes
// "| GET | `/jobs/<id>/preview.png?page=N` | private | ... |", DESIGN.md
// "| `GET /jobs/*/preview.png` | private | ... |". A <name> segment is any segment (*), a
// query is left out.
using RouteRow = std::tuple<std::string, std::string, std::string>;
std::set<RouteRow> documentedRoutes(const std::string& file) {
  std::ifstream in(fs::path(QUELTA_TEST_DATA).parent_path().parent_path() / file);
  // An ASSERT cannot be used in a function that returns a value. A file that does not open is
  // reported here and then yields an empty set.
  EXPECT_TRUE(in) << file;
  static const std::regex readme(R"(^\| (GET|POST) \| `([^`]*)` \| ([a-z-]+) \|)");
  static const std::regex design(R"(^\| `(GET|POST) ([^`]*)` \| ([a-z-]+) \|)");
  std::set<RouteRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // Prose, headings and other tables match neither pattern and are passed over. A route row
    // written in another form is passed over as well, and then shows up as missing when the sets
    // are compared.
    if (!std::regex_search(line, m, readme) && !std::regex_search(line, m, design)) continue;
    std::string path = m[2].str();
    // Without a '?' find returns npos, and substr keeps the whole path.
    path = path.substr(0, path.find('?'));
    path = std::regex_replace(path, std::regex("<[^>/]*>"), "*");
    // A set would silently swallow a repeated row, so the result of emplace is checked.
    EXPECT_TRUE(rows.emplace(m[1].str(), path, m[3].str()).second) << file << " lists twice: " << line;
  }
  return rows;
}

// Who may call what is written once, in the route table; the documents list the same
// routes with the same access.
TEST(Routes, DocumentedTablesMatchTheRouteTable) {
  std::set<RouteRow> table;
  for (const auto& e : buildRouter().entries())
    table.emplace(e.method, e.path, std::string(http::accessName(e.access)));
  // Guards against an empty or nearly empty table, which could otherwise agree with documents from
  // which nothing was read.
  ASSERT_GT(table.size(), 10u);
  EXPECT_EQ(documentedRoutes("README.md"), table);
  EXPECT_EQ(documentedRoutes("DESIGN.md"), table);
}

// The customer data and the administration are never reachable by another site's page,
// and the built-in pages by anyone.
TEST(Routes, WhatHoldsCustomerDataIsPrivate) {
  http::Router router = buildRouter();
  EXPECT_EQ(router.accessOf("GET", "/jobs"), http::Access::private_);
  // A concrete id, so this also checks that accessOf matches the * segment as it would for a real
  // request.
  EXPECT_EQ(router.accessOf("GET", "/jobs/j-1/preview.png"), http::Access::private_);
  EXPECT_EQ(router.accessOf("GET", "/logs"), http::Access::admin);
  EXPECT_EQ(router.accessOf("POST", "/printers/test"), http::Access::admin);
  EXPECT_EQ(router.accessOf("POST", "/config"), http::Access::adminPos);
  EXPECT_EQ(router.accessOf("GET", "/samples/label.png"), http::Access::open);
}

}  // namespace
}  // namespace quelta::app

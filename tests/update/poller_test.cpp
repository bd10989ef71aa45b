// When the agent updates itself: the version rule, one poll, the poller's rhythm and the
// two update endpoints with their answers, log lines and events.
#include <fstream>
#include <future>

#include "config/config.h"
#include "update_fixture.h"

namespace quelta::update::test {
namespace {

using namespace std::chrono_literals;

// The rule is inequality, not order: 2.2.5 replaces 2.2.6, so publishing an older version rolls
// agents back. An empty version on either side, or a current version of exactly "dev", means no
// update. Nothing is trimmed or folded, so "2.2.6 " with its blank differs from "2.2.6" and "DEV"
// is not "dev".
TEST(VersionRule, Table) {
  struct Case {
    std::string latest, current;
    bool want;
  };
  std::vector<Case> cases = {
      {"2.2.7", "2.2.6", true},  {"2.2.5", "2.2.6", true},  {"2.2.6", "2.2.6", false},
      {"", "2.2.6", false},      {"2.2.7", "", false},      {"2.2.7", "dev", false},
      {"2.2.7", "DEV", true},    {"V2.2.6", "v2.2.6", true}, {"2.2.6 ", "2.2.6", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(needsUpdate(Manifest{k.latest, "", "", ""}, k.current), k.want)
        << quote(k.latest) << " vs " << quote(k.current);
  }
}

using Poll = UpdateTest;

TEST_F(Poll, SameVersionOnlyLogsTheCheck) {
  publish("2.2.6", "same build");
  checkForUpdate();
  EXPECT_EQ(logLines(), std::vector<std::string>{"OTA_CHECK: current=2.2.6 latest=2.2.6"});
  EXPECT_EQ(release.count("/linux/version.json"), 1);
  // The manifest was the one request, so the binary was not fetched to find out that the versions
  // agree.
  EXPECT_EQ(release.total(), 1);
  EXPECT_TRUE(eventList().empty());
}

TEST_F(Poll, InstallsAnOlderPublishedVersion) {
  publish("2.2.5", "build 2.2.5");
  checkForUpdate();
  EXPECT_EQ(readFile(exe), "build 2.2.5");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "OTA_CHECK: current=2.2.6 latest=2.2.5", "OTA_UPDATING: 2.2.6 -> 2.2.5",
                            "OTA_OK: updated to 2.2.5; restart required (no service manager on linux)"}));
  // From now on every poll only says so.
  int before = release.total();
  // The running process still calls itself 2.2.6, so without the pending flag this poll would see
  // 2.2.5 as different and install it again. The flag is looked at before the manifest is
  // requested, hence the unchanged request count.
  checkForUpdate();
  EXPECT_EQ(logLines().back(), "OTA_CHECK: restart pending; skipping poll");
  EXPECT_EQ(release.total(), before);
}

TEST_F(Poll, AutomaticUpdatesOffMeansNoRequestAndNoLine) {
  publish("2.2.7", "build 2.2.7");
  // Through the configuration store, as the running agent reads it.
  auto cfg = dir / "config.json";
  writeFile(cfg, R"({"printers": {}, "auto_update": false})");
  {
    // The store is swapped in for this block, and the environment's default autoUpdateEnabled then
    // reads auto_update from the file written above.
    seams::Override store(seams::printerStore, config::NewConfigStore(cfg));
    environment().autoUpdateEnabled = defaultEnvironment().autoUpdateEnabled;
    checkForUpdate();
  }
  EXPECT_EQ(release.total(), 0);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(readFile(exe), "running build 2.2.6\n");

  // The endpoints work regardless.
  http::Response res;
  // The setting governs the poll alone. The exact comparison of the body works because its members
  // come in alphabetical order.
  handleUpdateCheck(http::Request{}, res);
  EXPECT_EQ(res.body, R"({"available":true,"current":"2.2.6","latest":"2.2.7","restart_pending":false,"success":true})");
}

TEST_F(Poll, FetchFailureIsLoggedAndReported) {
  release.failWith("/linux/version.json", 503);
  checkForUpdate();
  const std::string err = cat("manifest ", release.base(), "/linux/version.json: status 503");
  EXPECT_EQ(logLines(), std::vector<std::string>{"OTA_ERROR: fetch manifest: " + err});
  auto ev = eventList();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "POS_OTA_ERROR");
  // The event carries the bare error and names the step in "stage", while the log line puts "fetch
  // manifest" in front of the same text.
  EXPECT_EQ(ev[0].second, Json({{"error", err}, {"stage", "check"}}));
}

TEST_F(Poll, ApplyFailureIsLoggedAndReported) {
  publish("2.2.7", "build 2.2.7");
  release.failWith("/linux/QueltaPrinter-next.exe", 500);
  checkForUpdate();
  const std::string err =
      cat("download/verify: download ", release.base(), "/linux/QueltaPrinter-next.exe: status 500");
  // The lines for the check and the start of the update come first, so only the last one is
  // compared.
  EXPECT_EQ(logLines().back(), "OTA_ERROR: " + err);
  auto ev = eventList();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, Json({{"error", err}, {"stage", "auto_apply"}}));
  // The flag stays unset after a failed install, so the next poll is free to try again.
  EXPECT_FALSE(restartPending);
}

// A dev build still fetches the manifest and logs the comparison; it stops before the binary,
// which is why one request is counted.
TEST_F(Poll, DevBuildsNeverUpdate) {
  environment().currentVersion = "dev";
  publish("2.2.7", "build 2.2.7");
  checkForUpdate();
  EXPECT_EQ(logLines(), std::vector<std::string>{"OTA_CHECK: current=dev latest=2.2.7"});
  EXPECT_EQ(release.total(), 1);
}

TEST_F(Poll, PollerChecksRepeatedlyWithoutOverlapAndStops) {
  // Every manifest request is slow compared with the period, so overlapping checks would
  // show as two requests in flight.
  release.put("/linux/version.json", R"({"version":"2.2.6"})");
  std::stop_source stop;
  std::thread poller([&] { runUpdater(stop.get_token(), 0ms, 1ms); });
  // The result is kept and judged after the join. An ASSERT here could leave the test while the
  // thread is still joinable, and destroying such a std::thread ends the whole program.
  bool sawThree = release.waitForRequests("/linux/version.json", 3);
  stop.request_stop();
  poller.join();
  EXPECT_TRUE(sawThree);
  EXPECT_EQ(release.maxInFlight(), 1);
  int after = release.total();
  // 20 ms is twenty periods of the poller, enough for a check that was still running on to show up
  // in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(release.total(), after) << "no check after the poller returned";
}

TEST_F(Poll, PollerStopsDuringItsFirstWait) {
  std::stop_source stop;
  // Both waits last an hour, so the join returns soon only if a stop request interrupts the wait.
  // It does not matter whether the request comes before or after the thread has begun to wait.
  std::thread poller([&] { runUpdater(stop.get_token(), 1h, 1h); });
  stop.request_stop();
  poller.join();
  EXPECT_EQ(release.total(), 0);
}

using Endpoints = UpdateTest;

TEST_F(Endpoints, CheckAnswers) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string want;
  };
  // With an empty published version the answer is still a success, with "available" false and
  // "latest" empty, following the version rule.
  std::vector<Case> cases = {
      {"newer", R"({"version":"2.2.7"})",
       R"({"available":true,"current":"2.2.6","latest":"2.2.7","restart_pending":false,"success":true})"},
      {"same", R"({"version":"2.2.6"})",
       R"({"available":false,"current":"2.2.6","latest":"2.2.6","restart_pending":false,"success":true})"},
      {"empty version", R"({"sha256":"x"})",
       R"({"available":false,"current":"2.2.6","latest":"","restart_pending":false,"success":true})"},
  };
  for (const auto& k : cases) {
    release.put("/linux/version.json", k.manifest);
    http::Response res;
    handleUpdateCheck(http::Request{}, res);
    EXPECT_EQ(res.status, 200) << k.name;
    EXPECT_EQ(res.body, k.want) << k.name;
  }
  // Checks through the endpoint write no log line, unlike those of the poll.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(Endpoints, UnreachableReleaseServer) {
  unsigned short port;
  {
    quelta::testing::LoopbackServer gone([](const auto&, auto&) {});
    port = gone.port();
  }
  environment().releaseBaseURL = cat("http://127.0.0.1:", port, "/rel");
  // Both handlers answer 200 and put the failure into the body, so a caller has to look at
  // "success" and not at the status.
  for (auto handler : {handleUpdateCheck, handleUpdateApply}) {
    http::Response res;
    handler(http::Request{}, res);
    EXPECT_EQ(res.status, 200);
    auto body = Json::parse(res.body);
    EXPECT_EQ(body["success"], false);
    EXPECT_TRUE(body["error"].get<std::string>().starts_with(
        cat("Get \"http://127.0.0.1:", port, "/rel/linux/version.json\": ")))
        << res.body;
  }
  // A failed fetch asked for through an endpoint is told to the caller alone; the poll would log
  // it and send an event.
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(eventList().empty());
}

TEST_F(Endpoints, ApplyWhenNothingIsNew) {
  publish("2.2.6", "same build");
  http::Response res;
  handleUpdateApply(http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"current":"2.2.6","latest":"2.2.6","success":true,"updated":false})");
  EXPECT_EQ(release.total(), 1);
}

TEST_F(Endpoints, ApplyInstallsThenBothAnswerPending) {
  publish("2.2.7", "build 2.2.7");
  http::Response res;
  handleUpdateApply(http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"latest":"2.2.7","restarted":false,"success":true,"updated":true})");
  EXPECT_EQ(readFile(exe), "build 2.2.7");

  // Once an update waits for its restart, both endpoints answer without asking the release server.
  // That is why the check has no "latest" to report, and "current" is still the version of the
  // running process.
  int before = release.total();
  http::Response check, apply;
  handleUpdateCheck(http::Request{}, check);
  handleUpdateApply(http::Request{}, apply);
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, R"({"available":false,"current":"2.2.6","restart_pending":true,"success":true})");
  EXPECT_EQ(apply.status, 200);
  EXPECT_EQ(apply.body, R"({"restart_pending":true,"success":true,"updated":false})");
  EXPECT_EQ(release.total(), before);
}

TEST_F(Endpoints, ApplyWithRestartInTheServiceForm) {
  environment().platformName = "windows";
  setServiceDaemon(true);
  publish("2.2.7", "build 2.2.7");
  http::Response res;
  handleUpdateApply(http::Request{}, res);
  EXPECT_EQ(res.body, R"({"latest":"2.2.7","restarted":true,"success":true,"updated":true})");
  // The restart happens after the answer, so the test waits for the exit before it ends.
  ASSERT_TRUE(waitForExit().has_value());
}

TEST_F(Endpoints, ApplyDigestMismatch) {
  publish("2.2.7", "build 2.2.7");
  // The binary is replaced after publishing, so the manifest's digest no longer fits the bytes the
  // server hands out.
  release.put("/linux/QueltaPrinter-next.exe", "tampered build");
  http::Response res;
  handleUpdateApply(http::Request{}, res);
  // A failed install is a 500, whereas a release server that cannot be reached is a 200 with
  // "success" false.
  EXPECT_EQ(res.status, 500);
  auto body = Json::parse(res.body);
  EXPECT_EQ(body["success"], false);
  // The text is taken from the answer, so the checks below prove that the log line and the event
  // carry the same error.
  const std::string err = body["error"];
  EXPECT_TRUE(err.starts_with("download/verify: sha256 mismatch: want ")) << err;
  EXPECT_EQ(logLines().back(), "OTA_ERROR: manual apply: " + err);
  auto ev = eventList();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "POS_OTA_ERROR");
  EXPECT_EQ(ev[0].second, Json({{"error", err}, {"stage", "manual_apply"}}));
  EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"});
}

TEST_F(Endpoints, RequestsCannotChooseWhereTheAgentDownloadsFrom) {
  publish("2.2.7", "build 2.2.7");
  http::Request req;
  req.method = "POST";
  req.path = "/update/apply";
  // Query and body both name another source and another file. The agent still installs the
  // published 2.2.7, because the download follows the manifest at the configured address.
  req.rawQuery = "url=http://127.0.0.1:1/evil&binary=../../x";
  req.body = R"({"version":"9.9.9","binary":"../../evil.exe","sha256":"00","url":"http://127.0.0.1:1/"})";
  http::Response res;
  handleUpdateApply(req, res);
  EXPECT_EQ(res.body, R"({"latest":"2.2.7","restarted":false,"success":true,"updated":true})");
  EXPECT_EQ(readFile(exe), "build 2.2.7");
}

}  // namespace
}  // namespace quelta::update::test

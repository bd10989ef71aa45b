// Identity and capture: the machine_id file, made ids, the common properties, the start
// with and without a key, and the bounded close.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "analytics/analytics.h"
#include "base/text.h"
#include "core/buildinfo.h"
#include "fakes.h"
#include "loopback_server.h"
#include "platform/platform.h"

namespace quelta::analytics::test {
namespace {

namespace fs = std::filesystem;

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// Used with regex_match, which needs the whole string to fit, so capitals or a trailing line feed
// fail.
const std::regex uuidV4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// Binary mode keeps line ends as they are on Windows too, so contents can be compared byte for
// byte. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller goes on.
void writeFile(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Every test starts with analytics off; whatever it installs is undone after it.
class Analytics : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so a close that outlived its time-out has ended before
  // the client seam is restored.
  void TearDown() override { waitForLateCloses(); }

 private:
  seams::Override<seams::Shared<ClientBinding>> client_{seams::analyticsClient, ClientBinding{}};
};

// A set drops duplicates, so its size equals the number of rounds only if no id came twice.
TEST(NewUUID, Version4CanonicalFormAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = newUUID();
    ASSERT_TRUE(std::regex_match(id, uuidV4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(MachineID, ReadsTrimsMakesAndReuses) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    // Also picks the branch below: a row with a wanted id expects the file to be kept, a row
    // without one expects a new id.
    std::string want;                    // empty: a new UUID written to the file
  };
  const std::vector<Case> cases = {
      {"spaces and line breaks", " \t\r\n 7f1e2d3c-0000-4abc-8def-0123456789ab \r\n\n", "7f1e2d3c-0000-4abc-8def-0123456789ab"},
      {"not a uuid", "shop-7 till 2", "shop-7 till 2"},
      {"no line feed", "abc", "abc"},
      {"missing", std::nullopt, ""},
      {"empty", "", ""},
      {"blank", "  \n\t\r\n ", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "machine_id";
    // No content and empty content differ here: the first leaves the file out, the second creates
    // one of zero bytes. Both must lead to a new id.
    if (c.content) writeFile(file, *c.content);
    std::string id = machineIDAt(file);
    if (!c.want.empty()) {
      EXPECT_EQ(id, c.want) << c.name;
      // Trimming affects only the returned id. In the first row the spaces and line breaks around
      // the id are still in the file afterwards.
      EXPECT_EQ(readFile(file), *c.content) << c.name << ": an accepted file is left as it is";
      continue;
    }
    EXPECT_TRUE(std::regex_match(id, uuidV4)) << c.name << ": " << id;
    // The file ends in one line feed that the returned id does not have; reading it back trims it
    // off again.
    EXPECT_EQ(readFile(file), id + "\n") << c.name;
    // The temporary name beside the target must not remain once the id is in place.
    EXPECT_FALSE(fs::exists(dir.path() / "machine_id.tmp")) << c.name;
#ifndef _WIN32
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644)) << c.name;
#endif
    // The next start reads the same id back.
    EXPECT_EQ(machineIDAt(file), id) << c.name;
  }
}

#ifndef _WIN32
// The blank old file counts as having no id, so a new one is written. Starting from mode 0600
// matters: merely overwriting the contents would keep that mode, and the check for 0644 would
// fail.
TEST(MachineID, WrittenReadableByAllWhateverTheOldFileWas) {
  TempDir dir;
  const fs::path file = dir.path() / "machine_id";
  writeFile(file, "   ");
  fs::permissions(file, fs::perms(0600));
  std::string id = machineIDAt(file);
  EXPECT_EQ(readFile(file), id + "\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
}
#endif

TEST(MachineID, UnwritableFolderFallsBackToTheHostName) {
  TempDir dir;
  // The parent folder does not exist, so the write fails whatever rights the test runs with;
  // read-only permissions would not stop an administrator.
  const fs::path file = dir.path() / "no-such-folder" / "machine_id";
  LogRecorder log;
  EXPECT_EQ(machineIDAt(file), hostname());
  EXPECT_EQ(machineIDAt(file), hostname());  // tried again each time, never persisted
  EXPECT_EQ(log.lines(), std::vector<std::string>(
                             2, "WARN: cannot persist machine_id at " + platform::pathToUtf8(file) + "; using hostname"));
  EXPECT_FALSE(fs::exists(file));
}

TEST(Hostname, OnceAndAsThePlatformTellsIt) {
  EXPECT_EQ(hostname(), platform::hostName());
  // Equal addresses show that both calls return a reference to the same stored string, not a fresh
  // copy.
  EXPECT_EQ(&hostname(), &hostname());
}

TEST_F(Analytics, CommonPropertiesReplaceCallerKeysOnly) {
  auto client = std::make_shared<RecordingClient>();
  useClient(client, "id-1");
  // The first four keys collide with the common properties and must lose their values. The other
  // five must pass unchanged, among them a number too large for 32 bits (2^40), a boolean and an
  // array.
  const Json props = {{"platform", "caller-platform"}, {"hostname", "caller-host"},
                      {"app_source", "web"},          {"agent_build", "0.0.1"},
                      {"order_id", "A-17"},           {"error", "open printer: denied"},
                      {"images", std::int64_t{1} << 40}, {"reverse", false},
                      {"printers", Json::array({"P1"})}};
  capture("POS_PRINT_JOB_START", props);
  auto messages = client->messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m.event, "POS_PRINT_JOB_START");
  EXPECT_EQ(m.distinctId, "id-1");
  ASSERT_TRUE(m.timestamp.has_value());
  const Json& p = m.properties;
  EXPECT_EQ(p["app_source"], "desktop-printer");
  EXPECT_EQ(p["platform"], platform::buildPlatform);
  EXPECT_EQ(p["agent_build"], build::version);
  EXPECT_EQ(p["hostname"], hostname());
  EXPECT_EQ(p["order_id"], "A-17");
  EXPECT_EQ(p["error"], "open printer: denied");
  EXPECT_EQ(p["images"], std::int64_t{1} << 40);
  EXPECT_TRUE(p["images"].is_number_integer());
  EXPECT_EQ(p["reverse"], false);
  EXPECT_EQ(p["printers"], Json::array({"P1"}));
  // Five caller keys plus four common ones; the four collisions add no extra entries.
  EXPECT_EQ(p.size(), 9u);
  // The common properties come after the caller's, in their fixed order.
  std::vector<std::string> keys;
  // The caller put the colliding keys first, so overwriting them in place would leave them at the
  // front. To come last they have to be taken out and added again.
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"app_source", "platform", "agent_build", "hostname"}));
  // The caller's map is only read.
  EXPECT_EQ(props["platform"], "caller-platform");
}

TEST_F(Analytics, CaptureWithoutClientDoesNothingAndLogsNothing) {
  LogRecorder log;
  capture("POS_CASH_DRAWER_KICK", {{"pin", 2}});
  closeAnalytics();  // harmless without a client
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Analytics, RefusedEventIsLoggedAndDropped) {
  auto client = std::make_shared<RecordingClient>();
  // Makes the client turn the event down. capture() gives its caller no result to check, so the
  // log line is the only sign of the loss.
  client->refuse = true;
  useClient(client, "id-1");
  LogRecorder log;
  capture("POS_OTA_ERROR", {{"stage", "check"}});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ANALYTICS_ERROR: enqueue POS_OTA_ERROR: queue is full (10000 events)"});
}

TEST_F(Analytics, CloseGivesUpAfterItsTimeout) {
  EXPECT_EQ(formatDuration(analyticsCloseTimeout), "5s");
  auto client = std::make_shared<RecordingClient>();
  client->hangOnClose = true;
  useClient(client, "id-1");
  LogRecorder log;
  closeAnalyticsWithin(std::chrono::milliseconds(50));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ANALYTICS_ERROR: close timed out after 50ms"});
  // Has to come before the wait below, which would otherwise be waiting for a close that is still
  // held up.
  client->releaseClose();
  waitForLateCloses();
  // Giving up does not start a second close: the one left running is the one that ends here.
  EXPECT_EQ(client->closes(), 1);
}

TEST_F(Analytics, CloseThatFinishesLogsNothing) {
  auto client = std::make_shared<RecordingClient>();
  useClient(client, "id-1");
  LogRecorder log;
  closeAnalytics();
  EXPECT_EQ(client->closes(), 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Analytics, EmptyKeyMeansOffWithoutIdentityFile) {
  TempDir dir;
  LogRecorder log;
  // The endpoint is well formed, so the empty key alone decides that analytics stay off.
  initAnalyticsWith("", "http://127.0.0.1:9", dir.path() / "machine_id");
  capture("POS_AGENT_BOOT", {{"phase", "boot"}});
  closeAnalytics();
  // A single line in total: the later capture and close add nothing when there is no client.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ANALYTICS_OFF: no PostHog key stamped in this build"});
  EXPECT_FALSE(fs::exists(dir.path() / "machine_id"));
}

TEST_F(Analytics, RefusedSettingsMeanOffWithoutIdentityFile) {
  TempDir dir;
  LogRecorder log;
  // Here the key is present and the endpoint's scheme is what gets refused. No identity file may
  // be made before the settings are accepted.
  initAnalyticsWith("phc_key_never_logged", "ftp://ingest.example", dir.path() / "machine_id");
  capture("POS_AGENT_BOOT", {{"phase", "boot"}});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the prefix is fixed; the rest is the reason, which must not contain the key.
  EXPECT_TRUE(lines[0].starts_with("ANALYTICS_ERROR: init: ")) << lines[0];
  EXPECT_EQ(lines[0].find("phc_key_never_logged"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "machine_id"));
}

// The whole path over real HTTP: start, identity file, one event with the common
// properties, delivered by the close; the key only in the request body.
TEST_F(Analytics, StartCaptureAndCloseDeliverToTheService) {
  // The handler runs on the server's side while the test reads the same list, hence the lock. Both
  // are declared before the server, so they outlive it.
  std::mutex m;
  std::vector<testing::ServerRequest> seen;
  testing::LoopbackServer server([&](const testing::ServerRequest& r, testing::Connection& c) {
    {
      // The inner block frees the lock before the answer is sent, so it is not held during network
      // work.
      std::lock_guard g(m);
      seen.push_back(r);
    }
    c.respond(200, "{}");
  });
  TempDir dir;
  const std::string key = "phc_start_capture_close_key";
  LogRecorder log;
  initAnalyticsWith(key, server.url(""), dir.path() / "machine_id");
  // The file holds the id and a line feed; trimmed, it must equal the distinct_id in the log line
  // and in the event.
  const std::string id = trimSpace(readFile(dir.path() / "machine_id"));
  ASSERT_TRUE(std::regex_match(id, uuidV4)) << id;
  capture("POS_CASH_DRAWER_KICK", {{"pin", 2}, {"printer_name", "Kitchen"}, {"via", "cups"}});
  // Sends what is still queued, so the checks on the received request have to come after it.
  closeAnalytics();

  EXPECT_EQ(log.lines(), std::vector<std::string>{"ANALYTICS_ON: PostHog enabled, distinct_id " + id});
  std::lock_guard g(m);
  // One captured event must make exactly one request, and the indexing below relies on it.
  ASSERT_EQ(seen.size(), 1u);
  Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["api_key"], key);
  ASSERT_EQ(body["batch"].size(), 1u);
  const Json& e = body["batch"][0];
  EXPECT_EQ(e["event"], "POS_CASH_DRAWER_KICK");
  EXPECT_EQ(e["distinct_id"], id);
  EXPECT_EQ(e["properties"]["pin"], 2);
  EXPECT_EQ(e["properties"]["app_source"], "desktop-printer");
  EXPECT_EQ(e["properties"]["agent_build"], build::version);
  for (const auto& [name, value] : seen[0].headers) EXPECT_EQ(value.find(key), std::string::npos) << name;
}

}  // namespace
}  // namespace quelta::analytics::test

// The PostHog batch client: the request it sends, batching by size and by time, the
// queue bound, which answers are retried and how long it waits, close against a hung
// service, and the project key staying out of every log line.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "analytics/posthog.h"
#include "fakes.h"
#include "loopback_server.h"

namespace quelta::analytics::test {
namespace {

using posthog::Message;

Message msg(std::string event, Json props = Json::object()) {
  return Message{std::move(event), "machine-1", std::move(props), std::nullopt};
}

std::unique_ptr<posthog::Client> start(const posthog::Settings& s, std::string key = "phc_test_key") {
  auto c = posthog::newClient(std::move(key), s);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? std::move(*c) : nullptr;
}

const std::regex uuidV4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// Over real HTTP: one POST to {host}/batch/ with the key in the body and every event's
// fields, written as JSON values of their own types.
TEST(PostHogClient, SendsOneBatchRequestWithKeyAndEventFields) {
  std::mutex m;
  std::vector<testing::ServerRequest> seen;
  testing::LoopbackServer server([&](const testing::ServerRequest& r, testing::Connection& c) {
    {
      std::lock_guard g(m);
      seen.push_back(r);
    }
    c.respond(200, R"({"status": 1})", {{"Content-Type", "application/json"}});
  });
  posthog::Settings s;
  s.endpoint = server.url("/");  // a trailing slash is not doubled
  s.flushInterval = 1h;
  auto client = start(s, "phc_body_only");
  ASSERT_TRUE(client);
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600042));
  ASSERT_TRUE(client->enqueue(Message{"POS_PRINT_JOB_START", "machine-1",
                                      Json{{"order_id", "A-1"}, {"images", 2}, {"reverse", true},
                                           {"printers", Json::array({"P1", "P2"})}, {"$lib", "caller"}},
                                      when}));
  ASSERT_TRUE(client->enqueue(msg("POS_CASH_DRAWER_KICK", Json{{"pin", 5}})));
  ASSERT_TRUE(client->close());

  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/batch/");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.target.find("phc_"), std::string::npos);
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["api_key"], "phc_body_only");
  ASSERT_EQ(body["batch"].size(), 2u);
  const Json& e = body["batch"][0];
  EXPECT_EQ(e["event"], "POS_PRINT_JOB_START");
  EXPECT_EQ(e["distinct_id"], "machine-1");
  EXPECT_EQ(e["timestamp"], "2026-01-01T00:00:00.042Z");
  EXPECT_TRUE(e["properties"]["images"].is_number_integer());
  EXPECT_TRUE(e["properties"]["reverse"].is_boolean());
  EXPECT_EQ(e["properties"]["printers"], Json::array({"P1", "P2"}));
  EXPECT_EQ(e["properties"]["order_id"], "A-1");
  EXPECT_EQ(e["properties"]["$lib"], posthog::libName);
  EXPECT_EQ(e["properties"]["$lib_version"], posthog::libVersion);
  const Json& e2 = body["batch"][1];
  EXPECT_TRUE(std::regex_match(e2["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  for (const auto& item : body["batch"]) {
    EXPECT_TRUE(std::regex_match(item["uuid"].get<std::string>(), uuidV4)) << item["uuid"];
  }
  EXPECT_NE(body["batch"][0]["uuid"], body["batch"][1]["uuid"]);
}

TEST(PostHogClient, FullBatchesGoAtOnceAndCloseSendsTheRest) {
  auto ingest = std::make_shared<FakeIngest>();
  auto s = ingest->settings();
  s.flushInterval = 1h;  // only the size or the close can start a send
  auto client = start(s);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(client->enqueue(msg("E", Json{{"i", i}})));
  ASSERT_TRUE(ingest->waitForRequests(2));
  EXPECT_EQ(ingest->requests().size(), 2u);  // the last 50 wait for the interval or the close
  ASSERT_TRUE(client->close());
  EXPECT_EQ(ingest->deliveredSizes(), (std::vector<size_t>{100, 100, 50}));
  // In the order they were queued.
  auto bodies = ingest->bodies();
  EXPECT_EQ(bodies[0]["batch"][0]["properties"]["i"], 0);
  EXPECT_EQ(bodies[2]["batch"][49]["properties"]["i"], 249);
}

TEST(PostHogClient, AFewEventsGoOutWhenTheIntervalHasPassed) {
  auto ingest = std::make_shared<FakeIngest>();
  auto s = ingest->settings();
  s.flushInterval = 500ms;
  auto client = start(s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->enqueue(msg("E")));
  ASSERT_TRUE(ingest->waitForRequests(1));
  EXPECT_EQ(ingest->bodies()[0]["batch"].size(), 3u);
  ASSERT_TRUE(client->close());
  EXPECT_EQ(ingest->requests().size(), 1u);
}

TEST(PostHogClient, FullQueueRefusesTheNewestEvent) {
  auto ingest = std::make_shared<FakeIngest>();
  ingest->hang();
  auto s = ingest->settings();
  s.flushInterval = 0ms;
  s.queueLimit = 5;
  auto client = start(s);
  ASSERT_TRUE(client->enqueue(msg("first")));
  ASSERT_TRUE(ingest->waitForRequests(1));  // taken off the queue, its send hangs
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->enqueue(msg("queued")));
  auto refused = client->enqueue(msg("newest"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(posthog::errQueueFull));
  EXPECT_EQ(refused.error().text(), "queue is full (5 events)");
  ingest->release();
  ASSERT_TRUE(client->close());
  EXPECT_EQ(ingest->deliveredSizes(), (std::vector<size_t>{1, 5}));
  for (const auto& b : ingest->bodies())
    for (const auto& e : b["batch"]) EXPECT_NE(e["event"], "newest");
}

TEST(PostHogClient, EnqueueNeverWaitsForAHungService) {
  auto ingest = std::make_shared<FakeIngest>();
  ingest->hang();
  auto s = ingest->settings();
  s.flushInterval = 0ms;
  s.requestTimeout = 1h;
  s.shutdownTimeout = 50ms;
  auto client = start(s);
  ASSERT_TRUE(client->enqueue(msg("first")));
  ASSERT_TRUE(ingest->waitForRequests(1));
  // Hundreds of events queue up behind the hung request without blocking the caller.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(client->enqueue(msg("more")));
  EXPECT_FALSE(client->close());  // nothing could be delivered in time
  ingest->release();
}

TEST(RetryRules, Table) {
  posthog::Settings s;  // 3 retries, 1 s doubling, at most 30 s
  struct Case {
    int status;
    std::string retryAfter;
    int retry;
    bool want;
    long long wantMs;
  };
  const std::vector<Case> cases = {
      {0, "", 1, true, 1000},          // network error
      {500, "", 2, true, 2000},        {503, "", 3, true, 4000},
      {502, "", 4, false, 0},          // three retries at most
      {408, "", 1, true, 1000},        {429, "", 1, true, 1000},
      {429, "7", 1, true, 7000},       {503, " 2 ", 3, true, 2000},
      {429, "0", 2, true, 0},          {429, "3600", 1, true, 30000},  // capped
      {429, "99999999999999999999999", 1, true, 30000},
      {429, "-5", 2, true, 2000},      // unreadable: back-off
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", 1, true, 1000},
      {0, "3600", 1, true, 1000},      // no answer, no header to honour
      {400, "", 1, false, 0},          {401, "", 1, false, 0},
      {404, "5", 1, false, 0},         {413, "", 1, false, 0},
      {302, "", 1, false, 0},          {200, "", 1, false, 0},
  };
  for (const auto& c : cases) {
    auto d = posthog::retryDecision(c.status, c.retryAfter, c.retry, s);
    EXPECT_EQ(d.retry, c.want) << c.status << " " << c.retryAfter << " retry " << c.retry;
    if (c.want) {
      EXPECT_EQ(d.delay.count(), c.wantMs) << c.status << " " << c.retryAfter << " retry " << c.retry;
    }
  }
  s.retryCap = 2500ms;
  EXPECT_EQ(posthog::retryDecision(500, "", 3, s).delay, 2500ms);
  EXPECT_EQ(posthog::retryDecision(429, "3", 1, s).delay, 2500ms);
}

TEST(PostHogClient, RetriesServiceErrorsAndDeliversTheSameBatch) {
  auto ingest = std::make_shared<FakeIngest>();
  ingest->script = {{500, ""}, {0, ""}, {429, "3600"}};
  auto s = ingest->settings();
  s.flushInterval = 0ms;
  s.retryBase = 1ms;
  s.retryCap = 5ms;
  auto client = start(s);
  ASSERT_TRUE(client->enqueue(msg("E")));
  ASSERT_TRUE(ingest->waitForRequests(4));
  ASSERT_TRUE(client->close());
  auto reqs = ingest->requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);  // same uuid on every attempt
  EXPECT_EQ(ingest->retryDelays(), (std::vector<std::chrono::milliseconds>{1ms, 2ms, 5ms}));
  EXPECT_EQ(ingest->deliveredSizes(), std::vector<size_t>{1});
  EXPECT_TRUE(ingest->logs().empty());
}

TEST(PostHogClient, GivesUpAfterThreeRetriesAndNeverRetriesOther4xx) {
  struct Case {
    std::deque<Answer> script;
    size_t requests;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{503, ""}, {503, ""}, {503, ""}, {503, ""}, {200, ""}}, 4, "status 503 (after 3 retries)"},
      {{{400, ""}}, 1, "status 400"},
      {{{401, ""}}, 1, "status 401"},
      {{{500, ""}, {413, ""}}, 2, "status 413 (after 1 retries)"},
  };
  for (const auto& c : cases) {
    auto ingest = std::make_shared<FakeIngest>();
    ingest->script = c.script;
    auto s = ingest->settings();
    s.flushInterval = 0ms;
    s.retryBase = 1ms;
    auto client = start(s);
    ASSERT_TRUE(client->enqueue(msg("E")));
    ASSERT_TRUE(ingest->waitForRequests(c.requests));
    (void)client->close();  // an error when the last answer came in after the close began
    EXPECT_EQ(ingest->requests().size(), c.requests) << c.reason;
    EXPECT_EQ(ingest->logs(), std::vector<std::string>{"ANALYTICS_ERROR: batch of 1 event(s) dropped: " + c.reason});
  }
}

// Close against a service that never answers: the requests made during the close are
// bounded by what is left of the shutdown time-out, and close returns with the loss told.
TEST(PostHogClient, CloseKeepsToTheShutdownTimeoutAgainstAHungService) {
  auto ingest = std::make_shared<FakeIngest>();
  ingest->hang();
  auto s = ingest->settings();
  s.flushInterval = 1h;
  s.shutdownTimeout = 200ms;
  auto client = start(s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->enqueue(msg("E")));
  auto closed = client->close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().text().find("3 event(s) not delivered"), std::string::npos) << closed.error().text();
  ASSERT_FALSE(ingest->timeouts().empty());
  for (auto t : ingest->timeouts()) EXPECT_LE(t, 200ms);
  EXPECT_FALSE(client->enqueue(msg("late")).error().is(posthog::errQueueFull));
  EXPECT_TRUE(client->enqueue(msg("late")).error().is(posthog::errClosed));
  ingest->release();
}

// The same over real HTTP, with a request already in flight (its own limit is far longer
// than the shutdown time-out): the sender is left behind and close returns.
TEST(PostHogClient, CloseReturnsWhileARealRequestHangs) {
  std::atomic<int> seen{0};
  // Destroyed after the server, whose end cuts the hung request: the sender then ends
  // and the client's destructor joins it.
  std::unique_ptr<posthog::Client> client;
  testing::LoopbackServer server([&](const testing::ServerRequest&, testing::Connection& c) {
    ++seen;
    c.pause(60s);
  });
  posthog::Settings s;
  s.endpoint = server.url("");
  s.flushInterval = 0ms;
  s.requestTimeout = 60s;
  s.shutdownTimeout = 300ms;
  auto logs = std::make_shared<SharedLog>();
  s.log = SharedLog::sink(logs);
  client = start(s);
  ASSERT_TRUE(client->enqueue(msg("E")));
  for (int i = 0; i < 6000 && seen == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(seen.load(), 1);
  auto closed = client->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(logs->get(), std::vector<std::string>{
                      "ANALYTICS_ERROR: delivery stopped at the 300ms shutdown time-out; 1 event(s) not delivered"});
}

TEST(PostHogClient, CloseTwiceAndRefusedSettings) {
  auto ingest = std::make_shared<FakeIngest>();
  auto client = start(ingest->settings());
  ASSERT_TRUE(client->close());
  EXPECT_TRUE(client->close().error().is(posthog::errClosed));

  auto s = ingest->settings();
  auto noKey = posthog::newClient("", s);
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().is(posthog::errBadSettings));
  for (std::string endpoint : {"", "us.i.posthog.com", "ftp://h", "file:///tmp"}) {
    s.endpoint = endpoint;
    auto bad = posthog::newClient("phc_secret_value", s);
    ASSERT_FALSE(bad) << endpoint;
    EXPECT_TRUE(bad.error().is(posthog::errBadSettings)) << endpoint;
    EXPECT_EQ(bad.error().text().find("phc_secret_value"), std::string::npos);
  }
}

// Every kind of failure the client reports, over real HTTP and with nothing listening:
// the key appears in no log line of the client or the process logger.
TEST(PostHogClient, KeyAppearsInNoLogLine) {
  const std::string key = "phc_0123456789abcdefSECRETsecret0123456789abcdef";
  LogRecorder processLog;
  auto log = std::make_shared<SharedLog>();
  std::atomic<int> n{0};
  // Kept until the server ends and cuts a request still paused there.
  std::vector<std::unique_ptr<posthog::Client>> clients;
  testing::LoopbackServer server([&](const testing::ServerRequest& r, testing::Connection& c) {
    int i = n++;
    // Answers that echo the request, as a confused proxy might.
    if (i == 0) c.respond(400, r.body);
    else if (i < 5) c.respond(503, r.body, {{"Retry-After", "0"}});
    else c.pause(10s);
  });
  unsigned short closedPort = 0;
  {
    testing::LoopbackServer gone([](const testing::ServerRequest&, testing::Connection&) {});
    closedPort = gone.port();
  }
  for (const std::string& endpoint :
       {server.url(""), server.url(""), "http://127.0.0.1:" + std::to_string(closedPort)}) {
    posthog::Settings s;
    s.endpoint = endpoint;
    s.flushInterval = 0ms;
    s.retryBase = 1ms;
    s.shutdownTimeout = 300ms;
    s.log = SharedLog::sink(log);
    auto client = start(s, key);
    ASSERT_TRUE(client->enqueue(msg("E")));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client->enqueue(msg("F")));
    (void)client->close();
    clients.push_back(std::move(client));
  }
  const auto lines = log->get();
  EXPECT_GE(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.find(key), std::string::npos) << l;
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("ANALYTICS_ERROR: ")) << l;
  for (const auto& l : processLog.lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
}

}  // namespace
}  // namespace quelta::analytics::test

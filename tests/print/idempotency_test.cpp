// The idempotency keys of POST /print: replays, conflicts, failures forgotten, waiting for
// a running request, expiry after 10 minutes and the capacity of 10,000 keys.
#include "print/idempotency.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelta::print {
namespace {

using namespace std::chrono_literals;
using Kind = IdempotencyStore::Kind;

// A clock that moves only when told.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  IdempotencyStore::Clock fn() {
    return [this] { return t; };
  }
};

const IdempotencyStore::Answer printed{200, R"({"success":true,"via":"cups"})", "0123456789ab"};
const IdempotencyStore::Answer failed{500, R"({"error":"Failed to open printer","success":false})", "ba9876543210"};

TEST(IdempotencyStore, APrintedRequestIsReplayedAndADifferentOneConflicts) {
  FakeClock clock;
  IdempotencyStore store(clock.fn());
  auto first = store.begin("k1", "fp-a");
  ASSERT_EQ(first.kind, Kind::fresh);
  first.claim.finish(printed);
  for (int i = 0; i < 2; ++i) {
    auto again = store.begin("k1", "fp-a");
    EXPECT_EQ(again.kind, Kind::replay);
    EXPECT_EQ(again.answer.status, 200);
    EXPECT_EQ(again.answer.body, printed.body);
  }
  EXPECT_EQ(store.begin("k1", "fp-b").kind, Kind::conflict);
  EXPECT_EQ(store.begin("K1", "fp-b").kind, Kind::fresh) << "keys are compared exactly";
}

TEST(IdempotencyStore, AFailedRequestIsForgotten) {
  FakeClock clock;
  IdempotencyStore store(clock.fn());
  auto first = store.begin("k", "fp-a");
  first.claim.finish(failed);
  EXPECT_EQ(store.size(), 0u);
  auto retry = store.begin("k", "fp-a");
  EXPECT_EQ(retry.kind, Kind::fresh);
  retry.claim.finish(printed);
  EXPECT_EQ(store.begin("k", "fp-a").kind, Kind::replay);
  // After a failure, even a different request may use the key.
  auto other = store.begin("k2", "fp-a");
  other.claim.finish(failed);
  EXPECT_EQ(store.begin("k2", "fp-b").kind, Kind::fresh);
}

TEST(IdempotencyStore, AFailureMarkedKeepIsReplayed) {
  FakeClock clock;
  IdempotencyStore store(clock.fn());
  IdempotencyStore::Answer unsure = failed;
  unsure.keep = true;
  store.begin("k", "fp-a").claim.finish(unsure);
  auto retry = store.begin("k", "fp-a");
  EXPECT_EQ(retry.kind, Kind::replay);
  EXPECT_EQ(retry.answer.status, 500);
  EXPECT_EQ(retry.answer.body, failed.body);
}

TEST(IdempotencyStore, AClaimDroppedUnfinishedEndsAsAFailure) {
  FakeClock clock;
  IdempotencyStore store(clock.fn());
  { auto first = store.begin("k", "fp"); }
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.begin("k", "fp").kind, Kind::fresh);
}

TEST(IdempotencyStore, ADuplicateWaitsForTheRunningRequest) {
  for (const auto& answer : {printed, failed}) {
    FakeClock clock;
    IdempotencyStore store(clock.fn());
    auto first = store.begin("k", "fp");
    ASSERT_EQ(first.kind, Kind::fresh);
    auto duplicate = std::async(std::launch::async, [&] {
      auto o = store.begin("k", "fp");
      return std::make_pair(o.kind, o.answer);
    });
    while (store.waiting() == 0) std::this_thread::yield();
    EXPECT_EQ(duplicate.wait_for(0s), std::future_status::timeout);
    first.claim.finish(answer);
    auto [kind, got] = duplicate.get();
    EXPECT_EQ(kind, Kind::replay);
    EXPECT_EQ(got.status, answer.status) << "the waiter gets the answer of the request it waited for";
    EXPECT_EQ(got.body, answer.body);
  }
}

TEST(IdempotencyStore, KeysExpireAfterTenMinutes) {
  FakeClock clock;
  IdempotencyStore store(clock.fn());
  store.begin("old", "fp").claim.finish(printed);
  clock.t += 5min;
  store.begin("newer", "fp").claim.finish(printed);
  clock.t += 5min - 1ms;
  EXPECT_EQ(store.begin("old", "fp").kind, Kind::replay);
  clock.t += 1ms;
  EXPECT_EQ(store.begin("newer", "fp").kind, Kind::replay);
  auto again = store.begin("old", "other");
  EXPECT_EQ(again.kind, Kind::fresh) << "10 minutes after it was seen the key is free";
  again.claim.finish(printed);
  EXPECT_EQ(store.size(), 2u);
}

TEST(IdempotencyStore, TheOldestKeysGoFirstBeyond10000) {
  FakeClock clock;
  IdempotencyStore store(clock.fn());
  for (int i = 0; i <= 10000; ++i) store.begin("k" + std::to_string(i), "fp").claim.finish(printed);
  EXPECT_EQ(store.size(), 10000u);
  EXPECT_EQ(store.begin("k1", "fp").kind, Kind::replay);
  EXPECT_EQ(store.begin("k10000", "fp").kind, Kind::replay);
  auto first = store.begin("k0", "fp");
  EXPECT_EQ(first.kind, Kind::fresh) << "the oldest key was dropped";
  first.claim.finish(printed);
  EXPECT_EQ(store.begin("k1", "other").kind, Kind::fresh) << "and now the next oldest";
}

}  // namespace
}  // namespace quelta::print

// The idempotency keys of POST /print: replays, conflicts, what is kept by its outcome,
// reprints, waiting for a running request, expiry after 10 minutes and the capacity of
// 10,000 keys, which never drop a running request's key.
#include "print/idempotency.h"

#include <gtest/gtest.h>

#include <algorithm>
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
using Answer = IdempotencyStore::Answer;
constexpr auto mayPrint = spooler::Outcome::mayPrint;
constexpr auto notPrinted = spooler::Outcome::notPrinted;

// A clock that moves only when told.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  IdempotencyStore::Clock fn() {
    return [this] { return t; };
  }
};

const Answer printed{200, R"({"outcome":"printed","success":true,"via":"cups"})", "0123456789ab",
                     spooler::Outcome::printed};
const Answer failed{500, R"({"error":"Failed to open printer","outcome":"not_printed","success":false})",
                    "ba9876543210", notPrinted};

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

// What a key keeps follows the paper, not the status: what printed or may print is kept,
// what printed nothing (a failure, a skipped request) is forgotten.
TEST(IdempotencyStore, WhatIsKeptFollowsTheOutcome) {
  struct Case {
    const char* name;
    Answer answer;
    bool kept;
  } cases[] = {
      {"printed", printed, true},
      {"sent, not followed", {200, R"({"outcome":"may_print","success":true,"via":"cups"})", "1", mayPrint}, true},
      {"failed after the printer had it",
       {500,
        R"({"error":"Failed to write to printer; the ticket may still print","outcome":"may_print","success":false})",
        "2", mayPrint},
       true},
      {"failed before the printer had it", failed, false},
      {"skipped",
       {200, R"({"outcome":"not_printed","reason":"cash drawer not configured","skipped":true,"success":true})", "3",
        notPrinted},
       false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    IdempotencyStore store(clock.fn());
    store.begin("k", "fp").claim.finish(c.answer);
    EXPECT_EQ(store.size(), c.kept ? 1u : 0u) << c.name;
    auto retry = store.begin("k", "fp");
    EXPECT_EQ(retry.kind, c.kept ? Kind::replay : Kind::fresh) << c.name;
    if (c.kept) {
      EXPECT_EQ(retry.answer.status, c.answer.status) << c.name;
      EXPECT_EQ(retry.answer.body, c.answer.body) << c.name;
      EXPECT_EQ(retry.answer.outcome, c.answer.outcome) << c.name;
    }
  }
}

// A claim that goes away unanswered (its request broke off) is forgotten, unless its job had
// gone to the spooler: then it may print, and the key is kept as such.
TEST(IdempotencyStore, AClaimDroppedUnfinished) {
  struct Case {
    bool sent;
    bool kept;
    std::string body;
  } cases[] = {
      {false, false, R"({"error":"the request ended without an answer","outcome":"not_printed","success":false})"},
      {true, true,
       R"({"error":"the request ended without an answer; the ticket may still print","outcome":"may_print",)"
       R"("success":false})"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    IdempotencyStore store(clock.fn());
    auto first = store.begin("k", "fp");
    // A duplicate waiting meanwhile gets the answer the claim ended with.
    auto duplicate = std::async(std::launch::async, [&] { return store.begin("k", "fp").answer; });
    while (store.waiting() == 0) std::this_thread::yield();
    if (c.sent) first.claim.sent();
    { auto gone = std::move(first.claim); }
    const Answer got = duplicate.get();
    EXPECT_EQ(got.status, 500) << c.sent;
    EXPECT_EQ(got.body, c.body) << c.sent;
    EXPECT_EQ(store.size(), c.kept ? 1u : 0u) << c.sent;
    auto retry = store.begin("k", "fp");
    EXPECT_EQ(retry.kind, c.kept ? Kind::replay : Kind::fresh) << c.sent;
    if (c.kept) {
      EXPECT_EQ(retry.answer.body, c.body);
      EXPECT_EQ(retry.answer.outcome, mayPrint);
    }
  }
}

// A reprint claims a kept key again; its answer becomes the key's, unless it printed
// nothing. A key that is not kept is simply fresh.
TEST(IdempotencyStore, AReprintClaimsAKeptKeyAgain) {
  const Answer unsure{500, R"({"error":"x; the ticket may still print","outcome":"may_print","success":false})", "4",
                      mayPrint};
  struct Case {
    const char* name;
    Answer reprinted;
    Answer kept;  // the key's answer afterwards
  } cases[] = {
      {"printed again", printed, printed},
      {"may print again", unsure, unsure},
      {"printed nothing", failed, unsure},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    IdempotencyStore store(clock.fn());
    store.begin("k", "fp").claim.finish(unsure);
    EXPECT_EQ(store.begin("k", "fp").kind, Kind::replay) << c.name << ": without reprint, a replay";
    EXPECT_EQ(store.begin("k", "other", true).kind, Kind::conflict) << c.name;
    auto again = store.begin("k", "fp", true);
    ASSERT_EQ(again.kind, Kind::reprint) << c.name;
    EXPECT_EQ(again.answer.body, unsure.body) << c.name << ": the earlier answer";
    again.claim.finish(c.reprinted);
    auto after = store.begin("k", "fp");
    EXPECT_EQ(after.kind, Kind::replay) << c.name;
    EXPECT_EQ(after.answer.body, c.kept.body) << c.name;
    EXPECT_EQ(after.answer.outcome, c.kept.outcome) << c.name;
  }
  FakeClock clock;
  IdempotencyStore store(clock.fn());
  EXPECT_EQ(store.begin("new", "fp", true).kind, Kind::fresh);
  store.begin("forgotten", "fp").claim.finish(failed);
  EXPECT_EQ(store.begin("forgotten", "fp", true).kind, Kind::fresh);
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
  EXPECT_EQ(again.kind, Kind::fresh) << "10 minutes after its answer the key is free";
  again.claim.finish(printed);
  EXPECT_EQ(store.size(), 2u);
}

// A running request's key is dropped neither by age nor by the capacity; its 10 minutes
// start with its answer.
TEST(IdempotencyStore, ARunningKeyOutlivesAgeAndCapacity) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::chrono::minutes running;  // how long the request runs
    int others;                    // keys answered meanwhile
  } cases[] = {
      {"past its age", idempotencyKeyCapacity, 15min, 1},
      {"beyond the capacity", 2, 0min, 3},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    IdempotencyStore store(clock.fn(), idempotencyKeyLife, c.capacity);
    auto running = store.begin("running", "fp");
    clock.t += c.running;
    for (int i = 0; i < c.others; ++i) store.begin("k" + std::to_string(i), "fp").claim.finish(printed);
    EXPECT_EQ(store.begin("running", "other").kind, Kind::conflict) << c.name << ": the key is still held";
    EXPECT_LE(store.size(), std::max<std::size_t>(c.capacity, 2)) << c.name;
    running.claim.finish(printed);
    clock.t += idempotencyKeyLife - 1ms;
    EXPECT_EQ(store.begin("running", "fp").kind, Kind::replay) << c.name;
    clock.t += 1ms;
    EXPECT_EQ(store.begin("running", "fp").kind, Kind::fresh) << c.name;
  }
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

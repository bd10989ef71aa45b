/*
 * Checks how jobs share a memory allowance through their holds: what is granted, what waits and
 * what is refused. Where a request has to block, a second thread makes it, and awaitWaiting holds
 * the test until that request is counted as waiting. Results written by that thread are read only
 * after the join.
 */
#include "print/budget.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelta::print {
namespace {

using namespace std::chrono_literals;

TEST(MemoryBudget, JobsWithinTheBudgetRunTogetherAndWhatTheyHoldComesBack) {
  MemoryBudget budget(100, 1h);
  {
    MemoryBudget::Hold a(budget), b(budget);
    ASSERT_TRUE(a.grow(60));
    ASSERT_TRUE(b.grow(40));
    EXPECT_EQ(budget.used(), 100);
    a.release(500);  // at most what it holds
    EXPECT_EQ(a.held(), 0);
    EXPECT_EQ(budget.used(), 40);
    ASSERT_TRUE(a.grow(60));
  }
  // The holds still had 60 and 40 when their scope ended, and their destructors gave both back.
  EXPECT_EQ(budget.used(), 0);
}

TEST(MemoryBudget, AJobThatWouldPassItWaitsUntilAnotherGivesBackEnough) {
  MemoryBudget budget(100, 1h);
  MemoryBudget::Hold a(budget), b(budget);
  ASSERT_TRUE(a.grow(30));
  ASSERT_TRUE(b.grow(50));
  bool granted = false;
  std::thread waiter([&] { granted = a.grow(40).has_value(); });
  budget.awaitWaiting(1);
  b.release(10);  // 30 + 40 + 40 still passes 100: it keeps waiting
  EXPECT_EQ(budget.waiting(), 1);
  b.release(40);  // b holds nothing; 70 of 100 fit
  waiter.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.used(), 70);
}

TEST(MemoryBudget, AJobAloneIsGrantedAnySizeAndOthersWaitForIt) {
  MemoryBudget budget(100, 50ms);
  MemoryBudget::Hold a(budget), b(budget);
  ASSERT_TRUE(a.grow(30));
  ASSERT_TRUE(a.grow(500)) << "no other job holds anything";
  // 530 + 1 passes 100 and the other job releases nothing, so this request is refused once the 50
  // ms are over.
  auto refused = b.grow(1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errMemoryBusy));
  EXPECT_EQ(budget.used(), 530);
}

TEST(MemoryBudget, WhenEveryJobHoldingMemoryWaitsForMoreTheYoungestGivesUpAtOnce) {
  MemoryBudget budget(100, 1h);
  MemoryBudget::Hold older(budget), younger(budget);
  ASSERT_TRUE(older.grow(50));
  ASSERT_TRUE(younger.grow(50));
  // Starts as a failure, so only a real grant can pass the check below.
  Status olderGot = fail(Error("not asked"));
  std::thread waiter([&] { olderGot = older.grow(20); });
  // The older job has to be waiting first; only then does the younger's request leave nobody who
  // could release memory.
  budget.awaitWaiting(1);
  auto got = younger.grow(20);  // both would wait for ever: not for the hour, at once
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errMemoryBusy));
  younger.release(50);  // its job ends
  waiter.join();
  EXPECT_TRUE(olderGot);
  EXPECT_EQ(budget.used(), 70);
}

}  // namespace
}  // namespace quelta::print

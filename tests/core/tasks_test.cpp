// Delayed tasks: each runs once after its delay, waitAll waits for the ones still to run,
// and stopAll calls off those still waiting without running them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/tasks.h"

namespace quelta {
namespace {

using namespace std::chrono_literals;

TEST(DelayedTasks, WaitAllRunsEveryTaskOnceOnAThreadOfItsOwn) {
  DelayedTasks tasks;
  std::atomic<int> ran{0};
  std::atomic<bool> elsewhere{true};
  const auto self = std::this_thread::get_id();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    tasks.start(20ms, [&] {
      if (std::this_thread::get_id() == self) elsewhere = false;
      ++ran;
    });
  }
  tasks.waitAll();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(elsewhere.load());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  tasks.waitAll();  // nothing left to wait for
  EXPECT_EQ(ran.load(), 3);
}

TEST(DelayedTasks, StopAllCallsOffWaitingTasksAndLaterOnesStillRun) {
  DelayedTasks tasks;
  std::atomic<int> ran{0};
  tasks.start(1h, [&] { ++ran; });
  tasks.start(1h, [&] { ++ran; });
  const auto start = std::chrono::steady_clock::now();
  tasks.stopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
  EXPECT_EQ(ran.load(), 0);

  tasks.start(0ms, [&] { ++ran; });
  tasks.waitAll();
  EXPECT_EQ(ran.load(), 1);
}

TEST(DelayedTasks, ATaskMayStartAnotherWhileWaitAllWaits) {
  DelayedTasks tasks;
  std::atomic<int> ran{0};
  tasks.start(0ms, [&] {
    ++ran;
    tasks.start(0ms, [&] { ++ran; });
  });
  tasks.waitAll();
  EXPECT_EQ(ran.load(), 2);
}

TEST(DelayedTasks, StopAllWaitsForARunningTask) {
  DelayedTasks tasks;
  // A promise, not std::atomic::wait: GCC 12's atomic wait can miss its notification
  // where there is no futex (the Windows build).
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  tasks.start(0ms, [&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  entered.get_future().wait();
  tasks.stopAll();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace quelta

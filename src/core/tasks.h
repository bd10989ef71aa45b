// Work run on threads of its own after a delay (a scheduled restart, a boot recheck),
// kept so that it can be waited for or called off: no such thread outlives its owner's
// wish to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelta {

class DelayedTasks {
 public:
  DelayedTasks() = default;
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;
  // Stops the tasks still waiting and joins them all.
  ~DelayedTasks() { stopAll(); }

  // Runs fire() on a thread of its own once `delay` has passed, unless stopAll() comes
  // first. Throws std::system_error when no thread can be started.
  void start(std::chrono::milliseconds delay, std::function<void()> fire);
  // Waits until every task started so far (and any started meanwhile) has run and ended.
  void waitAll();
  // Calls off the tasks still waiting for their delay and waits for the running ones to
  // end. Tasks started afterwards run as usual.
  void stopAll();

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  unsigned stopping_ = 0;  // stopAll() calls in progress
  std::vector<std::thread> threads_;
};

}  // namespace quelta

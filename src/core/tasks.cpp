// Delayed tasks on threads of their own: start, wait for all, call off.
#include "core/tasks.h"

#include <utility>

namespace quelta {

void DelayedTasks::start(std::chrono::milliseconds delay, std::function<void()> fire) {
  std::lock_guard g(mu_);
  threads_.emplace_back([this, delay, fire = std::move(fire)] {
    {
      std::unique_lock lk(mu_);
      if (wake_.wait_for(lk, delay, [&] { return stopping_ > 0; })) return;
    }
    fire();
  });
}

void DelayedTasks::waitAll() {
  for (;;) {
    std::vector<std::thread> started;
    {
      std::lock_guard g(mu_);
      started.swap(threads_);
    }
    if (started.empty()) return;
    for (auto& t : started) {
      // A task that waits for its own kind (a restart that ends the process) cannot
      // join itself; it ends with the process.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
}

void DelayedTasks::stopAll() {
  {
    std::lock_guard g(mu_);
    ++stopping_;
  }
  wake_.notify_all();
  waitAll();
  std::lock_guard g(mu_);
  --stopping_;
}

}  // namespace quelta

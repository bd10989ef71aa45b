// The memory the running print jobs hold together (decoded images, command streams and the
// copies of their pages), bounded by one budget. A job asks for what its next image will
// need before converting it and keeps what it still holds until it ends; a job that would
// pass the budget waits for memory, for a limited time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/error.h"

namespace quelta::print {

inline constexpr std::int64_t defaultMemoryBudget = std::int64_t{256} << 20;
// How long a job waits for memory before it is answered busy.
inline constexpr std::chrono::seconds defaultMemoryWait{30};

// "busy: too many large jobs at once": the job's wait for memory ran out (503).
extern const Error errMemoryBusy;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t capacity = defaultMemoryBudget,
                        std::chrono::milliseconds wait = defaultMemoryWait);

  // What one job holds; given back whole when it goes away.
  class Hold {
   public:
    explicit Hold(MemoryBudget& budget) : budget_(budget) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(held_); }
    // Takes `bytes` more. Granted at once while the jobs together stay within the budget,
    // and to a job when no other job holds anything (so a job alone always runs, however
    // large); else it waits until that holds, at most the budget's wait: errMemoryBusy.
    // When every job holding memory waits for more, none would ever go on: the youngest
    // of them gives up at once (errMemoryBusy), and its memory lets the others go on.
    Status grow(std::int64_t bytes);
    // Gives back `bytes` of what it holds (at most all of it).
    void release(std::int64_t bytes);
    std::int64_t held() const { return held_; }

   private:
    MemoryBudget& budget_;
    const std::uint64_t order_ = budget_.nextOrder();
    std::int64_t held_ = 0;
  };

  std::int64_t capacity() const { return capacity_; }
  std::int64_t used() const;
  // How many jobs wait for memory now.
  int waiting() const;
  // Waits until at least `count` jobs wait for memory (tests).
  void awaitWaiting(int count) const;

 private:
  const std::int64_t capacity_;
  const std::chrono::milliseconds wait_;
  std::uint64_t nextOrder();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::int64_t used_ = 0;
  int waiting_ = 0;
  std::uint64_t nextOrder_ = 0;
  int holders_ = 0;                     // jobs holding memory
  std::set<std::uint64_t> waitingHolders_;  // of them, those waiting for more, by age
};

}  // namespace quelta::print

/*
 * Keeps count of the bytes jobs claim; no memory is allocated here. A Hold whose request does not
 * fit sleeps on the shared condition variable until there is room, time runs out, or it must give
 * up to break a deadlock.
 */
#include "print/budget.h"

#include <algorithm>

namespace quelta::print {

const Error errMemoryBusy("busy: too many large jobs at once");

MemoryBudget::MemoryBudget(std::int64_t capacity, std::chrono::milliseconds wait)
    : capacity_(capacity), wait_(wait) {}

std::int64_t MemoryBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

int MemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void MemoryBudget::awaitWaiting(int count) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

std::uint64_t MemoryBudget::nextOrder() {
  std::lock_guard lock(mu_);
  return nextOrder_++;
}

Status MemoryBudget::Hold::grow(std::int64_t bytes) {
  if (bytes <= 0) return {};
  MemoryBudget& b = budget_;
  std::unique_lock lock(b.mu_);
  // The second test lets a lone holder pass the limit: with capacity 256 and 200 held by itself,
  // 100 more is granted.
  auto fits = [&] { return b.used_ + bytes <= b.capacity_ || b.used_ == held_; };
  // Every job holding memory waits, and this one is the youngest of them.
  auto stuck = [&] {
    return held_ > 0 && static_cast<int>(b.waitingHolders_.size()) == b.holders_ &&
           *b.waitingHolders_.rbegin() == order_;
  };
  if (!fits()) {
    ++b.waiting_;
    if (held_ > 0) b.waitingHolders_.insert(order_);
    // This wait may complete a deadlock, so the youngest holder, perhaps already asleep, must test
    // stuck() again.
    b.changed_.notify_all();
    const bool woken = b.changed_.wait_for(lock, b.wait_, [&] { return fits() || stuck(); });
    const bool granted = woken && fits();
    --b.waiting_;
    b.waitingHolders_.erase(order_);
    if (!granted) {
      b.changed_.notify_all();
      return fail(errMemoryBusy);
    }
  }
  if (held_ == 0) ++b.holders_;
  b.used_ += bytes;
  held_ += bytes;
  return {};
}

void MemoryBudget::Hold::release(std::int64_t bytes) {
  // Clamped, so releasing too much cannot drive the counts below zero.
  bytes = std::min(bytes, held_);
  if (bytes <= 0) return;
  MemoryBudget& b = budget_;
  {
    std::lock_guard lock(b.mu_);
    b.used_ -= bytes;
    held_ -= bytes;
    if (held_ == 0) --b.holders_;
  }
  b.changed_.notify_all();
}

}  // namespace quelta::print

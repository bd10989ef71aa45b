// The outcomes of this process's print requests.
#include "print/history.h"

#include <array>
#include <cstddef>

#include "analytics/posthog.h"
#include "platform/crypto.h"

namespace quelta::print {

// Keeps recent print outcomes in memory, gives out their ids and writes them as JSON. An id is a
// random base plus a counter, and one mutex guards both the counter and the list. Readers receive
// copies, so they can use them without the lock.
Json jobOutcomeToJson(const JobOutcome& o, std::size_t pages) {
  return sortedObject({{"error", o.error},
                       {"id", o.id},
                       {"images", o.images},
                       {"ms", o.ms},
                       {"order_id", o.orderID},
                       {"outcome", spooler::outcomeName(o.outcome)},
                       {"pages", static_cast<std::int64_t>(pages)},
                       {"printer_name", o.printerName},
                       {"printer_type", o.printerType},
                       {"state", o.state},
                       {"time", analytics::posthog::isoTimestamp(o.time)}});
}

JobHistory::JobHistory(Clock now, std::size_t capacity) : now_(std::move(now)), capacity_(capacity) {
  std::array<std::byte, 8> seed{};
  // If no random bytes can be had, the base stays 0 and ids count up from 000000000000, still
  // unique within the process.
  if (crypto::randomBytes(seed)) {
    for (auto b : seed) base_ = (base_ << 8) | static_cast<std::uint64_t>(b);
  }
}

std::string JobHistory::newId() {
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = (base_ + next_++) & 0xFFFFFFFFFFFFull;  // 48 bits: unique for 2^48 requests
  }
  std::array<std::byte, 6> bytes{};
  // Fills from the last byte backwards, so 0x1A2B becomes 000000001a2b.
  for (int i = 5; i >= 0; --i, n >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<std::byte>(n & 0xFF);
  return crypto::toHex(bytes);
}

void JobHistory::record(JobOutcome outcome) {
  // The clock is called before locking, so a slow one does not hold up other threads.
  outcome.time = now_();
  std::lock_guard lock(mu_);
  outcomes_.push_front(std::move(outcome));
  while (outcomes_.size() > capacity_) outcomes_.pop_back();
}

std::vector<JobOutcome> JobHistory::newestFirst() const {
  std::lock_guard lock(mu_);
  return {outcomes_.begin(), outcomes_.end()};
}

std::optional<JobOutcome> JobHistory::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& o : outcomes_)
    if (o.id == id) return o;
  return std::nullopt;
}

}  // namespace quelta::print

// The idempotency keys of POST /print.
#include "print/idempotency.h"

#include <utility>

#include "base/json.h"

namespace quelta::print {

struct IdempotencyStore::Entry {
  std::string fingerprint;
  std::chrono::steady_clock::time_point seen;
  std::list<std::string>::iterator position;
  bool ended = false;
  Answer answer;
};

IdempotencyStore::IdempotencyStore(Clock now, std::chrono::steady_clock::duration life, std::size_t capacity)
    : now_(std::move(now)), life_(life), capacity_(capacity) {}

IdempotencyStore::Claim::~Claim() {
  if (entry_) {
    finish(Answer{500, encodeJson(sortedObject({{"error", "the request ended without an answer"},
                                                {"success", false}})),
                  ""});
  }
}

void IdempotencyStore::Claim::finish(Answer answer) {
  if (!entry_) return;
  store_->finish(key_, entry_, std::move(answer));
  entry_.reset();
}

void IdempotencyStore::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second->position);
  entries_.erase(it);
}

void IdempotencyStore::dropExpired() {
  const auto now = now_();
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (now - it->second->seen < life_) break;
    erase(order_.front());
  }
}

IdempotencyStore::Outcome IdempotencyStore::begin(const std::string& key, const std::string& fingerprint) {
  std::unique_lock lock(mu_);
  dropExpired();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    std::shared_ptr<Entry> entry = it->second;
    if (entry->fingerprint != fingerprint) return Outcome{Kind::conflict, {}, {}};
    ++waiting_;
    ended_.wait(lock, [&] { return entry->ended; });
    --waiting_;
    return Outcome{Kind::replay, entry->answer, {}};
  }
  auto entry = std::make_shared<Entry>();
  entry->fingerprint = fingerprint;
  entry->seen = now_();
  entry->position = order_.insert(order_.end(), key);
  entries_.emplace(key, entry);
  while (entries_.size() > capacity_) erase(order_.front());
  return Outcome{Kind::fresh, {}, Claim(this, key, std::move(entry))};
}

void IdempotencyStore::finish(const std::string& key, const std::shared_ptr<Entry>& entry, Answer answer) {
  {
    std::lock_guard lock(mu_);
    entry->answer = std::move(answer);
    entry->ended = true;
    // A failure is forgotten, so that a retry runs again (unless its job may still
    // print); the key may have been dropped meanwhile (or taken by a later request),
    // which is then left alone.
    if (entry->answer.status != 200 && !entry->answer.keep) {
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second == entry) erase(key);
    }
  }
  ended_.notify_all();
}

std::size_t IdempotencyStore::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::size_t IdempotencyStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quelta::print

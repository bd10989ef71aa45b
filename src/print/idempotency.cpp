// The idempotency keys of POST /print.
#include "print/idempotency.h"

#include <utility>

#include "base/json.h"
#include "drawer/job_path.h"

namespace quelta::print {

struct IdempotencyStore::Entry {
  std::string fingerprint;
  std::chrono::steady_clock::time_point seen;  // when it started, then when it answered
  std::list<std::string>::iterator position;
  bool ended = false;
  Answer answer;
};

IdempotencyStore::IdempotencyStore(Clock now, std::chrono::steady_clock::duration life, std::size_t capacity)
    : now_(std::move(now)), life_(life), capacity_(capacity) {}

IdempotencyStore::Claim::~Claim() {
  if (!entry_) return;
  // A job handed to the spooler may print whatever became of its request.
  const spooler::Outcome outcome = sent_ ? spooler::Outcome::mayPrint : spooler::Outcome::notPrinted;
  const std::string error = drawer::paperSentence("the request ended without an answer", outcome);
  finish(Answer{500, encodeJson(drawer::failureAnswer(error, outcome)), "", outcome});
}

void IdempotencyStore::Claim::finish(Answer answer) {
  if (!entry_) return;
  store_->finish(key_, entry_, std::move(answer), earlier_);
  entry_.reset();
}

void IdempotencyStore::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  order_.erase(it->second->position);
  entries_.erase(it);
}

// The keys are in the order of their times, so the walk ends at the first one not expired;
// running keys are passed over.
void IdempotencyStore::dropExpired() {
  const auto now = now_();
  for (auto it = order_.begin(); it != order_.end();) {
    const auto& entry = entries_.at(*it);
    if (now - entry->seen < life_) break;
    if (!entry->ended) {
      ++it;
      continue;
    }
    entries_.erase(*it);
    it = order_.erase(it);
  }
}

void IdempotencyStore::dropBeyondCapacity() {
  for (auto it = order_.begin(); entries_.size() > capacity_ && it != order_.end();) {
    if (!entries_.at(*it)->ended) {
      ++it;
      continue;
    }
    entries_.erase(*it);
    it = order_.erase(it);
  }
}

IdempotencyStore::Outcome IdempotencyStore::begin(const std::string& key, const std::string& fingerprint,
                                                  bool reprint) {
  std::unique_lock lock(mu_);
  dropExpired();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    std::shared_ptr<Entry> entry = it->second;
    if (entry->fingerprint != fingerprint) return Outcome{Kind::conflict, {}, {}};
    ++waiting_;
    ended_.wait(lock, [&] { return entry->ended; });
    --waiting_;
    // Printed again only under a key still kept (and not claimed again meanwhile).
    auto now = entries_.find(key);
    if (reprint && now != entries_.end() && now->second == entry && entry->ended) {
      entry->ended = false;
      return Outcome{Kind::reprint, entry->answer, Claim(this, key, entry, entry->answer)};
    }
    return Outcome{Kind::replay, entry->answer, {}};
  }
  auto entry = std::make_shared<Entry>();
  entry->fingerprint = fingerprint;
  entry->seen = now_();
  entry->position = order_.insert(order_.end(), key);
  entries_.emplace(key, entry);
  dropBeyondCapacity();
  return Outcome{Kind::fresh, {}, Claim(this, key, std::move(entry), std::nullopt)};
}

void IdempotencyStore::finish(const std::string& key, const std::shared_ptr<Entry>& entry, Answer answer,
                              const std::optional<Answer>& earlier) {
  {
    std::lock_guard lock(mu_);
    const bool printedNothing = answer.outcome == spooler::Outcome::notPrinted;
    entry->answer = printedNothing && earlier ? *earlier : std::move(answer);
    entry->ended = true;
    // The key may have been taken by a later request meanwhile, which is then left alone.
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second == entry) {
      if (printedNothing && !earlier) {
        erase(key);
      } else {
        entry->seen = now_();
        order_.splice(order_.end(), order_, entry->position);
      }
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

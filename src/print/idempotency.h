// The idempotency keys of POST /print: a request that names a key seen lately gets the
// earlier request's answer instead of printing again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "spooler/spooler.h"

namespace quelta::print {

inline constexpr std::chrono::minutes idempotencyKeyLife{10};
inline constexpr std::size_t idempotencyKeyCapacity = 10000;

// The keys of the last 10 minutes (at most 10,000, the oldest dropped first), each with the
// fingerprint of its request and, once it ended, its answer. What a key keeps follows the
// paper: a request that printed nothing (not_printed) is forgotten, so that its retry
// prints; one that printed or may print is kept, and its retries get its answer and print
// nothing, unless they ask to print again (reprint). A key's 10 minutes count from its
// answer; a key whose request is still running is dropped neither by age nor by the
// capacity. Thread-safe; a duplicate of a request still running waits for its answer.
class IdempotencyStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Answer {
    int status = 0;
    std::string body;
    std::string jobId;  // the request's id in the job history
    // What the answer says about paper; it decides whether the key is kept.
    spooler::Outcome outcome = spooler::Outcome::notPrinted;
  };
  struct Entry;

  explicit IdempotencyStore(Clock now = std::chrono::steady_clock::now,
                            std::chrono::steady_clock::duration life = idempotencyKeyLife,
                            std::size_t capacity = idempotencyKeyCapacity);

  // A request that holds its key while it runs. Its answer is given with finish(); one that
  // goes away unfinished ends as a failure (500), so nobody waits forever: as may_print (kept)
  // once it was marked sent, else as not_printed.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) noexcept = delete;
    Claim(const Claim&) = delete;
    ~Claim();
    // Marks that the job was handed to the spooler: from now on it may print.
    void sent() { sent_ = true; }
    // Records the answer: one that printed or may print is kept for the key's later
    // requests; a not_printed one forgets the key, so the next request with it runs again,
    // unless this request printed again under a kept key (reprint), which then keeps its
    // earlier answer. Requests waiting for this one get the key's answer, or this one when
    // the key is forgotten.
    void finish(Answer answer);

   private:
    friend class IdempotencyStore;
    Claim(IdempotencyStore* store, std::string key, std::shared_ptr<Entry> entry, std::optional<Answer> earlier)
        : store_(store), key_(std::move(key)), entry_(std::move(entry)), earlier_(std::move(earlier)) {}
    IdempotencyStore* store_ = nullptr;
    std::string key_;
    std::shared_ptr<Entry> entry_;
    std::optional<Answer> earlier_;  // a reprint: the key's answer before it
    bool sent_ = false;
  };

  enum class Kind {
    fresh,     // the key is new (or forgotten): run the request, then finish the claim
    replay,    // the key's earlier request answered (or was waited for): its answer
    conflict,  // the key belongs to a different request
    reprint,   // the key was kept and this request asks to print again: run it, then
               // finish the claim (answer: the key's earlier answer)
  };
  struct Outcome {
    Kind kind = Kind::fresh;
    Answer answer;  // replay: the earlier answer
    Claim claim;    // fresh: the claim to finish
  };
  // Looks the key up for a request with this fingerprint, waiting while the key's
  // earlier request with the same fingerprint is still running. With `reprint` a kept key
  // is claimed again instead of replayed.
  Outcome begin(const std::string& key, const std::string& fingerprint, bool reprint = false);

  // Keys held now, and requests waiting for a running one (for tests).
  std::size_t size() const;
  std::size_t waiting() const;

 private:
  void finish(const std::string& key, const std::shared_ptr<Entry>& entry, Answer answer,
              const std::optional<Answer>& earlier);
  void dropExpired();
  void dropBeyondCapacity();
  void erase(const std::string& key);

  Clock now_;
  std::chrono::steady_clock::duration life_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::size_t waiting_ = 0;
  std::list<std::string> order_;  // keys, the oldest first (by their answer, or start while running)
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace quelta::print

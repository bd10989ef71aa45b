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
#include <string>
#include <unordered_map>

namespace quelta::print {

inline constexpr std::chrono::minutes idempotencyKeyLife{10};
inline constexpr std::size_t idempotencyKeyCapacity = 10000;

// The keys of the last 10 minutes (at most 10,000, the oldest dropped first), each with the
// fingerprint of its request and, once it ended, its answer. Thread-safe; a duplicate of a
// request still running waits for its answer.
class IdempotencyStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Answer {
    int status = 0;
    std::string body;
    std::string jobId;  // the request's id in the job history
    // A failure whose job may print all the same (the printer has it and could not say
    // it printed it): kept like a success, so that a retry does not print it twice.
    bool keep = false;
  };
  struct Entry;

  explicit IdempotencyStore(Clock now = std::chrono::steady_clock::now,
                            std::chrono::steady_clock::duration life = idempotencyKeyLife,
                            std::size_t capacity = idempotencyKeyCapacity);

  // A request that holds its key while it runs. Its answer is given with finish(); one that
  // goes away unfinished ends as a failure (500), so nobody waits forever.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) noexcept = delete;
    Claim(const Claim&) = delete;
    ~Claim();
    // Records the answer: a 200 answer (or one marked keep) is kept for the key's later
    // requests; any other forgets the key, so the next request with it runs again. Requests waiting for this
    // one get this answer either way.
    void finish(Answer answer);

   private:
    friend class IdempotencyStore;
    Claim(IdempotencyStore* store, std::string key, std::shared_ptr<Entry> entry)
        : store_(store), key_(std::move(key)), entry_(std::move(entry)) {}
    IdempotencyStore* store_ = nullptr;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  enum class Kind {
    fresh,     // the key is new (or forgotten): run the request, then finish the claim
    replay,    // the key's earlier request answered (or was waited for): its answer
    conflict,  // the key belongs to a different request
  };
  struct Outcome {
    Kind kind = Kind::fresh;
    Answer answer;  // replay: the earlier answer
    Claim claim;    // fresh: the claim to finish
  };
  // Looks the key up for a request with this fingerprint, waiting while the key's
  // earlier request with the same fingerprint is still running.
  Outcome begin(const std::string& key, const std::string& fingerprint);

  // Keys held now, and requests waiting for a running one (for tests).
  std::size_t size() const;
  std::size_t waiting() const;

 private:
  void finish(const std::string& key, const std::shared_ptr<Entry>& entry, Answer answer);
  void dropExpired();
  void erase(const std::string& key);

  Clock now_;
  std::chrono::steady_clock::duration life_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::size_t waiting_ = 0;
  std::list<std::string> order_;  // keys, the oldest first
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace quelta::print

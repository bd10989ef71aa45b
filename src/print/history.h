// The outcomes of this process's print requests, newest first (GET /jobs).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "spooler/spooler.h"

namespace quelta::print {

inline constexpr std::size_t jobHistoryCapacity = 100;

// One print request as it ended.
struct JobOutcome {
  std::string id;     // 12 lower-case hex digits, unique in this process; given when the request starts
  std::string state;  // "printed", "failed", "withdrawn", "skipped" or "replayed"
  std::string error;  // why it failed or was withdrawn; empty for every other state
  std::int64_t images = 0;
  std::int64_t ms = 0;  // the request's duration
  std::string orderID;
  std::string printerName;  // empty when the request did not get that far
  std::string printerType;
  std::chrono::system_clock::time_point time;  // when it ended
  // What the request's answer said about paper; a replay's is that of the answer it gave
  // again (its state says that it printed nothing itself).
  spooler::Outcome outcome = spooler::Outcome::notPrinted;
};

// {"error":..,"id":..,"images":N,"ms":N,"order_id":..,"outcome":..,"pages":N,"printer_name":..,
//  "printer_type":..,"state":..,"time":"2026-12-16T06:58:15.042Z"} (keys sorted; error "" unless
// failed or withdrawn; outcome "printed", "not_printed" or "may_print"; pages: how many
// pictures of the job are kept, print/previews.h).
Json jobOutcomeToJson(const JobOutcome& outcome, std::size_t pages = 0);

// The last 100 outcomes. Thread-safe. A request takes its id first (newId) and is recorded
// under it when it ends, so anything kept beside a job (keyed by its id) can be found again.
class JobHistory {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit JobHistory(Clock now = std::chrono::system_clock::now, std::size_t capacity = jobHistoryCapacity);

  std::string newId();
  // Stamps the outcome with the time and keeps it, dropping the oldest beyond the capacity.
  void record(JobOutcome outcome);
  std::vector<JobOutcome> newestFirst() const;
  std::optional<JobOutcome> find(const std::string& id) const;

 private:
  Clock now_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::uint64_t base_ = 0;  // random, so that ids differ from one process to the next
  std::uint64_t next_ = 0;
  std::deque<JobOutcome> outcomes_;  // the newest first
};

}  // namespace quelta::print

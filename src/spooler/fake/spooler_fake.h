// Test doubles of the system spooler's side of this layer, for the tests of every layer
// above it: a spooler whose jobs record their bytes and fail where told (it replaces
// openSpooler), and its tracking with scripted answers on a fake clock (it replaces
// tracking and pacing). Each replaces its seams for its own life and puts back what it
// found. Header-only; linked as quelta_spooler_fake.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/seam.h"
#include "spooler/job.h"
#include "spooler/spooler.h"

namespace quelta::spooler::fake {

using Bytes = std::vector<std::uint8_t>;

// What one fake job went through.
struct JobRecord {
  std::string printer;
  std::uint32_t id = 0;       // the id the spooler gave the document (counting on, in opening order)
  std::vector<Bytes> writes;  // one entry per successful write
  int closes = 0;
  Bytes all() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
};

// Replaces openSpooler while it lives. Jobs report the transport "fake" and their id.
class Spooler {
 public:
  std::optional<Error> failOpen;   // open fails with this error
  std::map<std::string, Error> unknown;  // open of these printers fails with their error
  int failWriteAt = -1;            // this write of each job (counted from 0) fails...
  Error writeError{"the printer is out of paper"};  // ...with this error
  std::optional<Error> failClose;  // close fails with this error
  bool withoutVia = false;         // jobs name neither their transport nor their id
  bool withoutId = false;          // jobs name their transport but have no id (0)
  std::uint32_t firstId = 1;       // the id of the first job; each later one counts on

  Spooler() = default;
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // How often a job was opened (failed opens included), and the printers asked for.
  int opens() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(opened_.size());
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  // The jobs that were opened, in order.
  std::vector<JobRecord> jobs() const {
    std::lock_guard lock(mu_);
    std::vector<JobRecord> out;
    for (const auto& r : records_) out.push_back(*r);
    return out;
  }

 private:
  class PlainJob : public Job {
   public:
    PlainJob(Spooler& owner, std::shared_ptr<JobRecord> record) : owner_(owner), record_(std::move(record)) {}
    Result<size_t> write(std::span<const std::byte> bytes) override {
      std::lock_guard lock(owner_.mu_);
      if (writeCount_++ == owner_.failWriteAt) return fail(owner_.writeError);
      auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
      record_->writes.emplace_back(p, p + bytes.size());
      return bytes.size();
    }
    Status close() override {
      std::lock_guard lock(owner_.mu_);
      ++record_->closes;
      if (owner_.failClose) return fail(*owner_.failClose);
      return {};
    }

   private:
    Spooler& owner_;
    std::shared_ptr<JobRecord> record_;
    int writeCount_ = 0;
  };
  class NamedJob final : public PlainJob, public ViaProvider, public JobIdProvider {
   public:
    NamedJob(Spooler& owner, std::shared_ptr<JobRecord> record, bool withId)
        : PlainJob(owner, record), id_(withId ? record->id : 0) {}
    std::string via() const override { return "fake"; }
    std::uint32_t jobId() const override { return id_; }

   private:
    std::uint32_t id_;
  };

  Result<std::unique_ptr<Job>> open(const std::string& printer) {
    std::lock_guard lock(mu_);
    opened_.push_back(printer);
    if (failOpen) return fail(*failOpen);
    if (auto it = unknown.find(printer); it != unknown.end()) return fail(it->second);
    records_.push_back(std::make_shared<JobRecord>());
    records_.back()->printer = printer;
    records_.back()->id = firstId + static_cast<std::uint32_t>(records_.size() - 1);
    if (withoutVia) return std::make_unique<PlainJob>(*this, records_.back());
    return std::make_unique<NamedJob>(*this, records_.back(), !withoutId);
  }

  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::shared_ptr<JobRecord>> records_;
  seams::Override<decltype(openSpooler)> override_{openSpooler,
                                                   [this](const std::string& printer) { return open(printer); }};
};

// Replaces the spooler's tracking and the pace of following jobs (a fake clock that moves
// only by the pauses) while it lives. A printer answers `statuses` when listed there, else
// `others` (ready); every job answers the `progress` script (its n-th question gets
// progress[n], the last one repeats). A tracking made without some of its parts leaves
// them empty, as a spooler that cannot answer them.
class Tracking {
 public:
  enum Parts : unsigned { askStatus = 1, followJobs = 2, withdrawJobs = 4, listPending = 8, all = 15 };

  std::map<std::string, Result<PrinterStatus>> statuses;
  Result<PrinterStatus> others = PrinterStatus{};
  std::vector<JobProgress> progress{{JobPhase::taken, ""}};
  Result<Withdrawal> withdrawAnswer = Withdrawal::withdrawn;
  Result<std::vector<PendingJob>> pending = std::vector<PendingJob>{};

  explicit Tracking(unsigned parts = all) : tracking_{spooler::tracking, tracking(parts)} {}
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

  // Status questions, in all and for one printer.
  int statusQuestions() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(statusAsked_.size());
  }
  int statusQuestions(const std::string& printer) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(statusAsked_.begin(), statusAsked_.end(), printer));
  }
  std::vector<std::string> statusAsked() const {
    std::lock_guard lock(mu_);
    return statusAsked_;
  }
  // The questions about jobs, in order; how often each job id was asked; the jobs withdrawn.
  std::vector<std::pair<std::string, std::uint32_t>> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::map<std::uint32_t, int> questions() const {
    std::lock_guard lock(mu_);
    std::map<std::uint32_t, int> out;
    for (const auto& [printer, id] : asked_) ++out[id];
    return out;
  }
  std::vector<std::pair<std::string, std::uint32_t>> withdrawn() const {
    std::lock_guard lock(mu_);
    return withdrawn_;
  }
  // Milliseconds the fake clock moved.
  std::int64_t clockMs() const {
    std::lock_guard lock(mu_);
    return clock_.count();
  }

 private:
  spooler::Tracking tracking(unsigned parts) {
    spooler::Tracking t;
    if (parts & askStatus)
      t.status = [this](const std::string& printer) -> Result<PrinterStatus> {
        std::lock_guard lock(mu_);
        statusAsked_.push_back(printer);
        auto it = statuses.find(printer);
        return it == statuses.end() ? others : it->second;
      };
    if (parts & followJobs)
      t.progress = [this](const std::string& printer, std::uint32_t id) -> Result<JobProgress> {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& a : asked_) n += a.second == id ? 1 : 0;
        asked_.emplace_back(printer, id);
        return progress[std::min(n, progress.size() - 1)];
      };
    if (parts & withdrawJobs)
      t.withdraw = [this](const std::string& printer, std::uint32_t id) -> Result<Withdrawal> {
        std::lock_guard lock(mu_);
        withdrawn_.emplace_back(printer, id);
        return withdrawAnswer;
      };
    if (parts & listPending)
      t.pending = [this]() -> Result<std::vector<PendingJob>> {
        std::lock_guard lock(mu_);
        return pending;
      };
    return t;
  }
  Pacing fakePacing() {
    return Pacing{[this] {
                    std::lock_guard lock(mu_);
                    return std::chrono::steady_clock::time_point(clock_);
                  },
                  [this](std::chrono::milliseconds d) {
                    std::lock_guard lock(mu_);
                    clock_ += d;
                  }};
  }

  mutable std::mutex mu_;
  std::vector<std::string> statusAsked_;
  std::vector<std::pair<std::string, std::uint32_t>> asked_;
  std::vector<std::pair<std::string, std::uint32_t>> withdrawn_;
  std::chrono::milliseconds clock_{0};
  seams::Override<spooler::Tracking> tracking_;
  seams::Override<Pacing> pacing_{spooler::pacing, fakePacing()};
};

}  // namespace quelta::spooler::fake

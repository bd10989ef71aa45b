// Test doubles of the print and drawer handlers: a spooler whose jobs record their bytes
// and fail where told, its tracking with scripted answers on a fake clock, and a private
// configuration store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/seams.h"
#include "base/json.h"
#include "spooler/job.h"
#include "temp_dir.h"

namespace quelta::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

inline std::filesystem::path printFixture(const std::string& name) {
  return std::filesystem::path(QUELTA_TEST_DATA) / "print" / name;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a fake job went through.
struct JobRecord {
  std::string printer;
  std::uint32_t id = 0;       // the id the spooler gave the document (from 1, in opening order)
  std::vector<Bytes> writes;  // one entry per successful write
  int closes = 0;
  Bytes all() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
};

// Replaces the spooler seam while it lives. Jobs report the transport "fake".
class FakeSpooler {
 public:
  std::optional<std::string> failOpen;   // open fails with this text
  int failWriteAt = -1;                  // this write (counted from 0) fails
  std::optional<std::string> failClose;  // close fails with this text
  bool withoutVia = false;               // jobs do not name their transport

  FakeSpooler() = default;

  int opens() const {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::vector<JobRecord> jobs() const {
    std::lock_guard lock(mu_);
    std::vector<JobRecord> out;
    for (const auto& r : records_) out.push_back(*r);
    return out;
  }

 private:
  class PlainJob : public spooler::Job {
   public:
    PlainJob(FakeSpooler& owner, std::shared_ptr<JobRecord> record) : owner_(owner), record_(std::move(record)) {}
    Result<size_t> write(std::span<const std::byte> bytes) override {
      std::lock_guard lock(owner_.mu_);
      if (writeCount_++ == owner_.failWriteAt) return fail("the printer is out of paper");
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
    FakeSpooler& owner_;
    std::shared_ptr<JobRecord> record_;
    int writeCount_ = 0;
  };
  class Job final : public PlainJob, public spooler::ViaProvider, public spooler::JobIdProvider {
   public:
    Job(FakeSpooler& owner, std::shared_ptr<JobRecord> record) : PlainJob(owner, record), id_(record->id) {}
    std::string via() const override { return "fake"; }
    std::uint32_t jobId() const override { return id_; }

   private:
    std::uint32_t id_;
  };

  Result<std::unique_ptr<spooler::Job>> open(const std::string& printer) {
    std::lock_guard lock(mu_);
    ++opens_;
    if (failOpen) return fail(*failOpen);
    records_.push_back(std::make_shared<JobRecord>());
    records_.back()->printer = printer;
    records_.back()->id = static_cast<std::uint32_t>(records_.size());
    if (withoutVia) return std::make_unique<PlainJob>(*this, records_.back());
    return std::make_unique<Job>(*this, records_.back());
  }

  mutable std::mutex mu_;
  int opens_ = 0;
  std::vector<std::shared_ptr<JobRecord>> records_;
  seams::Override<decltype(spooler::openSpooler)> override_{
      seams::openSpooler, [this](const std::string& printer) { return open(printer); }};
};

// Replaces the spooler's tracking and the pace of following jobs (a fake clock that moves
// only by the pauses) while it lives. Every printer is ready unless `statuses` says else;
// every job answers the `progress` script (its n-th question gets progress[n], the last
// one repeats).
class FakeTracking {
 public:
  std::map<std::string, Result<spooler::PrinterStatus>> statuses;
  std::vector<spooler::JobProgress> progress{{spooler::JobPhase::taken, ""}};
  Result<spooler::Withdrawal> withdrawAnswer = spooler::Withdrawal::withdrawn;
  Result<std::vector<spooler::PendingJob>> pending = std::vector<spooler::PendingJob>{};

  FakeTracking() = default;

  int statusQuestions() const {
    std::lock_guard lock(mu_);
    return statusQuestions_;
  }
  // How often each job id was asked about, and the ids withdrawn, in order.
  std::map<std::uint32_t, int> questions() const {
    std::lock_guard lock(mu_);
    return questions_;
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
  spooler::Tracking tracking() {
    return spooler::Tracking{
        [this](const std::string& printer) -> Result<spooler::PrinterStatus> {
          std::lock_guard lock(mu_);
          ++statusQuestions_;
          auto it = statuses.find(printer);
          if (it == statuses.end()) return spooler::PrinterStatus{};
          return it->second;
        },
        [this](const std::string&, std::uint32_t id) -> Result<spooler::JobProgress> {
          std::lock_guard lock(mu_);
          const int n = questions_[id]++;
          return progress[std::min(static_cast<size_t>(n), progress.size() - 1)];
        },
        [this](const std::string& printer, std::uint32_t id) -> Result<spooler::Withdrawal> {
          std::lock_guard lock(mu_);
          withdrawn_.emplace_back(printer, id);
          return withdrawAnswer;
        },
        [this]() -> Result<std::vector<spooler::PendingJob>> {
          std::lock_guard lock(mu_);
          return pending;
        }};
  }
  spooler::Pacing pacing() {
    return spooler::Pacing{[this] {
                             std::lock_guard lock(mu_);
                             return std::chrono::steady_clock::time_point(clock_);
                           },
                           [this](std::chrono::milliseconds d) {
                             std::lock_guard lock(mu_);
                             clock_ += d;
                           }};
  }

  mutable std::mutex mu_;
  int statusQuestions_ = 0;
  std::map<std::uint32_t, int> questions_;
  std::vector<std::pair<std::string, std::uint32_t>> withdrawn_;
  std::chrono::milliseconds clock_{0};
  seams::Override<spooler::Tracking> tracking_{seams::spoolerTracking, tracking()};
  seams::Override<spooler::Pacing> pacing_{seams::spoolerPacing, pacing()};
};

// Points the configuration store seam at a store in a private folder holding `cfg`.
class StoreScope {
 public:
  explicit StoreScope(const config::Config& cfg) {
    auto st = config::printerStore->Set(cfg);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
  }

 private:
  TempDir dir_;
  seams::Override<std::shared_ptr<config::ConfigStore>> store_{seams::printerStore,
                                                               config::NewConfigStore(dir_.path() / "config.json")};
};

inline config::Config configWith(std::initializer_list<std::pair<std::string, config::SlotConfig>> slots) {
  config::Config c = config::DefaultConfig();
  for (const auto& [k, s] : slots) c.Printers[k] = s;
  return c;
}

}  // namespace quelta::testing

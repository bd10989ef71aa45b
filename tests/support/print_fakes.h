// Test doubles of the print and drawer handlers: the spooler's fakes (a spooler whose jobs
// record their bytes and fail where told, its tracking with scripted answers on a fake
// clock), and a private configuration store.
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
#include "spooler/fake/spooler_fake.h"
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

// The spooler's own fakes (spooler/fake/spooler_fake.h), under the names these tests use.
using JobRecord = spooler::fake::JobRecord;
using FakeSpooler = spooler::fake::Spooler;
using FakeTracking = spooler::fake::Tracking;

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

// The messages of the process-wide logger while a LogCapture lives, from any thread,
// without the time prefix and the line end.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/seams.h"
#include "core/log.h"

namespace quelta::testing {

class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that start with the prefix.
  std::vector<std::string> withPrefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  bool keep(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // "2025/03/01 14:05:09.123456 MESSAGE"
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string_view msg = second == std::string_view::npos ? line : line.substr(second + 1);
    std::lock_guard lock(mu_);
    lines_.emplace_back(msg);
    return true;
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  seams::Override<logger::SinkSlot> sink_{
      seams::logSink, logger::Sink{[this](std::string_view line) { return keep(line); }, nullptr}};
};

}  // namespace quelta::testing

// The process-wide logger. Every message starts with an upper-case tag and a colon.
// Lines are written whole; lines from concurrent tasks never interleave.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelta::logger {

// Writes one message (a line end is added when it lacks one).
void log(std::string_view message);

// Until configured: standard error, prefix with the time to the second.
// Once configured: the file first, then standard output (skipped when the file write
// failed), prefix with microseconds.
struct Sink {
  std::function<bool(std::string_view)> file;  // returns false when the write failed
  std::function<void(std::string_view)> out;
};
void configure(Sink sink);
// Back to the start-up destination.
void reset();

// The seam behind configure and reset (app/seams.h): the sink, or none for the start-up
// destination. Replacing it waits for a line being written.
class SinkSlot {
 public:
  using value_type = std::optional<Sink>;
  value_type exchange(value_type next);
};
extern SinkSlot sink;

}  // namespace quelta::logger

namespace quelta {
template <class... Args>
void logf(const Args&... args) {
  logger::log(cat(args...));
}
}  // namespace quelta

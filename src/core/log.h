// The process-wide logger. Every message starts with an upper-case tag and a colon.
// Lines are written whole; lines from concurrent tasks never interleave.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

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
// Back to the start-up destination (tests).
void reset();

}  // namespace quelta::logger

namespace quelta {
template <class... Args>
void logf(const Args&... args) {
  logger::log(cat(args...));
}
}  // namespace quelta

// The process-wide logger: time-stamped lines to the configured sink.
#include "core/log.h"

#include <chrono>
#include <mutex>

#include "core/text.h"
#include "platform/platform.h"

namespace quelta::logger {
namespace {

std::mutex mu;
bool configured = false;
Sink sink;

}  // namespace

void log(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::string line = formatLogPrefix(localCivil(now), true);
  std::lock_guard lock(mu);
  if (!configured) line = formatLogPrefix(localCivil(now), false);
  line += ' ';
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!configured) {
    platform::writeStderr(line);
    return;
  }
  if (sink.file && !sink.file(line)) return;
  if (sink.out) sink.out(line);
}

void configure(Sink s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
  configured = true;
}

void reset() {
  std::lock_guard lock(mu);
  sink = {};
  configured = false;
}

}  // namespace quelta::logger

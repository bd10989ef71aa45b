// The process-wide logger: time-stamped lines to the configured sink.
#include "core/log.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.h"
#include "platform/platform.h"

namespace quelta::logger {
namespace {

// Each line is finished and handed to the sink under this mutex, which SinkSlot::exchange also
// takes for configure and reset. A sink's functions must therefore not log or change the sink
// themselves: the mutex is not recursive.
std::mutex mu;
std::optional<Sink> current;  // none: the start-up destination

}  // namespace

SinkSlot sink;

std::optional<Sink> SinkSlot::exchange(std::optional<Sink> next) {
  std::lock_guard lock(mu);
  return std::exchange(current, std::move(next));
}

void log(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::string line = formatLogPrefix(platform::localTime(now), true);
  std::lock_guard lock(mu);
  // Whether a sink is set can only be read under the lock, so the prefix is rebuilt here.
  if (!current) line = formatLogPrefix(platform::localTime(now), false);
  line += ' ';
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!current) {
    platform::writeStderr(line);
    return;
  }
  // An unset file function does not hold the line back from out.
  if (current->file && !current->file(line)) return;
  if (current->out) current->out(line);
}

void configure(Sink s) { sink.exchange(std::move(s)); }

void reset() { sink.exchange(std::nullopt); }

}  // namespace quelta::logger

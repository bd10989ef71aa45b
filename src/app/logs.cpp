// The log file beside the program: its set-up (rotated at 10 MiB into .1 to .3), the
// start-up lines, and GET /logs.
#include <algorithm>
#include <memory>

#include "app/app.h"
#include "base/text.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_file.h"
#include "platform/platform.h"
#include "spooler/spooler.h"

namespace quelta::app {

namespace {

// The log takes about 40 MiB at most: the current file and three rotated ones of 10 MiB.
constexpr LogRotation logRotation{10 * 1024 * 1024, 3};

}  // namespace

std::filesystem::path logFilePath() { return pathBesideExe("QueltaPrinter.log"); }

void setupLogging() {
  auto path = logFilePath();
  auto file = LogFile::open(path, logRotation);
  if (!file) {
    logf("Warning: Could not open log file ", platform::pathToUtf8(path), ": ", file.error().text());
    return;
  }
  // The logger writes one line at a time under its lock, as LogFile needs.
  std::shared_ptr<LogFile> f = std::move(*file);
  logger::configure({[f](std::string_view line) { return f->write(line); },
                     [](std::string_view line) { platform::writeStdout(line); }});
  platform::writeStdout(cat("Logging configured to file: ", platform::pathToUtf8(path), "\n"));
}

void logStartup() {
  logf("=== Quelta Printer API Server Starting ===");
  logf("Timestamp: ", formatDateTime(platform::localTime(std::chrono::system_clock::now())));
  auto printers = spooler::listNames();
  if (!printers) {
    logf("ERROR: Failed to get printers: ", printers.error().text());
    return;
  }
  logf("INFO: Found ", printers->size(), " available printers:");
  for (size_t i = 0; i < printers->size(); ++i) logf("  ", i + 1, ". ", logText((*printers)[i]));
}

std::vector<std::string> tailLines(std::string_view text, int count) {
  if (count <= 0 || text.empty()) return {};
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  std::vector<std::string_view> lines;
  size_t p = 0;
  for (;;) {
    size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(p));
      break;
    }
    lines.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  size_t first = lines.size() > static_cast<size_t>(count) ? lines.size() - static_cast<size_t>(count) : 0;
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
}

Result<std::vector<std::string>> tailLogFile(const std::filesystem::path& path, int count, uint64_t window) {
  if (count <= 0) return std::vector<std::string>{};
  for (window = std::max<uint64_t>(window, 1);; window *= 2) {
    auto end = readFileEnd(path, window);
    if (!end) {
      if (end.error().is(errFileNotFound)) return std::vector<std::string>{};
      return fail(end.error());
    }
    if (end->wholeFile) return tailLines(end->bytes, count);
    // The window starts inside a line (or at its start, which cannot be told): only the
    // lines after its end are whole. Enough of them answer as the whole file would.
    std::string_view text = end->bytes;
    size_t firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos) continue;
    auto lines = tailLines(text.substr(firstEnd + 1), count);
    if (lines.size() >= static_cast<size_t>(count)) return lines;
  }
}

void handleGetLogs(const http::Request&, http::Response& res) {
  auto lines = tailLogFile(logFilePath(), 300);
  if (!lines) {
    res.fail(500, "Failed to read log");
    return;
  }
  res.json(200, sortedObject({{"data", Json(*lines)}, {"success", true}}));
}

}  // namespace quelta::app

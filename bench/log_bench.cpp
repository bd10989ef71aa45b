// Speed of the log: GET /logs on a short and on a full log file (its cost follows the
// answer's 300 lines, whose JSON takes most of it, not the file's size), and the cost of
// one log line written to the rotating file and to a plain append file, for comparison.
//   build/bench/log_bench [--benchmark_repetitions=5]
// GET /logs reads QueltaPrinter.log beside the program: the benchmark writes it there
// (in the build folder) and removes it at the end. The line benchmarks write into a
// temporary folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "app/app.h"
#include "base/json.h"
#include "core/files.h"
#include "core/log.h"
#include "core/log_file.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace quelta;

namespace {

// A line as the agent writes one for a print, about 170 bytes.
std::string sampleLine(int n) {
  return cat("2026/12/03 09:14:05.123456 PRINT_START: from 127.0.0.1 - Printer: XP-80C, Mode: bill, ",
             "Sizing: migrated, Paper: 80mm/576dots, Reverse: false, Images: 1, request ", n, "\n");
}

void writeLog(const fs::path& p, uint64_t bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  uint64_t written = 0;
  for (int n = 0; written < bytes; ++n) {
    std::string l = sampleLine(n);
    out << l;
    written += l.size();
  }
}

void getLogs(benchmark::State& state) {
  fs::path p = app::logFilePath();
  writeLog(p, static_cast<uint64_t>(state.range(0)));
  http::Request req;
  req.method = "GET";
  req.path = "/logs";
  for (auto _ : state) {
    http::Response res;
    app::handleGetLogs(req, res);
    benchmark::DoNotOptimize(res.body);
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(p));
  fs::remove(p);
}

// The same answer from a read of the whole file, for comparison.
void getLogsReadingWholeFile(benchmark::State& state) {
  fs::path p = app::logFilePath();
  writeLog(p, static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    http::Response res;
    auto content = readWholeFile(p);
    res.json(200, sortedObject({{"data", Json(app::tailLines(*content, 300))}, {"success", true}}));
    benchmark::DoNotOptimize(res.body);
  }
  fs::remove(p);
}

fs::path freshDir(const char* name) {
  fs::path d = fs::temp_directory_path() / cat("quelta-log-bench-", name, "-", std::random_device{}());
  fs::create_directories(d);
  return d;
}

// One line through the logger into the rotating file (10 MiB, three kept).
void lineToRotatingFile(benchmark::State& state) {
  fs::path dir = freshDir("rotating");
  {
    auto opened = LogFile::open(dir / "QueltaPrinter.log", {10 * 1024 * 1024, 3});
    std::shared_ptr<LogFile> f = std::move(*opened);
    logger::configure({[f](std::string_view l) { return f->write(l); }, nullptr});
    int n = 0;
    for (auto _ : state) logger::log(cat("INFO: benchmark line ", ++n, " of a typical length for the log"));
    logger::reset();
  }
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
  state.counters["bytes_kept"] = static_cast<double>(total);
  fs::remove_all(dir);
}

// One line through the logger into a plain append file, for comparison.
void lineToAppendFile(benchmark::State& state) {
  fs::path dir = freshDir("append");
  {
    std::shared_ptr<platform::AppendFile> f = std::move(*platform::openAppend(dir / "QueltaPrinter.log"));
    logger::configure({[f](std::string_view l) { return f->write(l); }, nullptr});
    int n = 0;
    for (auto _ : state) logger::log(cat("INFO: benchmark line ", ++n, " of a typical length for the log"));
    logger::reset();
  }
  state.counters["bytes_kept"] = static_cast<double>(fs::file_size(dir / "QueltaPrinter.log"));
  fs::remove_all(dir);
}

}  // namespace

// 1 KiB: a few lines; 64 KiB: a little more than the 300 lines of the answer; 10 MiB: a
// full file.
BENCHMARK(getLogs)->Arg(1024)->Arg(64 * 1024)->Arg(10 * 1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(getLogsReadingWholeFile)->Arg(1024)->Arg(10 * 1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(lineToRotatingFile)->Iterations(2'000'000)->Unit(benchmark::kNanosecond);
BENCHMARK(lineToAppendFile)->Iterations(2'000'000)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();

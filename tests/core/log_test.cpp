/*
 * Runs the logger with lambdas in place of its file and its standard output. A line goes to the
 * first and reaches the second only if the first returned true. The configured outputs are shared
 * by all threads and refer to locals of the test, so each test calls logger::reset before it
 * checks what was captured.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace quelta {
namespace {

TEST(Logger, ConfiguredLinesGoToFileThenStdoutWithMicroseconds) {
  std::vector<std::string> file, out;
  logger::configure({[&](std::string_view l) { file.emplace_back(l); return true; },
                     [&](std::string_view l) { out.emplace_back(l); }});
  logf("INFO: hello ", 3);
  // This text brings its own newline and the other does not; both must come out with exactly one.
  logger::log("WARN: already ended\n");
  logger::reset();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file, out);
  std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} INFO: hello 3\n)");
  EXPECT_TRUE(std::regex_match(file[0], form)) << file[0];
  EXPECT_TRUE(file[1].ends_with(" WARN: already ended\n")) << file[1];
}

TEST(Logger, FailedFileWriteSkipsStdout) {
  int outs = 0;
  logger::configure({[](std::string_view) { return false; }, [&](std::string_view) { ++outs; }});
  logger::log("ERROR: x");
  logger::reset();
  EXPECT_EQ(outs, 0);
}

TEST(Logger, ConcurrentLinesStayWhole) {
  std::mutex m;
  std::vector<std::string> lines;
  logger::configure({[&](std::string_view l) {
                       std::lock_guard g(m);
                       lines.emplace_back(l);
                       return true;
                     },
                     nullptr});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("INFO: thread ", t, " line ", i);
    });
  for (auto& th : threads) th.join();
  logger::reset();
  ASSERT_EQ(lines.size(), 1600u);
  // The two \S+ stand for date and time; a line mixed with another thread's would fail the whole
  // match.
  std::regex form(R"(\S+ \S+ INFO: thread \d line \d+\n)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, form)) << l;
}

}  // namespace
}  // namespace quelta

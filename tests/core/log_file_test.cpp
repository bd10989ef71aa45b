#include "core/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/seam.h"
#include "core/log.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace quelta {
namespace {

using quelta::testing::TempDir;

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Every file of the folder, by name, with its content.
std::map<std::string, std::string> filesIn(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : dir.files()) out[name] = contentOf(dir.path() / name);
  return out;
}

// "line 01\n" ... : eight bytes a line.
std::string line(int n) { return std::string("line ") + (n < 10 ? "0" : "") + std::to_string(n) + "\n"; }
std::string lines(int first, int last) {
  std::string out;
  for (int n = first; n <= last; ++n) out += line(n);
  return out;
}

std::unique_ptr<LogFile> openLog(const TempDir& dir, LogRotation rotation, LogFileOps ops = {}) {
  auto f = LogFile::open(dir.path() / "QueltaPrinter.log", rotation, std::move(ops));
  EXPECT_TRUE(f) << f.error().text();
  return f ? std::move(*f) : nullptr;
}

TEST(LogFile, RotatesBeforeALineWouldPassTheLimitAndKeepsTheNewestFiles) {
  struct Case {
    uint64_t maxBytes;
    int written;
    std::map<std::string, std::string> want;
  } cases[] = {
      // 30 bytes hold three lines of eight.
      {30, 3, {{"QueltaPrinter.log", lines(1, 3)}}},
      {30, 4, {{"QueltaPrinter.log", lines(4, 4)}, {"QueltaPrinter.log.1", lines(1, 3)}}},
      {30, 10,
       {{"QueltaPrinter.log", lines(10, 10)},
        {"QueltaPrinter.log.1", lines(7, 9)},
        {"QueltaPrinter.log.2", lines(4, 6)},
        {"QueltaPrinter.log.3", lines(1, 3)}}},
      // The oldest file goes: lines 1 to 3 are dropped, never more.
      {30, 13,
       {{"QueltaPrinter.log", lines(13, 13)},
        {"QueltaPrinter.log.1", lines(10, 12)},
        {"QueltaPrinter.log.2", lines(7, 9)},
        {"QueltaPrinter.log.3", lines(4, 6)}}},
      // A line that fills the file to the byte stays in it.
      {32, 4, {{"QueltaPrinter.log", lines(1, 4)}}},
      {32, 5, {{"QueltaPrinter.log", lines(5, 5)}, {"QueltaPrinter.log.1", lines(1, 4)}}},
      // A line longer than the limit has a file of its own.
      {5, 3,
       {{"QueltaPrinter.log", lines(3, 3)},
        {"QueltaPrinter.log.1", lines(2, 2)},
        {"QueltaPrinter.log.2", lines(1, 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.maxBytes << " bytes, " << c.written << " lines");
    TempDir dir;
    auto log = openLog(dir, {c.maxBytes, 3});
    ASSERT_TRUE(log);
    for (int n = 1; n <= c.written; ++n) ASSERT_TRUE(log->write(line(n)));
    EXPECT_EQ(filesIn(dir), c.want);
  }
}

// Lines of every length, some longer than the limit, from threads through the logger:
// read from the oldest file to the current one, they are every line, each whole, once,
// in the order written; no file passes the limit but by a single line.
TEST(LogFile, NoLineIsSplitOrLostAcrossRotations) {
  TempDir dir;
  constexpr uint64_t limit = 1000;
  auto opened = openLog(dir, {limit, 1000});
  ASSERT_TRUE(opened);
  std::shared_ptr<LogFile> log = std::move(opened);
  std::vector<std::string> written;
  seams::Override sink(logger::sink, logger::Sink{[&](std::string_view l) {
                                                     written.emplace_back(l);  // under the logger's lock
                                                     return log->write(l);
                                                   },
                                                   nullptr});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 100; ++i) {
        size_t length = i % 25 == 0 ? 1100 : rng() % 100;
        logf("INFO: ", t, " ", i, " ", std::string(length, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::string all;
  int files = 0;
  for (int n = 1000; n >= 1; --n) {
    fs::path p = dir.path() / ("QueltaPrinter.log." + std::to_string(n));
    if (!fs::exists(p)) continue;
    std::string content = contentOf(p);
    ++files;
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    if (content.size() > limit) {
      EXPECT_EQ(content.find('\n'), content.size() - 1) << p;
    }
    all += content;
  }
  all += contentOf(dir.path() / "QueltaPrinter.log");
  EXPECT_GT(files, 20);
  std::string want;
  for (const auto& l : written) want += l;
  EXPECT_EQ(written.size(), 400u);
  EXPECT_EQ(all, want);
}

// A rename refused (on Windows a reader may hold a file): no line is lost, every one goes
// into the file open now; the rotation is tried again at later writes and, once the
// renames go through, it ends as if nothing had failed. Whichever rename was refused, a
// retry never moves a file twice.
TEST(LogFile, ARefusedRenameKeepsEveryLineAndRotatesLater) {
  struct Case {
    const char* refusedFrom;
  } cases[] = {{"QueltaPrinter.log"}, {"QueltaPrinter.log.1"}, {"QueltaPrinter.log.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusedFrom);
    TempDir dir;
    put(dir.path() / "QueltaPrinter.log.1", "B\n");
    put(dir.path() / "QueltaPrinter.log.2", "C\n");
    put(dir.path() / "QueltaPrinter.log.3", "D\n");
    bool refuse = true;
    int refused = 0;
    LogFileOps ops;
    ops.rename = [&](const fs::path& from, const fs::path& to) -> Status {
      if (refuse && from.filename() == c.refusedFrom) {
        ++refused;
        return fail("refused");
      }
      return platform::renameReplacing(from, to);
    };
    auto log = openLog(dir, {30, 3}, ops);
    ASSERT_TRUE(log);
    for (int n = 1; n <= 6; ++n) ASSERT_TRUE(log->write(line(n)));
    EXPECT_EQ(refused, 3);  // at lines 4, 5 and 6
    EXPECT_EQ(contentOf(dir.path() / "QueltaPrinter.log"), lines(1, 6));
    refuse = false;
    ASSERT_TRUE(log->write(line(7)));
    EXPECT_EQ(filesIn(dir), (std::map<std::string, std::string>{{"QueltaPrinter.log", lines(7, 7)},
                                                                 {"QueltaPrinter.log.1", lines(1, 6)},
                                                                 {"QueltaPrinter.log.2", "B\n"},
                                                                 {"QueltaPrinter.log.3", "C\n"}}));
  }
}

// After a failed rotation the next try waits for another 1/64 of the limit.
TEST(LogFile, ARefusedRotationIsTriedAgainAfterAFurtherSixtyFourthOfTheLimit) {
  TempDir dir;
  int tries = 0;
  LogFileOps ops;
  ops.rename = [&](const fs::path&, const fs::path&) -> Status {
    ++tries;
    return fail("refused");
  };
  auto log = openLog(dir, {640, 3}, ops);  // a try every 10 bytes
  ASSERT_TRUE(log);
  for (int n = 1; n <= 80; ++n) ASSERT_TRUE(log->write(line(n)));  // the limit at line 80
  EXPECT_EQ(tries, 0);
  ASSERT_TRUE(log->write(line(81)));  // 640 bytes written: one try
  ASSERT_TRUE(log->write(line(82)));  // 648: before 650, none
  ASSERT_TRUE(log->write(line(83)));  // 656: one more
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(contentOf(dir.path() / "QueltaPrinter.log"), lines(1, 83));
}

// The files are renamed but the new one cannot be opened: the lines go on into the
// renamed file until it can.
TEST(LogFile, ANewFileThatCannotBeOpenedYetLeavesTheLinesInTheRenamedOne) {
  TempDir dir;
  bool refuse = false;
  LogFileOps ops;
  ops.open = [&](const fs::path& p) -> Result<std::unique_ptr<platform::AppendFile>> {
    if (refuse) return fail("refused");
    return platform::openAppend(p);
  };
  auto log = openLog(dir, {30, 3}, ops);
  ASSERT_TRUE(log);
  refuse = true;
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(log->write(line(n)));  // rotation at 4, tried again at 5
  EXPECT_EQ(filesIn(dir), (std::map<std::string, std::string>{{"QueltaPrinter.log.1", lines(1, 5)}}));
  refuse = false;
  for (int n = 6; n <= 8; ++n) ASSERT_TRUE(log->write(line(n)));
  EXPECT_EQ(filesIn(dir), (std::map<std::string, std::string>{{"QueltaPrinter.log", lines(6, 8)},
                                                               {"QueltaPrinter.log.1", lines(1, 5)}}));
}

// What an earlier run left counts: the file it filled is rotated at the right line, and
// its rotated files move up one.
TEST(LogFile, AtStartTheFileLeftByAnEarlierRunCountsTowardTheLimit) {
  struct Case {
    std::string left;
    int rotatedAtLine;
  } cases[] = {
      {"", 4},
      {std::string(22, 'o') + "\n", 1},  // 23 + 8 > 30
      {std::string(13, 'o') + "\n", 3},  // 14 + 8 + 8 = 30 fits, the third line does not
      {std::string(100, 'o') + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.size());
    TempDir dir;
    if (!c.left.empty()) put(dir.path() / "QueltaPrinter.log", c.left);
    put(dir.path() / "QueltaPrinter.log.1", "older\n");
    auto log = openLog(dir, {30, 3});
    ASSERT_TRUE(log);
    for (int n = 1; n <= c.rotatedAtLine; ++n) ASSERT_TRUE(log->write(line(n)));
    EXPECT_EQ(filesIn(dir), (std::map<std::string, std::string>{
                                {"QueltaPrinter.log", line(c.rotatedAtLine)},
                                {"QueltaPrinter.log.1", c.left + lines(1, c.rotatedAtLine - 1)},
                                {"QueltaPrinter.log.2", "older\n"}}));
  }
}

#ifndef _WIN32
// A log removed from under the writer is not renamed: a new file takes its name at the
// next rotation and the rotated files stay where they are.
TEST(LogFile, ARemovedFileIsReplacedWithoutMovingTheOlderOnes) {
  TempDir dir;
  put(dir.path() / "QueltaPrinter.log.1", "older\n");
  auto log = openLog(dir, {30, 3});
  ASSERT_TRUE(log);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(log->write(line(n)));
  fs::remove(dir.path() / "QueltaPrinter.log");
  ASSERT_TRUE(log->write(line(4)));
  EXPECT_EQ(filesIn(dir), (std::map<std::string, std::string>{{"QueltaPrinter.log", lines(4, 4)},
                                                               {"QueltaPrinter.log.1", "older\n"}}));
}
#endif

TEST(LogFile, KeepingNoRotatedFileIsRefused) {
  TempDir dir;
  EXPECT_FALSE(LogFile::open(dir.path() / "QueltaPrinter.log", {30, 0}));
}

}  // namespace
}  // namespace quelta

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/app.h"
#include "core/files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace quelta::app {
namespace {

TEST(TailLines, Cases) {
  struct Case {
    std::string text;
    int count;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\nc\n", 300, {"a", "b", "c"}},
      {"a\nb\nc\n\n\n", 300, {"a", "b", "c"}},
      {"only", 300, {"only"}},
      {"\n\n\n", 300, {}},
      {"", 300, {}},
      {"a\nb\n", 0, {}},
      {"a\nb\n", -1, {}},
      {"a\r\nb\r\n", 300, {"a\r", "b\r"}},
      {"a\n\nb", 300, {"a", "", "b"}},
      {"a\nb\nc", 2, {"b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tailLines(c.text, c.count), c.want) << c.text;
}

TEST(TailLogFile, LastThreeHundredOfAThousand) {
  // A name of its own: the case may run in two processes at once.
  fs::path p = fs::temp_directory_path() / ("quelta-tail-test-" + std::to_string(std::random_device{}()) + ".log");
  {
    std::ofstream out(p, std::ios::binary);
    for (int i = 1; i <= 1000; ++i) out << "line " << i << "\n";
  }
  auto got = tailLogFile(p, 300);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 300u);
  EXPECT_EQ(got->front(), "line 701");
  EXPECT_EQ(got->back(), "line 1000");
  fs::remove(p);
  auto missing = tailLogFile(p, 300);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// Reading only the end gives what the whole file gives, wherever the window's edge falls:
// every window from one byte to past the file's end, on files with a line longer than the
// window, no final line end, only line ends at the end, or nothing at all.
TEST(TailLogFile, TheEndAnswersAsTheWholeFileForEveryWindow) {
  std::string numbered;
  for (int i = 1; i <= 60; ++i) numbered += "line " + std::to_string(i) + "\n";
  const std::string contents[] = {
      "",
      "a\n",
      "\n\n\n",
      "one\ntwo\nthree\nfour\nfive\n",
      "one\ntwo\nthree\nfour\nfive",
      "short\n" + std::string(150, 'L') + "\nend\n",
      "first\n" + std::string(150, 'L'),
      std::string(150, 'L'),
      "a\nb\n\n\n\n\n\n\n\n\n\n\n",
      "a\n\nb\n\n\nc\r\nd\r\n",
      numbered,
  };
  quelta::testing::TempDir tmp;
  fs::path p = tmp.path() / "QueltaPrinter.log";
  for (const auto& content : contents) {
    {
      std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }
    for (int count : {1, 2, 5, 300}) {
      auto want = tailLines(content, count);
      for (uint64_t window = 1; window <= content.size() + 2; ++window) {
        auto got = tailLogFile(p, count, window);
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(*got, want) << "content " << ::testing::PrintToString(content) << ", count " << count
                              << ", window " << window;
      }
    }
  }
}

}  // namespace
}  // namespace quelta::app

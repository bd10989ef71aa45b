// The temporary file adapter (POSIX and Windows): names, exclusive creation, contents.
#include "platform/temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include "core/files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace quelta::platform {
namespace {

using quelta::testing::TempDir;

// Only the last star is replaced: "a*b*c" with 7 keeps its first star and gives "a*b7c". A pattern
// without a star gets the number at its end, and zero is written as a plain "0".
TEST(TempFiles, NameTakesTheNumberAtTheLastStar) {
  struct Case {
    const char* pattern;
    std::uint32_t number;
    const char* want;
  } cases[] = {
      {"temp-image-*.png", 2718281828u, "temp-image-2718281828.png"},
      {"a*b*c", 7, "a*b7c"},
      {"plain", 5, "plain5"},
      {"*", 0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(tempFileName(c.pattern, c.number), c.want) << c.pattern;
}

TEST(TempFiles, EachFileIsNewAndHoldsWhatWasWritten) {
  TempDir tmp;
  const fs::path& dir = tmp.path();
  auto a = createTempFile(dir, "temp-image-*.png");
  // Asked with the same folder and pattern while the first file is still open, so the two names
  // must differ.
  auto b = createTempFile(dir, "temp-image-*.png");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_NE((*a)->path(), (*b)->path());
  const std::string text = "\x89PNG\r\n";
  ASSERT_TRUE((*a)->write(std::as_bytes(std::span(text.data(), text.size()))));
  ASSERT_TRUE((*a)->close());
  ASSERT_TRUE((*b)->close());
  EXPECT_EQ(readWholeFile((*a)->path()).value_or(""), text);
  // The fallback here is "?", not "", so that a failed read cannot pass for the empty file this
  // expects.
  EXPECT_EQ(readWholeFile((*b)->path()).value_or("?"), "");
  EXPECT_EQ((*a)->path().parent_path(), dir);
}

TEST(TempFiles, MissingFolderIsAnError) {
  TempDir tmp;
  // The folder is not made on demand.
  auto f = createTempFile(tmp.path() / "absent", "x-*");
  EXPECT_FALSE(f.has_value());
}

}  // namespace
}  // namespace quelta::platform

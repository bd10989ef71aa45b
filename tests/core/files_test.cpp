/*
 * Checks reading and writing of whole files, reading the end of a file, and paths built from the
 * program folder or from UTF-8. Each case that touches the disk makes its own folder with freshDir
 * and removes it as its last step, so a failed ASSERT leaves the folder behind for a look.
 * Failures are told apart by error identity.
 */
#include "core/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace quelta {
namespace {

// The seed is the same for all tests of a run, so each must pass a name of its own; two tests
// sharing one would delete each other's files.
fs::path freshDir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("quelta-") + name + "-" +
                                            std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTmp) {
  fs::path dir = freshDir("atomic");
  fs::path target = dir / "config.json";
  ASSERT_TRUE(atomicWriteFile(target, "old"));
  ASSERT_TRUE(atomicWriteFile(target, "new content"));
  auto got = readWholeFile(target);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "new content");
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  fs::remove_all(dir);
}

#ifndef _WIN32
// A link planted at the ".tmp" name does not redirect the write: the file it points to
// stays as it was, and the target gets the new content.
TEST(Files, AtomicWriteIgnoresALinkPlantedAtTheTmpName) {
  fs::path dir = freshDir("tmplink");
  fs::path target = dir / "config.json";
  fs::path victim = dir / "elsewhere.txt";
  {
    std::ofstream(victim, std::ios::binary) << "not yours";
  }
  // The link has to exist before the write, since the point is what the write does on finding that
  // name taken.
  fs::create_symlink(victim, dir / "config.json.tmp");
  ASSERT_TRUE(atomicWriteFile(target, "{\"beep\":true}"));
  auto got = readWholeFile(target);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"beep\":true}");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
  EXPECT_EQ(*readWholeFile(victim), "not yours");
  // Asks about the link itself; a plain exists(path) would follow it and answer for the file it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "config.json.tmp")));
  fs::remove_all(dir);
}
#endif

TEST(Files, MissingFileIsRecognisedByIdentity) {
  fs::path dir = freshDir("missing");
  auto got = readWholeFile(dir / "nothing");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errFileNotFound));
  fs::remove_all(dir);
}

TEST(Files, ReadFileEndGivesTheLastBytesAndWhetherTheyStartTheFile) {
  fs::path dir = freshDir("end");
  struct Case {
    std::string content;
    uint64_t maxBytes;
    std::string want;
    // True when nothing was cut off: "abcd" with a limit of 4 is whole, "abcde" is not. With a
    // limit of 0 only an empty file is whole.
    bool wholeFile;
  } cases[] = {
      {"", 4, "", true},
      {"", 0, "", true},
      {"abc", 4, "abc", true},
      {"abcd", 4, "abcd", true},
      {"abcde", 4, "bcde", false},
      {"abcde", 1, "e", false},
      {"abcde", 0, "", false},
      {std::string("a\r\nb\0c\n", 7), 5, std::string("\nb\0c\n", 5), false},
      {std::string(70000, 'x') + "tail", 4, "tail", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 16) + " / " + std::to_string(c.maxBytes));
    fs::path p = dir / "f.log";
    {
      // Every row reuses one path, so the longer content of an earlier row must be truncated away.
      std::ofstream(p, std::ios::binary | std::ios::trunc) << c.content;
    }
    auto got = readFileEnd(p, c.maxBytes);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bytes, c.want);
    EXPECT_EQ(got->wholeFile, c.wholeFile);
  }
  auto missing = readFileEnd(dir / "nothing", 4);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errFileNotFound));
  fs::remove_all(dir);
}

TEST(Files, WriteIntoMissingFolderFails) {
  fs::path dir = freshDir("nofolder");
  auto r = atomicWriteFile(dir / "no" / "such" / "config.json", "x");
  EXPECT_FALSE(r);
  fs::remove_all(dir);
}

TEST(Files, BesideExeUsesProgramFolder) {
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(pathBesideExe("config.json"), exe->parent_path() / "config.json");
}

TEST(Files, Utf8PathsRoundTrip) {
  fs::path dir = freshDir("utf8");
  // Goes through the platform's conversion because on Windows a path made from a narrow string is
  // read in the system code page, not as UTF-8.
  fs::path target = dir / platform::pathFromUtf8("Cửa hàng Phở");
  fs::create_directories(target);
  ASSERT_TRUE(atomicWriteFile(target / "config.json", "{}"));
  EXPECT_EQ(platform::pathToUtf8(target.filename()), "Cửa hàng Phở");
  auto got = readWholeFile(target / "config.json");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{}");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quelta

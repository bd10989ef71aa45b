// The file and console adapters (POSIX and Windows): the append file's permissions, the
// rename that replaces its target (also of a file open for appending), the durable write
// never going through a link at its path, and the console's code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "platform/platform.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace quelta::platform {
namespace {

using quelta::testing::TempDir;

std::string contentOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::span<const std::byte> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(Files, DurableWriteReplacesAFileLeftAtItsPath) {
  TempDir tmp;
  auto path = tmp.path() / "config.json.tmp";
  {
    std::ofstream(path, std::ios::binary) << "left by an earlier run that was cut off";
  }
  ASSERT_TRUE(writeFileDurable(path, bytesOf("{}")));
  EXPECT_EQ(contentOf(path), "{}");
}

// A downloaded program is flushed to the disk before it takes the program's name: the
// flush leaves the bytes as they are, and a file that is not there is an error.
TEST(Files, SyncToDiskFlushesAWrittenFileAndRefusesAMissingOne) {
  TempDir tmp;
  auto path = tmp.path() / "quelta-printer.new";
  {
    std::ofstream(path, std::ios::binary) << "program bytes";
  }
  auto synced = syncToDisk(path);
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_EQ(contentOf(path), "program bytes");
  EXPECT_FALSE(syncToDisk(tmp.path() / "absent.new"));
}

// The log file is renamed aside while it is open for appending: the rename replaces what
// stood at the new name, and the lines written afterwards through the open file land in
// the renamed file, none at the old name.
TEST(Files, RenameReplacesTheTargetAndAnOpenAppendFileWritesOnUnderTheNewName) {
  TempDir tmp;
  auto path = tmp.path() / "QueltaPrinter.log";
  auto older = tmp.path() / "QueltaPrinter.log.1";
  {
    std::ofstream(older, std::ios::binary) << "the older file\n";
  }
  auto f = openAppend(path);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE((*f)->write("before\n"));
  auto r = renameReplacing(path, older);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE((*f)->write("after\n"));
  EXPECT_EQ(contentOf(older), "before\nafter\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST(Files, RenameOfAMissingFileFailsAndLeavesTheTarget) {
  TempDir tmp;
  auto target = tmp.path() / "QueltaPrinter.log.1";
  {
    std::ofstream(target, std::ios::binary) << "keep me";
  }
  auto r = renameReplacing(tmp.path() / "absent.log", target);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("rename ")) << r.error().text();
  EXPECT_EQ(contentOf(target), "keep me");
}

#ifdef _WIN32
// A reader that opened the file without sharing its deletion (as most programs do) holds
// its name: the rename fails and both files stay as they were.
TEST(Files, RenameFailsWhileAReaderHoldsTheFile) {
  TempDir tmp;
  auto path = tmp.path() / "QueltaPrinter.log";
  auto older = tmp.path() / "QueltaPrinter.log.1";
  {
    std::ofstream(path, std::ios::binary) << "current\n";
    std::ofstream(older, std::ios::binary) << "older\n";
  }
  HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto r = renameReplacing(path, older);
  CloseHandle(reader);
  EXPECT_FALSE(r);
  EXPECT_EQ(contentOf(path), "current\n");
  EXPECT_EQ(contentOf(older), "older\n");
  EXPECT_TRUE(renameReplacing(path, older));
  EXPECT_EQ(contentOf(older), "current\n");
}
#endif

#ifndef _WIN32
// The umask of the process for one scope.
struct Umask {
  explicit Umask(mode_t m) : saved(::umask(m)) {}
  ~Umask() { ::umask(saved); }
  mode_t saved;
};

fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

constexpr fs::perms mode0644 =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

TEST(Files, AnAppendFileItCreatesHasMode0644WhateverTheUmask) {
  TempDir tmp;
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    auto path = tmp.path() / ("QueltaPrinter-" + std::to_string(mask) + ".log");
    {
      Umask scoped(mask);
      auto f = openAppend(path);
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_TRUE((*f)->write("line\n"));
    }
    EXPECT_EQ(modeOf(path), mode0644);
    EXPECT_EQ(contentOf(path), "line\n");
  }
}

TEST(Files, AnExistingAppendFileKeepsItsModeAndContent) {
  TempDir tmp;
  auto path = tmp.path() / "QueltaPrinter.log";
  {
    std::ofstream(path, std::ios::binary) << "first\n";
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  auto f = openAppend(path);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE((*f)->write("second\n"));
  EXPECT_EQ(modeOf(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(contentOf(path), "first\nsecond\n");
}

// A link planted at the path, to an existing file or to a name where nothing is yet,
// is replaced by the new file: what it points to stays as it was.
TEST(Files, DurableWriteNeverGoesThroughALinkAtItsPath) {
  TempDir tmp;
  auto victim = tmp.path() / "victim.txt";
  auto absent = tmp.path() / "absent.txt";
  {
    std::ofstream(victim, std::ios::binary) << "keep me";
  }
  for (const auto& target : {victim, absent}) {
    SCOPED_TRACE(target.filename().string());
    auto path = tmp.path() / "config.json.tmp";
    fs::remove(path);
    fs::create_symlink(target, path);
    ASSERT_TRUE(writeFileDurable(path, bytesOf("{\"beep\":true}")));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(contentOf(path), "{\"beep\":true}");
    EXPECT_EQ(contentOf(victim), "keep me");
    EXPECT_FALSE(fs::exists(absent));
  }
}

TEST(Files, DurableWriteFailsCleanlyWhenThePathCannotBeCleared) {
  TempDir tmp;
  auto path = tmp.path() / "config.json.tmp";
  fs::create_directories(path / "inside");
  auto r = writeFileDurable(path, bytesOf("{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("remove " + path.string() + ": ")) << r.error().text();
  EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST(Console, OnlyAWindowsConsoleIsChanged) { EXPECT_FALSE(prepareConsoleOutput()); }

// The server asks for room for its connections' descriptors: a low soft limit is raised,
// never past the hard one, and a higher one is left alone.
TEST(OpenFiles, TheSoftLimitIsRaisedUpToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limits;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limits); }
  } restore{saved};
  const rlim_t hard = saved.rlim_max;
  ASSERT_GE(hard, rlim_t{64});
  auto soft = [] {
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  };
  rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  allowOpenFiles(48);
  EXPECT_EQ(soft(), rlim_t{48});
  allowOpenFiles(40);
  EXPECT_EQ(soft(), rlim_t{48});
  if (hard != RLIM_INFINITY) {
    allowOpenFiles(static_cast<size_t>(hard) + 1000);
    EXPECT_EQ(soft(), hard);
  }
}

#else

TEST(Console, AConsoleOnStandardOutputIsSetToUtf8) {
  // Standard output under the test runner is a file or a pipe: nothing to change.
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE savedErr = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_NE(GetFileType(saved), static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_FALSE(prepareConsoleOutput());

  bool own = AllocConsole() != 0;
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE) {
    if (own) FreeConsole();
    GTEST_SKIP() << "no console can be opened here";
  }
  ASSERT_TRUE(SetConsoleOutputCP(437));
  SetStdHandle(STD_OUTPUT_HANDLE, con);
  bool changed = prepareConsoleOutput();
  UINT cp = GetConsoleOutputCP();
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  SetStdHandle(STD_ERROR_HANDLE, savedErr);
  CloseHandle(con);
  if (own) FreeConsole();
  EXPECT_TRUE(changed);
  EXPECT_EQ(cp, static_cast<UINT>(CP_UTF8));
}

#endif

}  // namespace
}  // namespace quelta::platform

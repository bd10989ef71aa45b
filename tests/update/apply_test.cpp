// Installing a release: the swap of the running file with its spare names and roll-back,
// the clean-up of earlier spares, and applyUpdate's rules around restartPending.
#include <algorithm>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "update_fixture.h"

namespace quelta::update::test {
namespace {

using Swap = UpdateTest;

// File operations that refuse some names, as Windows does for a file still mapped by a
// running program.
struct Blocked {
  Blocked() = default;
  explicit Blocked(std::set<fs::path> n) : names(std::move(n)) {}
  std::set<fs::path> names;          // cannot be deleted or replaced
  std::optional<fs::path> moveInto;  // renames onto this path fail
  bool chmodFails = false;
  void install() {
    FileOps real = defaultFileOps();
    auto& f = fileOps();
    f.remove = [this, real](const fs::path& p) {
      if (names.count(p)) return std::make_error_code(std::errc::permission_denied);
      return real.remove(p);
    };
    f.rename = [this, real](const fs::path& from, const fs::path& to) {
      if (names.count(to)) return std::make_error_code(std::errc::permission_denied);
      if (moveInto && to == *moveInto && from.extension() == ".new") {
        return std::make_error_code(std::errc::permission_denied);
      }
      return real.rename(from, to);
    };
    f.makeExecutable = [this, real](const fs::path& p) {
      if (chmodFails) return std::make_error_code(std::errc::operation_not_permitted);
      return real.makeExecutable(p);
    };
  }
};

fs::path spare(const fs::path& exe, std::string_view suffix) {
  fs::path p = exe;
  p += std::string(suffix);
  return p;
}

TEST_F(Swap, MovesTheRunningFileAsideAndTheNewOneIn) {
  auto newPath = spare(exe, ".new");
  writeFile(newPath, "build 2.2.7");
  ASSERT_TRUE(swapBinary(exe, newPath));
  EXPECT_EQ(readFile(exe), "build 2.2.7");
  EXPECT_EQ(readFile(spare(exe, ".old")), "running build 2.2.6\n");
  EXPECT_EQ(listing(dir), (std::set<std::string>{"QueltaPrinter.exe", "QueltaPrinter.exe.old"}));
#ifndef _WIN32
  auto perms = fs::status(exe).permissions();
  EXPECT_EQ(perms, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec);
#endif
}

TEST_F(Swap, ASpareStillInUseMovesOnToTheNextName) {
  writeFile(spare(exe, ".old"), "image of an earlier process");
  Blocked blocked{{spare(exe, ".old")}};
  blocked.install();
  auto newPath = spare(exe, ".new");
  writeFile(newPath, "build 2.2.7");
  ASSERT_TRUE(swapBinary(exe, newPath));
  EXPECT_EQ(readFile(exe), "build 2.2.7");
  EXPECT_EQ(readFile(spare(exe, ".old")), "image of an earlier process");
  EXPECT_EQ(readFile(spare(exe, ".old1")), "running build 2.2.6\n");
}

TEST_F(Swap, AllFiveSparesBlocked) {
  Blocked blocked;
  for (auto s : {".old", ".old1", ".old2", ".old3", ".old4"}) {
    writeFile(spare(exe, s), "in use");
    blocked.names.insert(spare(exe, s));
  }
  blocked.install();
  auto newPath = spare(exe, ".new");
  writeFile(newPath, "build 2.2.7");
  auto st = swapBinary(exe, newPath);
  ASSERT_FALSE(st);
  const std::string want =
      cat("rename current exe: rename ", platform::pathToUtf8(exe), " ",
          platform::pathToUtf8(spare(exe, ".old4")), ": ",
          std::make_error_code(std::errc::permission_denied).message());
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(readFile(exe), "running build 2.2.6\n");
  EXPECT_FALSE(fs::exists(newPath));
}

TEST_F(Swap, MoveIntoPlaceFailureRollsBack) {
  Blocked blocked;
  blocked.moveInto = exe;
  blocked.install();
  auto newPath = spare(exe, ".new");
  writeFile(newPath, "build 2.2.7");
  auto st = swapBinary(exe, newPath);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(cat("move new exe into place: rename ",
                                                platform::pathToUtf8(newPath), " ",
                                                platform::pathToUtf8(exe), ": ")))
      << st.error().text();
  EXPECT_EQ(readFile(exe), "running build 2.2.6\n");
  EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"});
}

TEST_F(Swap, PermissionFailureLeavesTheNewFileInPlace) {
  Blocked blocked;
  blocked.chmodFails = true;
  blocked.install();
  auto newPath = spare(exe, ".new");
  writeFile(newPath, "build 2.2.7");
  auto st = swapBinary(exe, newPath);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("chmod new exe: ")) << st.error().text();
  EXPECT_EQ(readFile(exe), "build 2.2.7");
  EXPECT_EQ(readFile(spare(exe, ".old")), "running build 2.2.6\n");
}

TEST_F(Swap, CleanupRemovesOnlyTheProgramsOwnSpares) {
  std::set<std::string> others = {"config.json.old", "QueltaPrinter.exe.new", "Other.exe.old",
                                   "QueltaPrinter.exeX.old", "QueltaPrinter.old"};
#ifndef _WIN32
  others.insert("queltaprinter.exe.old");  // names match with letter case counting
#endif
  for (auto name : {"QueltaPrinter.exe.old", "QueltaPrinter.exe.old1", "QueltaPrinter.exe.old4"}) {
    writeFile(dir / name, "x");
  }
  for (const auto& name : others) writeFile(dir / name, "x");
  Blocked blocked{{dir / "QueltaPrinter.exe.old4"}};  // still in use: stays, no line
  blocked.install();
  cleanupOldBinaries(dir);
  std::set<std::string> want = others;
  want.insert({"QueltaPrinter.exe", "QueltaPrinter.exe.old4"});
  EXPECT_EQ(listing(dir), want);
  auto lines = logLines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"OTA_CHECK: removed stale QueltaPrinter.exe.old",
                                             "OTA_CHECK: removed stale QueltaPrinter.exe.old1"}));
}

TEST_F(Swap, CleanupOfAMissingFolderDoesNothing) {
  cleanupOldBinaries(dir / "gone");
  EXPECT_TRUE(logLines().empty());
}

using Apply = UpdateTest;

TEST_F(Apply, InstallsAndWaitsForARestartByOtherMeans) {
  Manifest m = publish("2.2.7", "build 2.2.7");
  auto r = applyUpdate(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(restartPending);
  EXPECT_EQ(readFile(exe), "build 2.2.7");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "OTA_UPDATING: 2.2.6 -> 2.2.7",
                            "OTA_OK: updated to 2.2.7; restart required (no service manager on linux)"}));
  // A second apply does nothing at all.
  int before = release.total();
  r = applyUpdate(m);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(release.total(), before);
  EXPECT_EQ(logLines().back(), "OTA_CHECK: restart pending; skipping duplicate apply");
}

TEST_F(Apply, ServiceFormRestartsAfterTheSwap) {
  environment().platformName = "windows";
  setServiceDaemon(true);
  Manifest m = publish("2.2.5", "build 2.2.5");
  auto r = applyUpdate(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(release.count("/windows/QueltaPrinter-next.exe"), 1);
  EXPECT_EQ(readFile(exe), "build 2.2.5");
  auto status = waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(analyticsClosed, 1);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"OTA_UPDATING: 2.2.6 -> 2.2.5",
                                                  "OTA_OK: updated to 2.2.5; restarting service",
                                                  "RESTART: self-exit; service manager will relaunch"}));
}

TEST_F(Apply, AFailedRestartCommandLetsALaterApplyTryAgain) {
  environment().platformName = "windows";  // desktop form: nssm.exe, which is missing here
  Manifest m = publish("2.2.7", "build 2.2.7");
  auto r = applyUpdate(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  // The whole restart (log line, event, flag) has happened once its task has ended.
  waitForScheduledRestarts();
  EXPECT_TRUE(std::ranges::any_of(
      logLines(), [](const std::string& l) { return l.starts_with("RESTART_ERROR: "); }));
  EXPECT_FALSE(restartPending);

  // The running path now holds 2.2.7; the first spare still holds the image of this
  // process, so the next swap uses the next name.
  Blocked blocked{{spare(exe, ".old")}};
  blocked.install();
  m = publish("2.2.8", "build 2.2.8");
  r = applyUpdate(m);
  ASSERT_TRUE(r) << r.error().text();
  waitForScheduledRestarts();
  ASSERT_GE(logLines().size(), 6u);
  EXPECT_TRUE(logLines()[5].starts_with("RESTART_ERROR: ")) << logLines()[5];
  EXPECT_EQ(readFile(exe), "build 2.2.8");
  EXPECT_EQ(readFile(spare(exe, ".old")), "running build 2.2.6\n");
  EXPECT_EQ(readFile(spare(exe, ".old1")), "build 2.2.7");
}

TEST_F(Apply, FailuresSayWhereAndLeaveTheFolderAsItWas) {
  struct Case {
    std::string name;
    std::function<Manifest()> setup;
    std::string wantPrefix;
  };
  std::vector<Case> cases = {
      {"digest mismatch",
       [&] {
         Manifest m = publish("2.2.7", "build 2.2.7");
         m.SHA256 = std::string(64, '0');
         return m;
       },
       cat("download/verify: sha256 mismatch: want ", std::string(64, '0'), " got ")},
      {"release file missing",
       [&] {
         Manifest m = publish("2.2.7", "build 2.2.7");
         m.Binary = "Missing.exe";
         return m;
       },
       cat("download/verify: download ", release.base(), "/linux/Missing.exe: status 404")},
      {"release file broken off",
       [&] {
         Manifest m = publish("2.2.7", "build 2.2.7 with some length");
         release.cutAfter("/linux/QueltaPrinter-next.exe", 5);
         return m;
       },
       "download/verify: "},
      {"binary name leaving the folder",
       [&] {
         Manifest m = publish("2.2.7", "build 2.2.7");
         m.Binary = "../../other/QueltaPrinter.exe";
         return m;
       },
       "download/verify: binary name "},
  };
  for (const auto& k : cases) {
    auto r = applyUpdate(k.setup());
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(r.error().text().starts_with(k.wantPrefix)) << k.name << ": " << r.error().text();
    EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"}) << k.name;
    EXPECT_EQ(readFile(exe), "running build 2.2.6\n") << k.name;
    EXPECT_FALSE(restartPending) << k.name;
  }
}

TEST_F(Apply, SwapFailureIsReported) {
  Blocked blocked;
  for (auto s : {".old", ".old1", ".old2", ".old3", ".old4"}) blocked.names.insert(spare(exe, s));
  blocked.install();
  auto r = applyUpdate(publish("2.2.7", "build 2.2.7"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("swap binary: rename current exe: rename ")) << r.error().text();
  EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"});
  EXPECT_FALSE(restartPending);
}

TEST_F(Apply, ProgramPathUnknown) {
  environment().executablePath = [] { return std::optional<fs::path>(); };
  auto r = applyUpdate(publish("2.2.7", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("locate executable: ")) << r.error().text();
  EXPECT_EQ(release.total(), 0);
}

TEST_F(Apply, ASecondApplyWaitsAndThenSkips) {
  Manifest m = publish("2.2.7", "build 2.2.7");
  release.hold("/linux/QueltaPrinter-next.exe");
  auto first = std::async(std::launch::async, [&] { return applyUpdate(m); });
  ASSERT_TRUE(release.waitForRequests("/linux/QueltaPrinter-next.exe", 1));
  auto second = std::async(std::launch::async, [&] { return applyUpdate(m); });
  release.release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(*b);
  EXPECT_EQ(release.count("/linux/QueltaPrinter-next.exe"), 1);
  EXPECT_EQ(logLines().back(), "OTA_CHECK: restart pending; skipping duplicate apply");
}

}  // namespace
}  // namespace quelta::update::test

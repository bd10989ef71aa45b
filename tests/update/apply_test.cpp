// Installing a release: the swap of the running file (replaced in place, or renamed aside
// as on Windows) with its spare names, roll-back and kills at each step, the clean-up of
// earlier spares, and applyUpdate's rules around restartPending.
#include <algorithm>
#include <future>
#include <thread>

#include "platform/platform.h"
#include "update_fixture.h"

namespace quelta::update::test {
namespace {

using Swap = UpdateTest;

// Also the mark by which Blocked knows the running image: it compares whole contents, so the rule
// follows the file through renames and links.
const std::string oldImage = "running build 2.2.6\n";

// Thrown by a file operation to stand for the process being killed at that point.
struct Killed {};

// The two ways of swapping: one rename over a running file (POSIX), or renaming the
// running file aside first (Windows).
enum class Mode { replace, renameAside };
const char* modeName(Mode m) { return m == Mode::replace ? "replace" : "rename aside"; }
constexpr Mode bothModes[] = {Mode::replace, Mode::renameAside};

// File operations over the real folder that refuse some names, as Windows does for a
// file still mapped by a running program, and can stand for a kill before any step.
struct Blocked {
  Blocked() = default;
  explicit Blocked(std::set<fs::path> n) : names(std::move(n)) {}
  // Whole paths, refused whether or not a file is there, so a test can block a spare name without
  // creating it. Renaming away from such a path is still allowed.
  std::set<fs::path> names;          // cannot be deleted or replaced
  std::optional<fs::path> moveInto;  // renames of the ".new" file onto this path fail
  bool moveBackFails = false;        // renames of a spare onto the program's path fail
  bool chmodFails = false;
  std::optional<Mode> mode;          // none: the platform's own
  // In the rename-aside mode, as on Windows: a file holding the running image (`oldImage`)
  // cannot be deleted or replaced, only renamed.
  bool runningImageRules = true;
  // The default of -1 never equals a step count, so nothing is killed.
  int killAt = -1;                  // the step (counted from 0) that "kills" the process
  // Refused operations are listed too, since each is noted before its checks; the one that kills
  // is not.
  std::vector<std::string> steps;   // the operations asked for, in order

  // Puts the hooks into the shared fileOps(). They hold a pointer to this object, so it must
  // outlive every use of them. The mode and runningImageRules are read here once and must be set
  // before the call, while the names and failure switches are read anew at each operation. The
  // real work goes to a copy of the default operations, so installing again in a loop replaces the
  // earlier hooks and does not stack on them.
  void install() {
    FileOps real = defaultFileOps();
    auto& f = fileOps();
    if (mode) f.replaceRunning = *mode == Mode::replace;
    const bool windowsRules = runningImageRules && !f.replaceRunning;
    auto step = [this](std::string what) {
      // The list size is the number of steps already asked for: with killAt 2 the first two have
      // been carried out or refused, and the third throws before it touches the folder.
      if (static_cast<int>(steps.size()) == killAt) throw Killed{};
      steps.push_back(std::move(what));
    };
    // Tests for existence first, since the target of a rename is often missing.
    auto holdsRunningImage = [](const fs::path& p) { return fs::exists(p) && readFile(p) == oldImage; };
    f.remove = [=, this](const fs::path& p) {
      step("remove " + p.filename().string());
      if (names.count(p)) return std::make_error_code(std::errc::permission_denied);
      if (windowsRules && holdsRunningImage(p)) return std::make_error_code(std::errc::permission_denied);
      return real.remove(p);
    };
    f.rename = [=, this](const fs::path& from, const fs::path& to) {
      step("rename " + from.filename().string() + " " + to.filename().string());
      if (names.count(to)) return std::make_error_code(std::errc::permission_denied);
      // Looks at the source as well as the target, so that only the new file is refused. In the
      // rename-aside mode the roll-back moves a spare onto the same path and must still get
      // through.
      if (moveInto && to == *moveInto && from.extension() == ".new") {
        return std::make_error_code(std::errc::permission_denied);
      }
      // The last extension of "QueltaPrinter.exe.old1" is ".old1", so the prefix test covers the
      // numbered spares too.
      if (moveBackFails && from.extension().string().starts_with(".old")) {
        return std::make_error_code(std::errc::io_error);
      }
      // Forces the rename-aside order: the new file cannot go onto the program's path until the
      // running image has been moved away from it.
      if (windowsRules && holdsRunningImage(to)) return std::make_error_code(std::errc::permission_denied);
      return real.rename(from, to);
    };
    f.link = [=, this](const fs::path& from, const fs::path& to) {
      step("link " + from.filename().string() + " " + to.filename().string());
      if (names.count(to)) return std::make_error_code(std::errc::permission_denied);
      return real.link(from, to);
    };
    f.makeExecutable = [=, this](const fs::path& p) {
      step("chmod " + p.filename().string());
      if (chmodFails) return std::make_error_code(std::errc::operation_not_permitted);
      return real.makeExecutable(p);
    };
  }
};

fs::path spare(const fs::path& exe, std::string_view suffix) {
  fs::path p = exe;
  // Appends to the file name itself: "QueltaPrinter.exe" with ".old1" gives
  // "QueltaPrinter.exe.old1". The / operator would give a path inside a folder of that name.
  p += std::string(suffix);
  return p;
}

// Empties the folder but for the running program and the verified new file.
fs::path freshSwap(const fs::path& dir, const fs::path& exe) {
  // Deletes directly and not through fileOps(), so hooks left by the previous round of a loop
  // cannot refuse the clean-up.
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  writeFile(exe, oldImage);
  auto newPath = spare(exe, ".new");
  writeFile(newPath, "build 2.2.7");
  return newPath;
}

TEST_F(Swap, PutsTheNewFileInPlaceAndKeepsTheOldOneAsTheFirstSpare) {
  for (Mode mode : bothModes) {
    SCOPED_TRACE(modeName(mode));
    auto newPath = freshSwap(dir, exe);
    Blocked ops;
    ops.mode = mode;
    ops.install();
    ASSERT_TRUE(swapBinary(exe, newPath));
    EXPECT_EQ(readFile(exe), "build 2.2.7");
    EXPECT_EQ(readFile(spare(exe, ".old")), oldImage);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"QueltaPrinter.exe", "QueltaPrinter.exe.old"}));
#ifndef _WIN32
    auto perms = fs::status(exe).permissions();
    // Compared for equality, so the mode must be exactly 0755, with no extra bits left over from
    // how the new file was created.
    EXPECT_EQ(perms, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
#endif
  }
}

TEST_F(Swap, ThePlatformsOwnFileOperationsSwap) {
  // No Blocked is installed here, so the swap runs on the unhooked operations.
  auto newPath = freshSwap(dir, exe);
  ASSERT_TRUE(swapBinary(exe, newPath));
  EXPECT_EQ(readFile(exe), "build 2.2.7");
  EXPECT_EQ(readFile(spare(exe, ".old")), oldImage);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"QueltaPrinter.exe", "QueltaPrinter.exe.old"}));
#ifdef _WIN32
  EXPECT_FALSE(fileOps().replaceRunning);
#else
  EXPECT_TRUE(fileOps().replaceRunning);
  // The spare is a second name of the old file, not a copy.
  auto linked = spare(exe, ".linked");
  writeFile(linked, "x");
  EXPECT_EQ(fs::hard_link_count(linked), 1u);
  EXPECT_EQ(fileOps().link(linked, spare(exe, ".linked2")), std::error_code());
  EXPECT_EQ(fs::hard_link_count(linked), 2u);
  // An existing name is never replaced.
  EXPECT_EQ(fileOps().link(linked, spare(exe, ".old")), std::errc::file_exists);
  EXPECT_EQ(readFile(spare(exe, ".old")), oldImage);
#endif
}

TEST_F(Swap, ASpareStillInUseMovesOnToTheNextName) {
  for (Mode mode : bothModes) {
    SCOPED_TRACE(modeName(mode));
    auto newPath = freshSwap(dir, exe);
    writeFile(spare(exe, ".old"), "image of an earlier process");
    // The file at this name does not hold the running image, so only the blocked path protects it,
    // in both modes.
    Blocked blocked{{spare(exe, ".old")}};
    blocked.mode = mode;
    blocked.install();
    ASSERT_TRUE(swapBinary(exe, newPath));
    EXPECT_EQ(readFile(exe), "build 2.2.7");
    EXPECT_EQ(readFile(spare(exe, ".old")), "image of an earlier process");
    // The refusal of ".old" is not an error for the swap; it tries ".old1" next, and the earlier
    // process's image stays untouched.
    EXPECT_EQ(readFile(spare(exe, ".old1")), oldImage);
  }
}

TEST_F(Swap, AllFiveSparesBlocked) {
  struct Case {
    Mode mode;
    std::string stage;  // what the failing step was
  };
  // The modes fail at different operations: replacing in place keeps the old program by a link,
  // renaming aside by a rename.
  for (const auto& k : {Case{Mode::replace, "keep current exe: link "},
                        Case{Mode::renameAside, "rename current exe: rename "}}) {
    SCOPED_TRACE(modeName(k.mode));
    auto newPath = freshSwap(dir, exe);
    Blocked blocked;
    blocked.mode = k.mode;
    for (auto s : {".old", ".old1", ".old2", ".old3", ".old4"}) {
      writeFile(spare(exe, s), "in use");
      blocked.names.insert(spare(exe, s));
    }
    blocked.install();
    auto st = swapBinary(exe, newPath);
    ASSERT_FALSE(st);
    // With all five names refused, the error reported is that of the last one tried, ".old4".
    const std::string want =
        cat(k.stage, platform::pathToUtf8(exe), " ", platform::pathToUtf8(spare(exe, ".old4")), ": ",
            std::make_error_code(std::errc::permission_denied).message());
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(readFile(exe), oldImage);
    // The program never left its path, so the new file is dropped and not kept for a repair by
    // hand.
    EXPECT_FALSE(fs::exists(newPath));
  }
}

TEST_F(Swap, MoveIntoPlaceFailureLeavesTheOldProgram) {
  for (Mode mode : bothModes) {
    SCOPED_TRACE(modeName(mode));
    auto newPath = freshSwap(dir, exe);
    Blocked blocked;
    blocked.mode = mode;
    // By now the old program has been kept under a spare name, so this failure has to be undone.
    blocked.moveInto = exe;
    blocked.install();
    auto st = swapBinary(exe, newPath);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(cat("move new exe into place: rename ",
                                                  platform::pathToUtf8(newPath), " ",
                                                  platform::pathToUtf8(exe), ": ")))
        << st.error().text();
    EXPECT_EQ(readFile(exe), oldImage);
    // Checks the undoing in both modes: neither the new file nor a spare may remain, whether the
    // spare was a second link or the moved program itself.
    EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"});
  }
}

TEST_F(Swap, AFailedRollBackKeepsTheNewFileAndReportsBothErrors) {
  auto newPath = freshSwap(dir, exe);
  Blocked blocked;
  // Only this mode can need a move back, because replacing in place never leaves the program's
  // name empty.
  blocked.mode = Mode::renameAside;
  blocked.moveInto = exe;
  blocked.moveBackFails = true;
  blocked.install();
  auto st = swapBinary(exe, newPath);
  ASSERT_FALSE(st);
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  const std::string ioError = std::make_error_code(std::errc::io_error).message();
  auto oldPath = spare(exe, ".old");
  EXPECT_EQ(st.error().text(),
            cat("move new exe into place: rename ", platform::pathToUtf8(newPath), " ",
                platform::pathToUtf8(exe), ": ", denied, "; move old exe back: rename ",
                platform::pathToUtf8(oldPath), " ", platform::pathToUtf8(exe), ": ", ioError,
                "; the new exe stays at ", platform::pathToUtf8(newPath), ", the old one at ",
                platform::pathToUtf8(oldPath)));
  EXPECT_EQ(st.error().causes().size(), 1u);
  // Stops the test before the index below, which would be undefined on an empty list.
  ASSERT_FALSE(st.error().causes().empty());
  // The outer error wraps a single cause, and that one joins two: the failed move into place and
  // the failed move back.
  EXPECT_EQ(st.error().causes()[0].causes().size(), 2u);
  // Both programs are still there to be put back by hand.
  EXPECT_EQ(readFile(newPath), "build 2.2.7");
  EXPECT_EQ(readFile(oldPath), oldImage);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"QueltaPrinter.exe.new", "QueltaPrinter.exe.old"}));
}

TEST_F(Swap, PermissionFailureLeavesTheProgramAsItWas) {
  for (Mode mode : bothModes) {
    SCOPED_TRACE(modeName(mode));
    auto newPath = freshSwap(dir, exe);
    Blocked blocked;
    blocked.mode = mode;
    blocked.chmodFails = true;
    blocked.install();
    auto st = swapBinary(exe, newPath);
    ASSERT_FALSE(st);
    // The path in the message is that of the ".new" file: permissions are set before the file
    // takes the program's name, so a failure here needs no roll-back of the program.
    EXPECT_EQ(st.error().text(), cat("chmod new exe: chmod ", platform::pathToUtf8(newPath), ": ",
                                     std::make_error_code(std::errc::operation_not_permitted).message()));
    EXPECT_EQ(readFile(exe), oldImage);
    EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"});
  }
}

// A kill before any step of the swap. Replacing in place: the program's name always
// holds a whole program. Renaming aside: only between the two renames, which follow each
// other directly, is the name empty, and then both programs are kept.
TEST_F(Swap, AKillAtAnyStepLeavesAProgramToStart) {
  for (Mode mode : bothModes) {
    SCOPED_TRACE(modeName(mode));
    std::vector<std::string> fullRun;
    {
      auto newPath = freshSwap(dir, exe);
      Blocked ops;
      ops.mode = mode;
      ops.install();
      ASSERT_TRUE(swapBinary(exe, newPath));
      // The undisturbed run gives the list of steps that the kills below are placed by.
      fullRun = ops.steps;
    }
    // Guards against a swap that goes past the hooks, with which the loop below would prove almost
    // nothing.
    ASSERT_GE(fullRun.size(), 3u);
    int emptyName = 0;
    // Runs one past the last step: with kill equal to the size nothing is thrown, and the same
    // checks cover a completed swap.
    for (size_t kill = 0; kill <= fullRun.size(); ++kill) {
      SCOPED_TRACE(cat("killed before step ", kill, kill < fullRun.size() ? " " + fullRun[kill] : ""));
      auto newPath = freshSwap(dir, exe);
      Blocked ops;
      ops.mode = mode;
      ops.killAt = static_cast<int>(kill);
      ops.install();
      bool killed = false;
      try {
        // Killed passes up through swapBinary, which gets no chance to report an error or roll
        // back after it, as with a real kill.
        ASSERT_TRUE(swapBinary(exe, newPath));
      } catch (const Killed&) {
        killed = true;
      }
      EXPECT_EQ(killed, kill < fullRun.size());
      // A repeated run must ask for the same steps in the same order up to the kill, or the step
      // numbers taken from the full run would mean nothing.
      EXPECT_EQ(ops.steps, std::vector<std::string>(fullRun.begin(), fullRun.begin() + kill));
      if (fs::exists(exe)) {
        const std::string now = readFile(exe);
        // Either program will do, but it must be whole; a partly written file matches neither
        // text.
        EXPECT_TRUE(now == oldImage || now == "build 2.2.7") << now;
        continue;
      }
      ++emptyName;
      EXPECT_EQ(mode, Mode::renameAside);
      // Keeps the index kill - 1 below from wrapping round at 0.
      ASSERT_GE(kill, 1u);
      EXPECT_EQ(fullRun[kill - 1], "rename QueltaPrinter.exe QueltaPrinter.exe.old");
      EXPECT_EQ(fullRun[kill], "rename QueltaPrinter.exe.new QueltaPrinter.exe");
      EXPECT_EQ(readFile(spare(exe, ".old")), oldImage);
      EXPECT_EQ(readFile(newPath), "build 2.2.7");
    }
    // Exactly one kill point may leave the name empty when renaming aside. A count of 0 there
    // would mean that the gap was never tested.
    EXPECT_EQ(emptyName, mode == Mode::replace ? 0 : 1);
  }
}

TEST_F(Swap, CleanupRemovesOnlyTheProgramsOwnSpares) {
  // Each name misses the pattern in one way: another program or file, another suffix, an extra
  // letter after ".exe", or no ".exe" at all.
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
  // Folder iteration has no fixed order, so neither do the log lines.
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
  // False while the update waits for somebody else to restart the program; the tests below get
  // true where applyUpdate sets a restart going itself.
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
  // The pending flag is looked at before any request, so the release server sees nothing of the
  // second call.
  EXPECT_EQ(release.total(), before);
  EXPECT_EQ(logLines().back(), "OTA_CHECK: restart pending; skipping duplicate apply");
}

TEST_F(Apply, ServiceFormRestartsAfterTheSwap) {
  environment().platformName = "windows";
  setServiceDaemon(true);
  // Lower than the running 2.2.6: applyUpdate installs the version it is given and leaves the
  // choice to its caller.
  Manifest m = publish("2.2.5", "build 2.2.5");
  auto r = applyUpdate(m);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(release.count("/windows/QueltaPrinter-next.exe"), 1);
  EXPECT_EQ(readFile(exe), "build 2.2.5");
  // The exit is seen through the fixture, as the test process itself has to go on.
  auto status = waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(orderlyEnds, 1);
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
  // Were the flag still set, the second apply below would be skipped as a duplicate.
  EXPECT_FALSE(restartPending);

  // The running path now holds 2.2.7; the first spare still holds the image of this
  // process, so the next swap uses the next name.
  Blocked blocked{{spare(exe, ".old")}};
  blocked.install();
  m = publish("2.2.8", "build 2.2.8");
  r = applyUpdate(m);
  ASSERT_TRUE(r) << r.error().text();
  waitForScheduledRestarts();
  // With three lines for each apply, the restart error of the second is the sixth, index 5.
  ASSERT_GE(logLines().size(), 6u);
  EXPECT_TRUE(logLines()[5].starts_with("RESTART_ERROR: ")) << logLines()[5];
  EXPECT_EQ(readFile(exe), "build 2.2.8");
  EXPECT_EQ(readFile(spare(exe, ".old")), "running build 2.2.6\n");
  // The second swap sets aside what was at the program's path, which is 2.2.7 and not the image
  // this process started from.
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
         // Has the 64 digits of a SHA-256 in hex, so it is the comparison that fails and not the
         // form of the digest.
         m.SHA256 = std::string(64, '0');
         return m;
       },
       cat("download/verify: sha256 mismatch: want ", std::string(64, '0'), " got ")},
      {"release file missing",
       [&] {
         Manifest m = publish("2.2.7", "build 2.2.7");
         // The release still holds the published file; only the manifest names another, hence the
         // 404.
         m.Binary = "Missing.exe";
         return m;
       },
       cat("download/verify: download ", release.base(), "/linux/Missing.exe: status 404")},
      {"release file broken off",
       [&] {
         Manifest m = publish("2.2.7", "build 2.2.7 with some length");
         // The content is 28 bytes long, so a cut after 5 leaves the download clearly short.
         release.cutAfter("/linux/QueltaPrinter-next.exe", 5);
         return m;
       },
       "download/verify: "},
      {"binary name leaving the folder",
       [&] {
         Manifest m = publish("2.2.7", "build 2.2.7");
         // Would lead out of the program's folder if joined to it; the expected error is about the
         // name itself.
         m.Binary = "../../other/QueltaPrinter.exe";
         return m;
       },
       "download/verify: binary name "},
  };
  for (const auto& k : cases) {
    // The set-up runs here and not when the table is built, so each case changes the release just
    // before its own apply.
    auto r = applyUpdate(k.setup());
    ASSERT_FALSE(r) << k.name;
    EXPECT_TRUE(r.error().text().starts_with(k.wantPrefix)) << k.name << ": " << r.error().text();
    EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"}) << k.name;
    EXPECT_EQ(readFile(exe), "running build 2.2.6\n") << k.name;
    // Matters to the loop as well: a flag left set would make the next case skip its apply.
    EXPECT_FALSE(restartPending) << k.name;
  }
}

TEST_F(Apply, SwapFailureIsReported) {
  for (Mode mode : bothModes) {
    SCOPED_TRACE(modeName(mode));
    Blocked blocked;
    blocked.mode = mode;
    // None of these files exist; the paths alone are refused, so the listing below can demand that
    // only the program remains.
    for (auto s : {".old", ".old1", ".old2", ".old3", ".old4"}) blocked.names.insert(spare(exe, s));
    blocked.install();
    // The folder is not reset between the modes: the second round relies on the first failure
    // leaving the program in place and no restart pending.
    auto r = applyUpdate(publish("2.2.7", "build 2.2.7"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(mode == Mode::replace
                                                 ? "swap binary: keep current exe: link "
                                                 : "swap binary: rename current exe: rename "))
        << r.error().text();
    EXPECT_EQ(listing(dir), std::set<std::string>{"QueltaPrinter.exe"});
    EXPECT_FALSE(restartPending);
  }
}

TEST_F(Apply, ProgramPathUnknown) {
  environment().executablePath = [] { return std::optional<fs::path>(); };
  auto r = applyUpdate(publish("2.2.7", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("locate executable: ")) << r.error().text();
  // The program's path is looked up first, so without it nothing is downloaded.
  EXPECT_EQ(release.total(), 0);
}

TEST_F(Apply, ASecondApplyWaitsAndThenSkips) {
  Manifest m = publish("2.2.7", "build 2.2.7");
  release.hold("/linux/QueltaPrinter-next.exe");
  auto first = std::async(std::launch::async, [&] { return applyUpdate(m); });
  // Once the request has arrived the first apply is surely under way, held in its download, before
  // the second starts.
  ASSERT_TRUE(release.waitForRequests("/linux/QueltaPrinter-next.exe", 1));
  auto second = std::async(std::launch::async, [&] { return applyUpdate(m); });
  // The second may or may not have begun to wait by now; either way it finds the restart pending,
  // so the result does not depend on timing.
  release.release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(*b);
  // A single download shows that the second call did not install the release again.
  EXPECT_EQ(release.count("/linux/QueltaPrinter-next.exe"), 1);
  EXPECT_EQ(logLines().back(), "OTA_CHECK: restart pending; skipping duplicate apply");
}

}  // namespace
}  // namespace quelta::update::test

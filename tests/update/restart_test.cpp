// Restart through the service manager: the plan per platform and form, the endpoint's
// answers, and what a delayed restart does when it fires.
#include "core/buildinfo.h"
#include "platform/platform.h"
#include "service/service.h"
#include "update_fixture.h"

namespace quelta::update::test {
namespace {

TEST(RestartPlan, PerPlatformAndForm) {
  const std::string dir = "/opt/quelta";
  // The path is built the way the plan needs it, so that the separator is right on whichever
  // system runs the test.
  const std::string nssm = platform::pathToUtf8(platform::pathFromUtf8(dir) / "nssm.exe");
  struct Case {
    std::string goos;
    bool daemon;
    RestartPlan want;
    // Cases that leave this out count as not being their own service.
    bool ownService = false;
  };
  // Running as its own service matters only for the windows service form, where it turns the plain
  // exit into one left to the manager's recovery. On darwin both forms use launchctl. Platform
  // names must match exactly, so "Windows" is unsupported just like an unknown or empty name.
  std::vector<Case> cases = {
      {"windows", true, {restartSelfExit, "", {}}},
      {"windows", true, {restartByRecovery, "", {}}, true},
      {"windows", false, {restartExec, nssm, {"restart", "QueltaPrinter"}}},
      {"windows", false, {restartExec, nssm, {"restart", "QueltaPrinter"}}, true},
      {"linux", true, {restartUnsupported, "", {}}, true},
      {"darwin", true,
       {restartExec, "launchctl", {"kickstart", "-k", cat("system/", build::launchdLabel)}}},
      {"darwin", false,
       {restartExec, "launchctl", {"kickstart", "-k", cat("system/", build::launchdLabel)}}},
      {"linux", true, {restartUnsupported, "", {}}},
      {"linux", false, {restartUnsupported, "", {}}},
      {"freebsd", true, {restartUnsupported, "", {}}},
      {"Windows", true, {restartUnsupported, "", {}}},
      {"", false, {restartUnsupported, "", {}}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(restartPlan(k.goos, k.daemon, dir, k.ownService), k.want)
        << k.goos << " daemon=" << k.daemon << " own service=" << k.ownService;
  }
  // An empty folder yields the bare program name, with no separator in front.
  EXPECT_EQ(restartPlan("windows", false, "", false).name, "nssm.exe");
}

using RestartEndpoint = UpdateTest;

TEST_F(RestartEndpoint, CannotLocateTheProgram) {
  environment().executablePath = [] { return std::optional<fs::path>(); };
  // Windows has a restart plan in both forms, so the 500 can only come from the missing program
  // path.
  environment().platformName = "windows";
  http::Response res;
  handleRestart(http::Request{}, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"Cannot locate executable","success":false})");
}

TEST_F(RestartEndpoint, NoServiceManagerOnThisPlatform) {
  // The service form does not help on linux: the plan is unsupported either way. The answer is 501
  // and nothing is logged, since no restart was attempted.
  setServiceDaemon(true);
  http::Response res;
  handleRestart(http::Request{}, res);
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.body, R"({"error":"No service manager available to restart this process","success":false})");
  EXPECT_TRUE(logLines().empty());
}

TEST_F(RestartEndpoint, ServiceFormExitsAfterTheAnswer) {
  environment().platformName = "windows";
  setServiceDaemon(true);
  http::Response res;
  handleRestart(http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"success":true})");
  auto status = waitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The exit goes through the orderly end, and just once.
  EXPECT_EQ(orderlyEnds, 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{"RESTART: self-exit; service manager will relaunch"});
}

// The service manager runs the program itself: the orderly end carries the restart code,
// which its recovery acts on. Asked only in the service form.
TEST_F(RestartEndpoint, OwnServiceEndsWithTheRestartCodeForTheManagersRecovery) {
  environment().platformName = "windows";
  int asked = 0;
  // The counter goes up with each call, so this answers true from the first call on and records
  // how often it was asked.
  environment().ownService = [&asked] { return ++asked > 0; };
  setServiceDaemon(true);
  http::Response res;
  handleRestart(http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(waitForExit().has_value());
  EXPECT_EQ(orderlyEnds, 1);
  // The log text below spells the code out as 3, so a change of restartExitCode has to be made
  // there as well.
  EXPECT_EQ(endStatus.load(), service::restartExitCode);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(logLines(), std::vector<std::string>{
                            "RESTART: ending with exit code 3; the service manager's recovery starts the agent again"});
}

TEST_F(RestartEndpoint, DesktopFormReportsAFailingNssm) {
  environment().platformName = "windows";
  restartPending = true;  // a failed restart command lets a later update try again
  // The command runs in the scheduled restart, apart from this thread, so the list of calls is
  // guarded.
  std::mutex m;
  std::vector<std::pair<std::string, std::vector<std::string>>> ran;
  seams::Override run(seams::runCommand,
                      [&](const std::string& program, const std::vector<std::string>& args) -> Status {
                        std::lock_guard g(m);
                        ran.emplace_back(program, args);
                        return fail(cat("exec: ", quote(program), ": file does not exist"));
                      });
  http::Response res;
  handleRestart(http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  // The caller is told of success before the command has run; its failure can only show up in the
  // log and the event.
  EXPECT_EQ(res.body, R"({"success":true})");
  // The whole restart (log line, event, flag) has happened once its task has ended.
  waitForScheduledRestarts();

  const std::string nssm = platform::pathToUtf8(dir / "nssm.exe");
  {
    // The inner block gives the lock back as soon as the recorded call has been checked.
    std::lock_guard g(m);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].first, nssm);
    EXPECT_EQ(ran[0].second, (std::vector<std::string>{"restart", "QueltaPrinter"}));
  }
  const std::string err = cat("exec: ", quote(nssm), ": file does not exist");
  EXPECT_EQ(logLines(),
            std::vector<std::string>{cat("RESTART_ERROR: ", nssm, " [restart QueltaPrinter]: ", err)});
  auto ev = eventList();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "POS_RESTART_ERROR");
  // The event joins program and arguments with blanks into one command, while the log line sets
  // the arguments in brackets.
  EXPECT_EQ(ev[0].second, Json({{"command", nssm + " restart QueltaPrinter"}, {"error", err}}));
  EXPECT_FALSE(restartPending);
  EXPECT_FALSE(exitStatus.has_value());
}

TEST_F(RestartEndpoint, ASucceedingCommandLeavesNoTrace) {
  restartPending = true;
  seams::Override run(seams::runCommand,
                      [](const std::string&, const std::vector<std::string>&) -> Status { return {}; });
  // Called directly, the command has run by the time the function returns, so there is nothing to
  // wait for.
  execRestartCommand("launchctl", {"kickstart", "-k", "system/x"});
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(eventList().empty());
  // The flag stays set after a command that worked, so no further update starts before the process
  // is replaced.
  EXPECT_TRUE(restartPending);
}

TEST_F(RestartEndpoint, CommandPropertyIsTrimmed) {
  execRestartCommand(" tool ", {});
  auto ev = eventList();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second["command"], "tool");
  // Only the event's command is trimmed. The log line keeps the name as given, so the blanks
  // around " tool " add to those of the message and leave two on each side.
  EXPECT_EQ(logLines().at(0), R"(RESTART_ERROR:  tool  []: exec: " tool ": file does not exist)");
}

}  // namespace
}  // namespace quelta::update::test

/*
 * Tests the decisions the program takes as it starts and stops: what the command line asks for,
 * whether to serve by itself or leave that to the Windows service, which pending print jobs to
 * withdraw, and how long to wait for requests at shutdown. Command line parsing, service
 * classification and the closing log line are checked by tables of input and result. The hosting
 * and withdrawal tests replace process-wide seams, so reachability, service state and the
 * spooler's answers are scripted, and the commands and withdrawals attempted can be compared.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/text.h"
#include "app/seams.h"
#include "log_capture.h"
#include "print_fakes.h"

using namespace std::chrono_literals;

namespace quelta::app {
namespace {

// The table fixes an order of precedence. An unknown argument is an error even beside --help;
// --help wins over any valid request, and --service over --daemon. Installing and uninstalling
// combine with neither each other nor a run mode. --account needs --install-service and exactly
// one value that is not empty, but may stand before or after it.
TEST(CommandLine, OnlyTheArgumentsItKnowsExactlyAsWritten) {
  using Ask = CommandLine::Ask;
  struct Case {
    std::vector<std::string> args;
    Ask want;
    // The argument blamed for a usage error. It is empty when nothing is wrong, but also when the
    // blamed argument is itself empty, so it means something only together with the request.
    std::string wrong = "";
    std::string account = "";
  } cases[] = {
      {{"agent"}, Ask::app},
      {{"--daemon"}, Ask::app},  // the program's name is not an argument
      {{"agent", "--daemon"}, Ask::daemon},
      {{"agent", "--daemon", "--daemon"}, Ask::daemon},
      {{"agent", "--help"}, Ask::help},
      {{"agent", "-h"}, Ask::help},
      {{"agent", "/?"}, Ask::help},
      {{"agent", "--daemon", "--help"}, Ask::help},
      {{"agent", "--version"}, Ask::version},
      {{"agent", "--version", "--help"}, Ask::help},
      {{"agent", "--Daemon"}, Ask::usageError, "--Daemon"},
      {{"agent", "-daemon"}, Ask::usageError, "-daemon"},
      {{"agent", "--daemon=1"}, Ask::usageError, "--daemon=1"},
      {{"agent", "x", "--daemon"}, Ask::usageError, "x"},
      {{"agent", "--help", "--install"}, Ask::usageError, "--install"},
      {{"agent", ""}, Ask::usageError, ""},
      {{"agent", "--daemon", "--service"}, Ask::service},
      {{"agent", "--service"}, Ask::service},
      {{"agent", "--install-service"}, Ask::installService},
      {{"agent", "--install-service", "--account", "shop\\till"}, Ask::installService, "", "shop\\till"},
      {{"agent", "--account", "till", "--install-service"}, Ask::installService, "", "till"},
      {{"agent", "--uninstall-service"}, Ask::uninstallService},
      {{"agent", "--install-service", "--help"}, Ask::help},
      {{"agent", "--account", "till"}, Ask::usageError, "--account"},
      {{"agent", "--install-service", "--account"}, Ask::usageError, "--account"},
      {{"agent", "--install-service", "--account", ""}, Ask::usageError, "--account"},
      {{"agent", "--install-service", "--account", "a", "--account", "b"}, Ask::usageError, "--account"},
      {{"agent", "--install-service", "--uninstall-service"}, Ask::usageError, "--install-service"},
      {{"agent", "--daemon", "--uninstall-service"}, Ask::usageError, "--uninstall-service"},
      {{"agent", "--service", "--install-service"}, Ask::usageError, "--install-service"},
  };
  for (const auto& c : cases) {
    const CommandLine got = parseCommandLine(c.args);
    EXPECT_EQ(got.ask, c.want) << formatList(c.args);
    EXPECT_EQ(got.wrong, c.wrong) << formatList(c.args);
    EXPECT_EQ(got.account, c.account) << formatList(c.args);
  }
}

// The exit code is weighed before the text: 1060, the Windows code for a service that does not
// exist, wins even over "STATE : 4", and another failure such as 5 makes the state unknown
// whatever was printed. After a clean exit the number behind STATE decides: 2 (starting) and 4
// (running) count as running, while 1, 3 and 7 count as stopped. Spaces and line ends around the
// colon do not matter.
TEST(ServiceState, Classification) {
  struct Case {
    const char* output;
    int exit;
    bool execFailed;
    serviceState want;
  } cases[] = {
      {"SERVICE_NAME: QueltaPrinter\n        STATE              : 4  RUNNING\n", 0, false, svcRunning},
      {"STATE:2", 0, false, svcRunning},
      {"        STATE              : 1  STOPPED\n", 0, false, svcStopped},
      {"STATE   :\n  3", 0, false, svcStopped},
      {"STATE : 7", 0, false, svcStopped},
      {"anything", 1060, false, svcNotInstalled},
      {"STATE : 4", 1060, false, svcNotInstalled},
      {"STATE : 4", 5, false, svcUnknown},
      {"", 0, true, svcUnknown},
      {"no state here", 0, false, svcUnknown},
      {"", 1, false, svcUnknown},  // wine's sc for an unknown service
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyServiceState(c.output, c.exit, c.execFailed), c.want) << c.output;
}

// Replaces the outward operations for one test and counts what the decision does.
struct FakeWorld {
  // Needs at least one answer before the first probe, because the index is limited to size() - 1.
  std::vector<bool> reachableAnswers;  // consumed in order; the last one repeats
  size_t probes = 0;
  ops::ScResult sc;
  std::vector<std::string> commands;
  // This lambda and the ones below hold a pointer to the object, so a FakeWorld must stay where it
  // was created. The data they use is declared above them and outlives the overrides.
  seams::Override<std::function<bool()>> reachable{seams::serverReachable, [this] {
                                                     bool a = reachableAnswers[std::min(probes, reachableAnswers.size() - 1)];
                                                     ++probes;
                                                     return a;
                                                   }};
  seams::Override<std::function<ops::ScResult()>> query{seams::scQuery, [this] { return sc; }};
  seams::Override<decltype(ops::runCommand)> run{
      seams::runCommand, [this](const std::string& p, const std::vector<std::string>& a) -> Status {
        // Program and arguments are joined with spaces, so a test can compare a whole command as
        // one string.
        std::string line = p;
        for (const auto& x : a) line += " " + x;
        commands.push_back(line);
        return {};
      }};
  // Shortens the wait for a service to answer, which the tests with a silent service have to sit
  // through in full.
  seams::Override<std::chrono::milliseconds> wait{seams::serviceComebackWait, 300ms};
};

TEST(SelfHosting, SomethingAlreadyServes) {
  FakeWorld w;
  w.reachableAnswers = {true};
  // A server that answers settles the question on either system, and no service is started.
  EXPECT_FALSE(shouldSelfHost("windows"));
  EXPECT_FALSE(shouldSelfHost("linux"));
  EXPECT_TRUE(w.commands.empty());
}

TEST(SelfHosting, NothingServesOnLinuxOrUnknownService) {
  FakeWorld w;
  w.reachableAnswers = {false};
  EXPECT_TRUE(shouldSelfHost("linux"));
  // Not installed (1060) and unknown (5) lead to the same decision: serve here, without trying to
  // start anything.
  w.sc = {"", 1060, false};
  EXPECT_TRUE(shouldSelfHost("windows"));
  w.sc = {"", 5, false};
  EXPECT_TRUE(shouldSelfHost("windows"));
  EXPECT_TRUE(w.commands.empty());
}

TEST(SelfHosting, RunningServiceIsLeftToServeEvenWhenSilent) {
  FakeWorld w;
  w.reachableAnswers = {false};
  w.sc = {"STATE : 4 RUNNING", 0, false};
  // The service reports that it runs but never answers. The decision is still to leave serving to
  // it once the wait is over, and no start command is sent.
  EXPECT_FALSE(shouldSelfHost("windows"));
  EXPECT_GT(w.probes, 1u);  // it waited for the service
  EXPECT_TRUE(w.commands.empty());
}

TEST(SelfHosting, StoppedServiceIsStartedAndUsedWhenItAnswers) {
  FakeWorld w;
  // The first probe finds nothing, which leads to the service query and the start command. The
  // next probe is still too early, and the third finds the service up.
  w.reachableAnswers = {false, false, true};
  w.sc = {"STATE : 1 STOPPED", 0, false};
  EXPECT_FALSE(shouldSelfHost("windows"));
  ASSERT_EQ(w.commands.size(), 1u);
  EXPECT_EQ(w.commands[0], "sc start QueltaPrinter");
}

TEST(SelfHosting, StoppedServiceThatStaysDownMeansSelfHosting) {
  FakeWorld w;
  w.reachableAnswers = {false};
  w.sc = {"STATE : 1 STOPPED", 0, false};
  EXPECT_TRUE(shouldSelfHost("windows"));
  // Exactly one start is attempted, however often the server is probed during the wait.
  EXPECT_EQ(w.commands, std::vector<std::string>{"sc start QueltaPrinter"});
}

TEST(WaitForServer, ReturnsOnTheFirstTrueAndProbesAtOnce) {
  FakeWorld w;
  w.reachableAnswers = {true};
  // One probe shows both that the first comes without a delay and that a success ends the wait
  // long before the 5 s limit.
  waitForServer(5s);
  EXPECT_EQ(w.probes, 1u);
  w.reachableAnswers = {false};
  // The counter is also the index into the answers, so it starts over with the new script.
  w.probes = 0;
  waitForServer(250ms);
  // Only a lower bound, because the number of probes that fit into 250 ms depends on the machine.
  EXPECT_GE(w.probes, 2u);
}

}  // namespace
}  // namespace quelta::app

namespace quelta::app {
namespace {

// Every pending document of the agent is withdrawn at start-up, however young: one that was
// being confirmed when the process ended (an update, a restart, a crash) got no answer.
TEST(StartupWithdrawal, EveryPendingJobIsWithdrawnAndLoggedWithItsAge) {
  using std::chrono::system_clock;
  // A fixed 07:00:00 UTC, so the times and ages in the expected lines can be worked out: 21 s
  // earlier is 06:59:39.
  const system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 7h;
  const std::vector<spooler::PendingJob> pending = {
      {"Bếp", 11, now - 21s},
      {"Front", 12, now - 2s},   // in mid-confirmation when the agent went down
      {"Front", 13, now - 1h},
      {"Label", 14, now - 25s},  // taken meanwhile: left alone, not logged
      {"Kitchen", 15, now - 30s},  // the withdrawal fails
      {"Kitchen", 16, now - 3s},   // the printer was being sent it
      {"Bar", 17, now + 1s},       // the spooler's clock is ahead of this one
  };
  // Job 14 has no line because another party had already taken it. Job 17 lies one second ahead of
  // now, so its age is shown as 0s and not as a negative number, while its own time is printed
  // unchanged.
  const std::vector<std::string> everyOne = {
      "STARTUP: withdrew pending job 11 on Bếp from 2026-12-16T06:59:39.000Z (21s old)",
      "STARTUP: withdrew pending job 12 on Front from 2026-12-16T06:59:58.000Z (2s old)",
      "STARTUP: withdrew pending job 13 on Front from 2026-12-16T06:00:00.000Z (1h0m0s old)",
      "WARN: STARTUP: withdrawing pending job 15 on Kitchen failed: forbidden",
      "STARTUP: withdrew pending job 16 on Kitchen from 2026-12-16T06:59:57.000Z (3s old); the printer was "
      "receiving it, so it may still print",
      "STARTUP: withdrew pending job 17 on Bar from 2026-12-16T07:00:01.000Z (0s old)"};
  struct Case {
    const char* name;
    std::optional<std::int64_t> seconds;
    Result<std::vector<spooler::PendingJob>> listed;
    // The ids for which a withdrawal was attempted, in order. 14, 15 and 16 belong here too,
    // although their withdrawal did not succeed.
    std::vector<std::uint32_t> withdrawn;
    std::vector<std::string> lines;
  } cases[] = {
      {"default 20 s", std::nullopt, pending, {11, 12, 13, 14, 15, 16, 17}, everyOne},
      {"600 s", 600, pending, {11, 12, 13, 14, 15, 16, 17}, everyOne},
      // The shop does not have jobs followed: nothing is withdrawn, as before.
      {"confirmation off", 0, pending, {}, {}},
      {"the spooler cannot list them", std::nullopt, fail("connection to the print service failed"), {},
       {"WARN: STARTUP: cannot list the agent's pending jobs: connection to the print service failed"}},
  };
  for (const auto& c : cases) {
    auto cfg = config::DefaultConfig();
    // Only 0 makes a difference, by switching the withdrawal off. The job that is 2 s old is
    // withdrawn under 20 s and 600 s alike, so the confirmation time is not an age limit.
    cfg.PrintConfirmSeconds = c.seconds;
    testing::StoreScope store(cfg);
    testing::LogCapture log;
    std::vector<std::uint32_t> withdrawn;
    // The first two operations stay empty because this path is expected to use only the withdrawal
    // and the listing.
    spooler::Tracking fake{{}, {},
                           [&](const std::string&, std::uint32_t id) -> Result<spooler::Withdrawal> {
                             // Noted before the outcome is chosen, so failed attempts are counted
                             // as well. The list going on to 16 and 17 shows that the failure at
                             // 15 does not stop the loop.
                             withdrawn.push_back(id);
                             if (id == 14) return spooler::Withdrawal::taken;
                             if (id == 15) return fail("forbidden");
                             if (id == 16) return spooler::Withdrawal::tooLate;
                             return spooler::Withdrawal::withdrawn;
                           },
                           [&] { return c.listed; }};
    seams::Override<spooler::Tracking> track(seams::spoolerTracking, fake);
    withdrawPendingJobs(now);
    EXPECT_EQ(withdrawn, c.withdrawn) << c.name;
    std::vector<std::string> lines;
    // Searching anywhere in the line also catches the warnings, which have "WARN: " in front of
    // the tag. Other log lines are left out of the comparison.
    for (const auto& l : log.lines())
      if (l.find("STARTUP:") != std::string::npos) lines.push_back(l);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// The limit is the confirmation time plus 5 s, so a request still waiting for its confirmation can
// finish: the default 20 gives 25 s, 3 gives 8 s, 600 gives 605 s, and with confirmation off the 5
// s remain.
TEST(Shutdown, TheDrainLimitFollowsTheConfirmationTime) {
  struct Case {
    std::optional<std::int64_t> seconds;
    std::chrono::milliseconds limit;
  } cases[] = {{std::nullopt, 25s}, {0, 5s}, {3, 8s}, {600, 605s}};
  for (const auto& c : cases) {
    auto cfg = config::DefaultConfig();
    cfg.PrintConfirmSeconds = c.seconds;
    testing::StoreScope store(cfg);
    // The -1 only marks the unset case in a failure message.
    EXPECT_EQ(drainLimit(), c.limit) << c.seconds.value_or(-1);
  }
}

// The drain holds the requests in flight, those that finished and the time limit. Any shortfall
// turns the line into a warning with the difference worked out, 3 - 1 = 2. The singular follows
// the number in flight, not the number finished, hence "0 of 1 request".
TEST(Shutdown, TheLineSaysHowManyRequestsInFlightFinished) {
  struct Case {
    http::Drain drain;
    const char* line;
  } cases[] = {
      {{0, 0, 25s}, "INFO: Server stopped: 0 requests in flight finished"},
      {{1, 1, 25s}, "INFO: Server stopped: 1 request in flight finished"},
      {{3, 3, 8s}, "INFO: Server stopped: 3 requests in flight finished"},
      {{3, 1, 25s}, "WARN: Server stopped: 1 of 3 requests in flight finished, 2 did not within 25s"},
      {{1, 0, 5s}, "WARN: Server stopped: 0 of 1 request in flight finished, 1 did not within 5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(drainedText(c.drain), c.line);
}

}  // namespace
}  // namespace quelta::app

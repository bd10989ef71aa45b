#include <gtest/gtest.h>

#include "app/app.h"
#include "app/seams.h"

using namespace std::chrono_literals;

namespace quelta::app {
namespace {

TEST(DaemonFlag, OnlyTheExactArgumentAnywhereAfterTheProgram) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"agent"}, false},
      {{"agent", "--daemon"}, true},
      {{"agent", "x", "--daemon", "y"}, true},
      {{"agent", "--Daemon"}, false},
      {{"agent", "-daemon"}, false},
      {{"agent", "--daemon=1"}, false},
      {{"--daemon"}, false},  // the program name itself is not an argument
  };
  for (const auto& c : cases) EXPECT_EQ(hasDaemonFlag(c.args), c.want) << c.args.back();
}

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
  std::vector<bool> reachableAnswers;  // consumed in order; the last one repeats
  size_t probes = 0;
  ops::ScResult sc;
  std::vector<std::string> commands;
  seams::Override<std::function<bool()>> reachable{seams::serverReachable, [this] {
                                                     bool a = reachableAnswers[std::min(probes, reachableAnswers.size() - 1)];
                                                     ++probes;
                                                     return a;
                                                   }};
  seams::Override<std::function<ops::ScResult()>> query{seams::scQuery, [this] { return sc; }};
  seams::Override<decltype(ops::runCommand)> run{
      seams::runCommand, [this](const std::string& p, const std::vector<std::string>& a) -> Status {
        std::string line = p;
        for (const auto& x : a) line += " " + x;
        commands.push_back(line);
        return {};
      }};
  seams::Override<std::chrono::milliseconds> wait{seams::serviceComebackWait, 300ms};
};

TEST(SelfHosting, SomethingAlreadyServes) {
  FakeWorld w;
  w.reachableAnswers = {true};
  EXPECT_FALSE(shouldSelfHost("windows"));
  EXPECT_FALSE(shouldSelfHost("linux"));
  EXPECT_TRUE(w.commands.empty());
}

TEST(SelfHosting, NothingServesOnLinuxOrUnknownService) {
  FakeWorld w;
  w.reachableAnswers = {false};
  EXPECT_TRUE(shouldSelfHost("linux"));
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
  EXPECT_FALSE(shouldSelfHost("windows"));
  EXPECT_GT(w.probes, 1u);  // it waited for the service
  EXPECT_TRUE(w.commands.empty());
}

TEST(SelfHosting, StoppedServiceIsStartedAndUsedWhenItAnswers) {
  FakeWorld w;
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
  EXPECT_EQ(w.commands, std::vector<std::string>{"sc start QueltaPrinter"});
}

TEST(WaitForServer, ReturnsOnTheFirstTrueAndProbesAtOnce) {
  FakeWorld w;
  w.reachableAnswers = {true};
  waitForServer(5s);
  EXPECT_EQ(w.probes, 1u);
  w.reachableAnswers = {false};
  w.probes = 0;
  waitForServer(250ms);
  EXPECT_GE(w.probes, 2u);
}

}  // namespace
}  // namespace quelta::app

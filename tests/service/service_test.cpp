/*
 * Checks how a service is installed, removed and run, against a fake service manager, so nothing
 * on the machine changes. The fake supplies a table of lambdas that record what they are asked,
 * and an override puts that table behind the seam for the length of a test. A test scripts the
 * fake's answers where the defaults do not fit, calls one function, and compares the recorded
 * names, arguments and status reports. A second override within a test or loop replaces the
 * fixture's manager, so the fake that is checked is the innermost one.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>

#include "app/seams.h"
#include "base/text.h"

namespace quelta::service {
namespace {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using namespace std::chrono_literals;

// The service manager's calls, recorded; each answers what the test set.
struct FakeManager {
  // Holds the names in call order. Questions for the command line and status reports are not
  // entered, so exact comparisons of this list say nothing about them.
  std::vector<std::string> calls;
  std::optional<platform::ServiceCreate> created;
  std::optional<platform::ServiceRecovery> recovery;
  std::string description;
  std::map<std::string, Status> failing;  // call -> its answer
  // Needs at least one entry before the state is asked for, because front() on an empty deque is
  // undefined.
  std::deque<ServiceState> states;         // answered in turn; the last one stays
  Result<std::string> commandLine = std::string();
  Status dispatchAnswer;
  // Empty until the code under test registers its handler; calling it before that throws
  // std::bad_function_call.
  std::function<void(ServiceControl)> onControl;
  std::vector<ServiceStatus> reports;

  // Records the call before looking up its answer, so a failing call is listed too. The keys of
  // `failing` are these same names.
  Status answer(const std::string& call) {
    calls.push_back(call);
    auto it = failing.find(call);
    return it == failing.end() ? Status{} : it->second;
  }
  // The lambdas keep a pointer to this fake, so it must outlive the table and stay where it is.
  platform::ServiceManager table() {
    platform::ServiceManager m;
    m.create = [this](const platform::ServiceCreate& c) {
      created = c;
      return answer("create");
    };
    m.describe = [this](const std::string&, const std::string& text) {
      description = text;
      return answer("describe");
    };
    m.setRecovery = [this](const std::string&, const platform::ServiceRecovery& r) {
      recovery = r;
      return answer("setRecovery");
    };
    m.start = [this](const std::string&) { return answer("start"); };
    m.stop = [this](const std::string&) { return answer("stop"); };
    m.state = [this](const std::string&) -> Result<ServiceState> {
      if (auto st = answer("state"); !st) return fail(st.error());
      ServiceState s = states.front();
      // Keeping the last state lets a polling loop ask as often as it likes: running, stopped
      // answers running, stopped, stopped.
      if (states.size() > 1) states.pop_front();
      return s;
    };
    m.commandLine = [this](const std::string&) { return commandLine; };
    m.remove = [this](const std::string&) { return answer("remove"); };
    m.dispatch = [this](const std::string& name, std::function<void()> main) -> Status {
      calls.push_back("dispatch " + name);
      // A refused dispatch returns without running main, though the attempt is already recorded.
      if (!dispatchAnswer) return dispatchAnswer;
      // Runs on the caller's thread, so main has ended by the time dispatch returns.
      main();
      return {};
    };
    m.handle = [this](const std::string&, std::function<void(ServiceControl)> control) {
      onControl = std::move(control);
      return answer("handle");
    };
    m.report = [this](const ServiceStatus& s) { reports.push_back(s); };
    return m;
  }
};

class Service : public ::testing::Test {
 protected:
  FakeManager fake;
  // Declared after `fake` because it is built from it; members are destroyed in reverse, so the
  // override goes first.
  seams::Override<platform::ServiceManager> manager_{seams::serviceManager, fake.table()};
};

TEST_F(Service, InstallCreatesAnAutomaticServiceOfThisProgramWithItsRecoveryAndStartsIt) {
  std::vector<std::string> notes;
  ASSERT_TRUE(install("/opt/Quelta Printer/quelta-printer", "", "", notes));
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"create", "describe", "setRecovery", "start"}));
  ASSERT_TRUE(fake.created);
  EXPECT_EQ(fake.created->name, "QueltaPrinter");
  EXPECT_EQ(fake.created->displayName, "Quelta Printer");
  // The path holds a space, so without the quotes the program would read as /opt/Quelta.
  EXPECT_EQ(fake.created->commandLine, "\"/opt/Quelta Printer/quelta-printer\" --daemon --service");
  EXPECT_EQ(fake.created->account, "");
  EXPECT_EQ(fake.description, "Prints receipts and labels for the Quelta point of sale (port 9020)");
  ASSERT_TRUE(fake.recovery);
  EXPECT_EQ(fake.recovery->restartAfter, (std::vector<std::chrono::milliseconds>{1s, 5s, 30s}));
  EXPECT_TRUE(fake.recovery->onNonZeroExit) << "a restart ends with a non-zero code after a reported stop";
  EXPECT_TRUE(notes.empty()) << formatList(notes);

  // A fresh fake shows the account and password passed through, with no records mixed in from the
  // first install.
  FakeManager other;
  seams::Override<platform::ServiceManager> m(seams::serviceManager, other.table());
  ASSERT_TRUE(install("/q/quelta-printer", "shop\\till", "secret", notes));
  EXPECT_EQ(other.created->account, "shop\\till");
  EXPECT_EQ(other.created->password, "secret");
}

// Creating and starting are required, while a failed description or recovery adds one note and the
// install goes on. When the start fails, no "remove" follows: the created service stays.
TEST_F(Service, WhatInstallNeedsAndWhatItOnlyNotes) {
  struct Case {
    const char* failing;
    std::vector<std::string> calls;
    bool ok;
    size_t notes;
  } cases[] = {
      {"create", {"create"}, false, 0},
      {"describe", {"create", "describe", "setRecovery", "start"}, true, 1},
      {"setRecovery", {"create", "describe", "setRecovery", "start"}, true, 1},
      {"start", {"create", "describe", "setRecovery", "start"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeManager f;
    f.failing[c.failing] = fail(Error("access is denied"));
    seams::Override<platform::ServiceManager> m(seams::serviceManager, f.table());
    std::vector<std::string> notes;
    auto got = install("/q/quelta-printer", "", "", notes);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(notes.size(), c.notes) << formatList(notes);
  }
}

TEST_F(Service, UninstallStopsTheServiceWaitsForItAndRemovesIt) {
  // The first answer leads to the stop, the second keeps the wait going and the third allows the
  // removal, which gives three "state" entries. A service found stopped is asked once and gets no
  // stop.
  fake.states = {ServiceState::running, ServiceState::stopPending, ServiceState::stopped};
  ASSERT_TRUE(uninstall());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"state", "stop", "state", "state", "remove"}));

  FakeManager stopped;
  stopped.states = {ServiceState::stopped};
  seams::Override<platform::ServiceManager> m(seams::serviceManager, stopped.table());
  ASSERT_TRUE(uninstall());
  EXPECT_EQ(stopped.calls, (std::vector<std::string>{"state", "remove"}));
}

TEST_F(Service, UninstallOfAServiceThatDoesNotStopRemovesNothing) {
  fake.states = {ServiceState::running};
  // With no time to wait, the state is still asked once after the stop; it is still running, so
  // uninstall fails before "remove".
  auto got = uninstall(0ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"state", "stop", "state"}));
}

// Under the manager: start pending, running once serving; a stop control returns at once
// and stops the daemon in order, once; the stop is pending until the daemon's end reports
// its exit code.
TEST_F(Service, RunsUnderTheManagerAndReportsItsStartAndItsOrderlyStop) {
  int stops = 0;
  std::vector<size_t> reportsWhenStopAsked;
  Runtime runtime;
  runtime.stop = [&] { ++stops; };
  // Plays the daemon. It uses the handler straight away, so runUnderManager must have registered
  // it before calling this.
  runtime.daemon = [&](const Hooks& hooks) {
    hooks.started();
    fake.onControl(ServiceControl::interrogate);
    fake.onControl(ServiceControl::stop);
    // A shutdown after the stop must not stop the daemon again: `stops` stays at 1.
    fake.onControl(ServiceControl::shutdown);
    hooks.stopped(restartExitCode);
  };
  ASSERT_TRUE(runUnderManager(runtime));
  EXPECT_EQ(fake.calls.front(), "dispatch QueltaPrinter");
  EXPECT_EQ(stops, 1);
  // Start pending, running, at least one stop pending and stopped make four; fewer would leave the
  // indexes below without a report.
  ASSERT_GE(fake.reports.size(), 4u);
  EXPECT_EQ(fake.reports[0], (ServiceStatus{ServiceState::startPending, 1, 10s, 0}));
  EXPECT_EQ(fake.reports[1], (ServiceStatus{ServiceState::running, 0, 0ms, 0}));
  int checkpoint = 0;
  // Covers what lies between running and the final report. All of it must be stop pending, so the
  // interrogate control may not add a report of its own here. Checkpoints must rise, for example 1
  // then 2, which is how a service manager sees progress.
  for (size_t i = 2; i + 1 < fake.reports.size(); ++i) {
    EXPECT_EQ(fake.reports[i].state, ServiceState::stopPending);
    EXPECT_GT(fake.reports[i].checkpoint, checkpoint);
    checkpoint = fake.reports[i].checkpoint;
  }
  EXPECT_EQ(fake.reports.back(), (ServiceStatus{ServiceState::stopped, 0, 0ms, restartExitCode}));
}

TEST_F(Service, OutsideTheManagerTheDispatcherSaysSo) {
  fake.dispatchAnswer = fail(platform::errNotStartedAsService);
  bool ran = false;
  auto got = runUnderManager({[&](const Hooks&) { ran = true; }, [] {}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(platform::errNotStartedAsService));
  // The refusal is handed back to the caller; runUnderManager does not fall back to running the
  // daemon itself.
  EXPECT_FALSE(ran);
}

TEST_F(Service, TheRestartPathIsTheManagersRecoveryOnlyWhenTheServiceRunsThisProgram) {
  const std::filesystem::path program = "/opt/Quelta Printer/quelta-printer";
  // The service's program is compared by its whole path, ignoring case: the second row still
  // matches, while another program in the same directory does not. An empty command line or a
  // service that does not exist counts as a wrapper and is not an error.
  struct Case {
    Result<std::string> line;
    RestartPath want;
  } cases[] = {
      {std::string("\"/opt/Quelta Printer/quelta-printer\" --daemon --service"), RestartPath::recovery},
      {std::string("\"/OPT/quelta printer/QUELTA-PRINTER\" --daemon --service"), RestartPath::recovery},
      {std::string("/opt/Quelta Printer/nssm.exe"), RestartPath::wrapper},
      {std::string("\"/opt/Quelta Printer/nssm.exe\""), RestartPath::wrapper},
      {std::string(""), RestartPath::wrapper},
      {fail(platform::errNoSuchService), RestartPath::wrapper},
  };
  for (const auto& c : cases) {
    fake.commandLine = c.line;
    EXPECT_EQ(restartPath(program), c.want) << (c.line ? *c.line : c.line.error().text());
  }
}

}  // namespace
}  // namespace quelta::service

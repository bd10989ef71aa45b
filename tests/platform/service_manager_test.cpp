// The service manager's calls, as the agent's service depends on them: on Windows the
// Service Control Manager answers for a service that is not there and for a process it
// did not start (under wine here); elsewhere there is no manager and every call says so.
// Creating, starting, stopping and removing a real service: tests/wine/test_wine_service.py.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/service_manager.h"

namespace quelta::platform {
namespace {

const bool windows = std::string_view(buildPlatform) == "windows";

TEST(ServiceManager, AServiceThatIsNotThereOrNoManagerAtAll) {
  const auto manager = systemServiceManager();
  const Error& expected = windows ? errNoSuchService : errNoServiceManager;
  const std::string name = "QueltaPrinterContractNoSuchService";
  auto state = manager.state(name);
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().is(expected)) << state.error().text();
  auto line = manager.commandLine(name);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(expected)) << line.error().text();
  for (auto call : {manager.start, manager.stop, manager.remove}) {
    auto got = call(name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(expected)) << got.error().text();
  }
}

TEST(ServiceManager, AProcessTheManagerDidNotStartCannotRunAsItsService) {
  const auto manager = systemServiceManager();
  bool ran = false;
  auto got = manager.dispatch("QueltaPrinterContract", [&] { ran = true; });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(windows ? errNotStartedAsService : errNoServiceManager)) << got.error().text();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quelta::platform

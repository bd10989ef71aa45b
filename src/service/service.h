// The agent as a service of the system's service manager (on Windows the Service Control
// Manager, through platform/service_manager.h): installing and removing it, running under
// it, and how the service restarts the agent.
//
// The service starts the program as `"<program>" --daemon --service`; only that argument
// makes the program connect to the manager, so a console or wrapper start never waits for
// a manager that is not there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service_manager.h"

namespace quelta::service {

inline constexpr const char* name = "QueltaPrinter";
inline constexpr const char* displayName = "Quelta Printer";
inline constexpr const char* description = "Prints receipts and labels for the Quelta point of sale (port 9020)";
// The argument that marks the service form the manager starts.
inline constexpr const char* serviceArgument = "--service";
// The exit code of a stop that asks the manager to start the agent again (a restart
// after an update or from the page): any code but 0 makes its recovery act.
inline constexpr int restartExitCode = 3;

// The service manager the functions below use: platform::systemServiceManager() once the
// entry point installs it (app/seams.h); tests replace it with a fake.
extern platform::ServiceManager manager;

// The command line the service runs: the program's path, quoted, then --daemon --service.
std::string serviceCommandLine(const std::filesystem::path& program);

// Creates the service for `program`, started automatically with the system as LocalSystem
// or as `account` (with its password), with the description and the recovery (start again
// after 1 s, 5 s and 30 s, also after a stop with a non-zero exit code), then starts it.
// Only creating it is needed: the description and the recovery, which some systems do not
// take, only add a line to `notes`, as does a start that fails.
Status install(const std::filesystem::path& program, const std::string& account, const std::string& password,
               std::vector<std::string>& notes);
// Stops the service (waiting up to `stopWait` for it to stop) and removes it. Nothing else.
Status uninstall(std::chrono::milliseconds stopWait = std::chrono::seconds(60));

// Runs `daemon` as the service under the manager. The start is reported pending (with a
// checkpoint), then running once `daemon` calls its `started`. A stop or shutdown control
// returns at once and calls `stop` (the orderly stop, once); the stop is reported pending,
// a checkpoint each second, until `daemon` calls its `stopped` with the exit code, which
// is reported with it (the daemon's end calls it before the process exits). Returns when
// the manager's dispatcher returns; errNotStartedAsService when the process was not
// started by the manager.
struct Hooks {
  std::function<void()> started;
  std::function<void(int code)> stopped;
};
struct Runtime {
  std::function<void(const Hooks&)> daemon;
  std::function<void()> stop;
};
Status runUnderManager(const Runtime& runtime);

// How a restart of the agent in the service form gets it started again, asked of the
// manager: the wrapper's restart when the service runs a wrapper program, or the
// manager's recovery after an exit with restartExitCode when it runs this program itself.
enum class RestartPath { wrapper, recovery };
RestartPath restartPath(const std::filesystem::path& program);

}  // namespace quelta::service

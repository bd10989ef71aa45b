// The system's service manager as the agent uses it: on Windows the Service Control
// Manager (windows/service_manager_windows.cpp), one entry per call it makes; elsewhere
// every entry fails with errNoServiceManager (the agent's service there is a systemd unit
// the set-up scripts write). A table of calls, so that what the agent asks of the manager
// is tested through a fake (service/service.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelta::platform {

// "no service manager on this system"
extern const Error errNoServiceManager;
// "the service does not exist"
extern const Error errNoSuchService;
// "not started by the service manager": the dispatcher found no service manager to talk to.
extern const Error errNotStartedAsService;

enum class ServiceState { stopped, startPending, stopPending, running, other };

// A service to create: started automatically with the system (not delayed), in a process
// of its own.
struct ServiceCreate {
  std::string name;
  std::string displayName;
  std::string commandLine;  // the program's path, quoted, and its arguments
  std::string account;      // empty: LocalSystem
  std::string password;     // of the account; empty for LocalSystem
};

// What the manager does when the service fails: start it again after each delay in turn
// (the last one for every later failure), the count of failures starting again after
// `resetAfter` without one; `onNonZeroExit`: a stop the service reported with a non-zero
// exit code counts as a failure too.
struct ServiceRecovery {
  std::vector<std::chrono::milliseconds> restartAfter;
  std::chrono::seconds resetAfter{0};
  bool onNonZeroExit = false;
};

enum class ServiceControl { stop, shutdown, interrogate };

// What a running service tells the manager of itself.
struct ServiceStatus {
  ServiceState state = ServiceState::startPending;
  int checkpoint = 0;                          // grows while start or stop is pending
  std::chrono::milliseconds waitHint{0};       // until the next report is due
  int exitCode = 0;                            // when stopped: 0, or the service's own code
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceManager {
  // Each call opens the manager (and the service) for what it needs and closes them again.
  std::function<Status(const ServiceCreate&)> create;
  std::function<Status(const std::string& name, const std::string& description)> describe;
  std::function<Status(const std::string& name, const ServiceRecovery&)> setRecovery;
  std::function<Status(const std::string& name)> start;
  std::function<Status(const std::string& name)> stop;  // asks it to stop; does not wait
  std::function<Result<ServiceState>(const std::string& name)> state;
  // The command line the manager starts the service with.
  std::function<Result<std::string>(const std::string& name)> commandLine;
  std::function<Status(const std::string& name)> remove;

  // Running as the service. dispatch connects the process to the manager and runs `main`
  // as the named service on a thread of the manager's; it returns once the service has
  // reported itself stopped (errNotStartedAsService when the process was not started by
  // the manager). Within `main`: handle registers what the manager's controls call (it
  // returns at once; each control arrives on the dispatcher's thread), and report tells
  // the manager how the service stands.
  std::function<Status(const std::string& name, std::function<void()> main)> dispatch;
  std::function<Status(const std::string& name, std::function<void(ServiceControl)> onControl)> handle;
  std::function<void(const ServiceStatus&)> report;
};

// This system's service manager.
ServiceManager systemServiceManager();

}  // namespace quelta::platform

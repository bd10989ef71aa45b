// No Service Control Manager here: every call says so.
#include "platform/service_manager.h"

namespace quelta::platform {

// Fills the whole table, so no entry is left an empty std::function, which would throw when
// called.
ServiceManager systemServiceManager() {
  ServiceManager m;
  // Takes whatever arguments it is given, so one lambda fits entries with different parameters.
  auto none = [](auto&&...) -> Status { return fail(errNoServiceManager); };
  m.create = none;
  m.describe = none;
  m.setRecovery = none;
  m.start = none;
  m.stop = none;
  m.state = [](const std::string&) -> Result<ServiceState> { return fail(errNoServiceManager); };
  m.commandLine = [](const std::string&) -> Result<std::string> { return fail(errNoServiceManager); };
  m.remove = none;
  m.dispatch = none;
  m.handle = none;
  m.report = [](const ServiceStatus&) {};
  return m;
}

}  // namespace quelta::platform

/*
 * Defines the fixed errors for a system without a service manager, an unknown service and a
 * process started in some other way.
 */
#include "platform/service_manager.h"

namespace quelta::platform {

const Error errNoServiceManager("no service manager on this system");
const Error errNoSuchService("the service does not exist");
const Error errNotStartedAsService("not started by the service manager");

}  // namespace quelta::platform

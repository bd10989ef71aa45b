// Every replaceable dependency of the agent, in one list. Each seam is a process-wide
// variable declared beside the code that reads it; here it gets its one name for tests
// and start-up. The real value of each is installed in exactly one place, named below.
// Tests replace a seam for one scope only, with seams::Override (base/seam.h):
//   seams::Override guard(seams::listPrinters, fake);
#pragma once

#include "analytics/analytics.h"
#include "app/app.h"
#include "base/seam.h"
#include "config/config.h"
#include "core/log.h"
#include "drawer/drawer.h"
#include "ops/ops.h"
#include "print/print.h"
#include "service/service.h"
#include "spooler/direct.h"
#include "spooler/spooler.h"
#include "update/update.h"

namespace quelta::seams {

// --- outward operations (ops/ops.h; the opener in spooler/spooler.h); empty until installReal()
inline auto& serverReachable = ops::serverReachable;
inline auto& runCommand = ops::runCommand;
inline auto& scQuery = ops::scQuery;
inline auto& exitProcess = ops::exitProcess;
inline auto& listPrinters = ops::listPrinters;
inline auto& openSpooler = spooler::openSpooler;  // spooler/spooler.h
// How printers and jobs are asked about and jobs withdrawn (spooler/spooler.h).
inline auto& spoolerTracking = spooler::tracking;

// The system's service manager (service/service.h): platform::systemServiceManager().
inline auto& serviceManager = service::manager;

// Installs the real outward operations; the entry point calls it first (app/forms.cpp).
void installReal();

// --- installed by the start-up of the service and desktop forms (app/forms.cpp) -----------
// The configuration store (config::initConfigStore); empty until then.
inline auto& printerStore = config::printerStore;
// The analytics client and its identity (analytics::initAnalytics through useClient);
// no client until then: analytics off.
inline auto& analyticsClient = analytics::activeClient;
// The logger's destination (logger::configure in setupLogging); none: standard error.
inline auto& logSink = logger::sink;
// Whether this process is the service form (update::setServiceDaemon).
inline auto& serviceForm = update::serviceForm;

// --- real value given where the seam is defined -------------------------------------------
// The pause before a download retry and the folder of temporary images (print/download.cpp).
inline auto& downloadHooks = print::downloadHooks;
// How the print and drawer endpoints report events: analytics::capture
// (print/handler.cpp, drawer/drawer.cpp).
inline auto& printCapture = print::captureEvent;
inline auto& drawerCapture = drawer::captureEvent;
// The clock and the pause of following a job after close: steady_clock and sleep_for
// (spooler/send.cpp).
inline auto& spoolerPacing = spooler::pacing;
// The tcp:// transport: the turns on network printers and what each has shown of itself
// (spooler/direct.cpp).
inline auto& directTransport = spooler::directTransport;
// How long the desktop form waits for an installed service to answer: 10 s
// (app/servicestate.cpp).
inline auto& serviceComebackWait = app::serviceComebackWait;
// What the restart and update machinery depends on: build settings, the platform, the
// configuration and analytics (update::defaultEnvironment, update/state.cpp).
inline update::Environment& updateEnvironment() { return update::environment(); }
// The file operations of the program swap: std::filesystem (update::defaultFileOps).
inline update::FileOps& updateFileOps() { return update::fileOps(); }

// --- process state that tests pin for one scope (not a dependency) -----------------------
// True from a successful program swap until the process ends (update/state.cpp).
inline auto& restartPending = update::restartPending;
// The status the process ends with in order (update/state.cpp).
inline auto& endStatus = update::endStatus;

}  // namespace quelta::seams

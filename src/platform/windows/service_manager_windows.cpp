// The Service Control Manager: one function per call the agent makes, each opening the
// manager and the service with only the rights it needs.
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/service_manager.h"
#include "platform/windows/wide.h"

namespace quelta::platform {
namespace {

using win::narrow;
using win::widen;

// A service that does not exist is wrapped as errNoSuchService, so that callers can tell this case
// from the rest without reading the text. Other codes give the system's message and the number.
Error callError(const std::string& what, DWORD code) {
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) return Error::wrap(what, errNoSuchService);
  return Error(cat(what, ": ", win::systemMessage(code), " (error ", code, ")"));
}
// Takes the code from the thread's last error, so it suits calls that report failure that way.
Error lastCallError(const std::string& what) { return callError(what, GetLastError()); }

// Owns one handle, which may be null after a failed open; the bool test tells. It cannot be
// copied, because two owners would close the same handle twice.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

// The manager, opened once for each set of rights and kept while the table lives: under
// wine, every other OpenServiceW through a freshly opened manager fails as if the service
// did not exist.
class Managers {
 public:
  Managers() = default;
  Managers(const Managers&) = delete;
  Managers& operator=(const Managers&) = delete;
  // The handles lent out by get end here, so whoever uses one must keep the table alive meanwhile.
  ~Managers() {
    for (auto& [rights, handle] : open_) CloseServiceHandle(handle);
  }
  // Lends a handle that the table keeps: callers must not close it. The rights have to match
  // exactly, so asking for connect alone and for connect with create leads to two entries. A
  // failed open is not stored, and the next call tries again.
  Result<SC_HANDLE> get(DWORD rights) {
    // Held over the search and the open together, so two threads asking for the same rights cannot
    // both open a manager.
    std::lock_guard lock(mu_);
    for (auto& [r, handle] : open_) {
      if (r == rights) return handle;
    }
    SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, rights);
    if (!handle) return fail(lastCallError("open the service manager"));
    open_.emplace_back(rights, handle);
    return handle;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<DWORD, SC_HANDLE>> open_;
};

// The named service, opened with `rights`.
Result<std::unique_ptr<ScHandle>> openService(Managers& managers, const std::string& name, DWORD rights) {
  // The manager is asked for the right to connect and no more; `rights` applies to the service
  // itself.
  auto manager = managers.get(SC_MANAGER_CONNECT);
  if (!manager) return fail(manager.error());
  // On the heap because ScHandle can be neither copied nor moved out into the result.
  auto service = std::make_unique<ScHandle>(OpenServiceW(*manager, widen(name).c_str(), rights));
  if (!*service) return fail(lastCallError(cat("open service ", name)));
  return service;
}

// Paused services and those pausing or continuing are all given as `other`.
ServiceState stateOf(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return ServiceState::stopped;
    case SERVICE_START_PENDING: return ServiceState::startPending;
    case SERVICE_STOP_PENDING: return ServiceState::stopPending;
    case SERVICE_RUNNING: return ServiceState::running;
    default: return ServiceState::other;
  }
}

// The reverse of stateOf for the four named states. `other` has no single code and is reported as
// running.
DWORD stateCode(ServiceState s) {
  switch (s) {
    case ServiceState::stopped: return SERVICE_STOPPED;
    case ServiceState::startPending: return SERVICE_START_PENDING;
    case ServiceState::stopPending: return SERVICE_STOP_PENDING;
    case ServiceState::running: return SERVICE_RUNNING;
    case ServiceState::other: break;
  }
  return SERVICE_RUNNING;
}

// The running service, one per process: the dispatcher's ServiceMain and control handler
// take no context of the agent's, so what they call lives here.
struct Running {
  // Guards the fields below. It is not recursive, so the callbacks are copied out and called after
  // it is released.
  std::mutex mu;
  std::wstring name;
  std::function<void()> main;
  std::function<void(ServiceControl)> onControl;
  // Null until m.handle has registered the control handler; m.report does nothing before that.
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
};
// Built on first use, which the language makes safe against several threads arriving at once.
Running& running() {
  static Running r;
  return r;
}

// Called by the dispatcher for each control sent to the service. The callback is copied under the
// lock and called outside it, since it may well call m.report, which takes the same mutex and
// would deadlock.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  std::function<void(ServiceControl)> call;
  {
    std::lock_guard lock(running().mu);
    call = running().onControl;
  }
  switch (control) {
    case SERVICE_CONTROL_STOP:
      if (call) call(ServiceControl::stop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      if (call) call(ServiceControl::shutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      if (call) call(ServiceControl::interrogate);
      return NO_ERROR;
    // Tells the manager that this control is not handled. The three controls above answer NO_ERROR
    // even when no callback has been set.
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The entry the dispatcher calls on a thread of its own. The start arguments are ignored, and the
// function stored by m.dispatch runs without the lock because it lasts as long as the service
// does.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::function<void()> main;
  {
    std::lock_guard lock(running().mu);
    main = running().main;
  }
  if (main) main();
}

}  // namespace

ServiceManager systemServiceManager() {
  ServiceManager m;
  // Shared by the functions that work on named services, so the manager handles close when the
  // last copy of those functions is gone. The functions for the service's own process use
  // running() instead.
  auto managers = std::make_shared<Managers>();
  m.create = [managers](const ServiceCreate& c) -> Status {
    auto manager = managers->get(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) return fail(manager.error());
    // Named variables, because the pointers passed to CreateServiceW must stay good for the whole
    // call.
    const std::wstring name = widen(c.name), display = widen(c.displayName), line = widen(c.commandLine);
    const std::wstring account = widen(c.account), password = widen(c.password);
    // A null account makes Windows use LocalSystem, so an empty account name is passed as null and
    // its password is left out. The handle closes on return; the service stays registered.
    ScHandle service(CreateServiceW(*manager, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    line.c_str(), nullptr, nullptr, nullptr,
                                    c.account.empty() ? nullptr : account.c_str(),
                                    c.account.empty() ? nullptr : password.c_str()));
    if (!service) return fail(lastCallError(cat("create service ", c.name)));
    return {};
  };
  m.describe = [managers](const std::string& name, const std::string& description) -> Status {
    auto o = openService(*managers, name, SERVICE_CHANGE_CONFIG);
    if (!o) return fail(o.error());
    // The structure wants a pointer to writable text, so the string is not const.
    std::wstring text = widen(description);
    SERVICE_DESCRIPTIONW d{text.data()};
    if (!ChangeServiceConfig2W((*o)->h, SERVICE_CONFIG_DESCRIPTION, &d)) {
      return fail(lastCallError("set the description"));
    }
    return {};
  };
  m.setRecovery = [managers](const std::string& name, const ServiceRecovery& r) -> Status {
    // Restart actions need the right to start the service.
    auto o = openService(*managers, name, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (!o) return fail(o.error());
    std::vector<SC_ACTION> actions;
    // The count goes in unchanged and Windows reads it as milliseconds. The first entry answers
    // the first failure, the second the next, and the last one is repeated for later failures.
    for (auto delay : r.restartAfter) actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    // Unlike the delays, this period is read in seconds: after that long without a failure the
    // count starts again from zero.
    fa.dwResetPeriod = static_cast<DWORD>(r.resetAfter.count());
    fa.cActions = static_cast<DWORD>(actions.size());
    fa.lpsaActions = actions.data();
    if (!ChangeServiceConfig2W((*o)->h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return fail(lastCallError("set the recovery actions"));
    }
    // By default the actions run when the process ends without having reported that it stopped.
    // This flag extends them to a service that reports stopped with a non-zero exit code. It is a
    // separate call, so if it fails the actions set above remain.
    SERVICE_FAILURE_ACTIONS_FLAG flag{r.onNonZeroExit ? TRUE : FALSE};
    if (!ChangeServiceConfig2W((*o)->h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return fail(lastCallError("set the recovery on a non-zero exit"));
    }
    return {};
  };
  m.start = [managers](const std::string& name) -> Status {
    auto o = openService(*managers, name, SERVICE_START);
    if (!o) return fail(o.error());
    // While the manager starts the system's automatic services it holds its database
    // locked (just after the system starts): try again for a while.
    for (int tries = 60;; --tries) {
      // Success means that the manager accepted the start; the service may still be starting,
      // which m.state shows.
      if (StartServiceW((*o)->h, 0, nullptr)) return {};
      const DWORD code = GetLastError();
      // Already running is the result the caller wanted, so it counts as success.
      if (code == ERROR_SERVICE_ALREADY_RUNNING) return {};
      if (code != ERROR_SERVICE_DATABASE_LOCKED || tries == 0) return fail(callError(cat("start service ", name), code));
      // `tries` goes from 60 down to 0, which allows 61 attempts with 60 waits of half a second
      // between them: about 30 seconds before the locked database is reported.
      Sleep(500);
    }
  };
  m.stop = [managers](const std::string& name) -> Status {
    auto o = openService(*managers, name, SERVICE_STOP);
    if (!o) return fail(o.error());
    SERVICE_STATUS status{};
    // A service that is not active is already stopped, which counts as success. Otherwise success
    // means that the request was delivered, not that the service has ended.
    if (!ControlService((*o)->h, SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return fail(lastCallError(cat("stop service ", name)));
    }
    return {};
  };
  m.state = [managers](const std::string& name) -> Result<ServiceState> {
    auto o = openService(*managers, name, SERVICE_QUERY_STATUS);
    if (!o) return fail(o.error());
    SERVICE_STATUS status{};
    if (!QueryServiceStatus((*o)->h, &status)) return fail(lastCallError(cat("query service ", name)));
    return stateOf(status.dwCurrentState);
  };
  m.commandLine = [managers](const std::string& name) -> Result<std::string> {
    auto o = openService(*managers, name, SERVICE_QUERY_CONFIG);
    if (!o) return fail(o.error());
    DWORD needed = 0;
    // Called without a buffer to learn the size: it is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER and to fill in `needed`.
    QueryServiceConfigW((*o)->h, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
      return fail(lastCallError(cat("query the configuration of service ", name)));
    }
    // 64-bit elements give the structure, which holds pointers, the alignment it needs. The
    // division rounds down, so one is added: 100 bytes give 13 elements, 104 bytes.
    std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW((*o)->h, config, needed, &needed)) {
      return fail(lastCallError(cat("query the configuration of service ", name)));
    }
    // The path points into `buffer`, so it is converted to a string of its own before the buffer
    // goes.
    return config->lpBinaryPathName ? narrow(config->lpBinaryPathName) : std::string();
  };
  m.remove = [managers](const std::string& name) -> Status {
    auto o = openService(*managers, name, DELETE);
    if (!o) return fail(o.error());
    // This marks the service for deletion. The manager drops it once it has stopped and the open
    // handles to it are closed.
    if (!DeleteService((*o)->h)) return fail(lastCallError(cat("remove service ", name)));
    return {};
  };
  // Blocks while the service runs: the calling thread becomes the dispatcher, and `main` is called
  // on another one through serviceMain.
  m.dispatch = [](const std::string& name, std::function<void()> main) -> Status {
    {
      std::lock_guard lock(running().mu);
      running().name = widen(name);
      running().main = std::move(main);
    }
    // The table points into running().name, so that string must not change while the dispatcher
    // runs. The null entry marks the end.
    SERVICE_TABLE_ENTRYW table[] = {{running().name.data(), serviceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      const DWORD code = GetLastError();
      // The usual result when the program is started from a console. It has an error of its own so
      // that the caller can tell it from a real failure.
      if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return fail(errNotStartedAsService);
      return fail(callError("connect to the service manager", code));
    }
    return {};
  };
  // The callback is stored before the handler is registered, since a control may arrive as soon as
  // registration succeeds.
  m.handle = [](const std::string& name, std::function<void(ServiceControl)> onControl) -> Status {
    {
      std::lock_guard lock(running().mu);
      running().onControl = std::move(onControl);
    }
    // Not under the lock: the dispatcher's thread may be calling the handler meanwhile.
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(widen(name).c_str(), controlHandler, nullptr);
    if (!handle) return fail(lastCallError("register the service's control handler"));
    std::lock_guard lock(running().mu);
    running().statusHandle = handle;
    return {};
  };
  m.report = [](const ServiceStatus& s) {
    SERVICE_STATUS_HANDLE handle;
    {
      std::lock_guard lock(running().mu);
      handle = running().statusHandle;
    }
    // There is nobody to report to without a registered handler, so the call is quietly dropped.
    if (!handle) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = stateCode(s.state);
    // Stop and shutdown are accepted in the running state alone; while starting or stopping the
    // service offers no controls.
    status.dwControlsAccepted = s.state == ServiceState::running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // The agent's own code travels in the second field, which Windows reads only when the first is
    // ERROR_SERVICE_SPECIFIC_ERROR. Exit code 3 gives that error and 3; exit code 0 gives
    // NO_ERROR.
    status.dwWin32ExitCode = s.exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(s.exitCode);
    status.dwCheckPoint = static_cast<DWORD>(s.checkpoint);
    status.dwWaitHint = static_cast<DWORD>(s.waitHint.count());
    SetServiceStatus(handle, &status);
  };
  return m;
}

}  // namespace quelta::platform

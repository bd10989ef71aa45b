/*
 * Installs, removes and runs the agent as a service, sending every request through the global
 * `manager`. Running hands the manager's dispatcher a body that registers the control handler and
 * then runs the daemon. The handler and the daemon's hooks meet in one Reporter, whose
 * mutex-guarded flags keep a late "running" or a second stop from upsetting the reported state.
 * `restartPath` reads the installed command line back to tell whether the service starts this
 * program itself.
 */
#include "service/service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"

namespace quelta::service {

using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using namespace std::chrono_literals;

platform::ServiceManager manager;

// The quotes keep a path with spaces in one piece; restartPath relies on them when it takes the
// line apart.
std::string serviceCommandLine(const std::filesystem::path& program) {
  return cat("\"", platform::pathToUtf8(program), "\" --daemon ", serviceArgument);
}

Status install(const std::filesystem::path& program, const std::string& account, const std::string& password,
               std::vector<std::string>& notes) {
  const platform::ServiceCreate create{name, displayName, serviceCommandLine(program), account, password};
  if (auto ok = manager.create(create); !ok) return ok;
  if (auto ok = manager.describe(name, description); !ok) {
    notes.push_back(cat("the description was not set: ", ok.error().text()));
  }
  const platform::ServiceRecovery recovery{{1s, 5s, 30s}, std::chrono::hours(24), true};
  if (auto ok = manager.setRecovery(name, recovery); !ok) {
    notes.push_back(cat("the recovery actions were not set: ", ok.error().text()));
  }
  // A failed start is returned as an error, but the service stays created.
  if (auto ok = manager.start(name); !ok) return failWrap("the service was installed but did not start", ok.error());
  return {};
}

Status uninstall(std::chrono::milliseconds stopWait) {
  auto state = manager.state(name);
  if (!state) return fail(state.error());
  if (*state != ServiceState::stopped) {
    if (auto ok = manager.stop(name); !ok) return ok;
    const auto deadline = std::chrono::steady_clock::now() + stopWait;
    for (;;) {
      // The state is asked before the deadline is checked, so a stop during the last pause still
      // counts, and a `stopWait` of 0 still asks once.
      state = manager.state(name);
      if (!state) return fail(state.error());
      if (*state == ServiceState::stopped) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(cat("the service did not stop within ", formatDuration(stopWait)));
      }
      std::this_thread::sleep_for(250ms);  // the manager tells no one when a service has stopped
    }
  }
  return manager.remove(name);
}

namespace {

// What the service has told the manager, and the stop's checkpoints while it is pending.
class Reporter {
 public:
  void startPending() { manager.report({ServiceState::startPending, 1, 10s, 0}); }
  void running() {
    std::lock_guard lock(mu_);
    // A stop can arrive while the daemon is still starting; reporting running then would take back
    // the pending stop.
    if (stopping_) return;
    manager.report({ServiceState::running, 0, 0ms, 0});
  }
  // The first stop control: pending, a checkpoint each second until stopped.
  bool beginStop() {
    std::lock_guard lock(mu_);
    // True only for the first stop, which is what makes the caller run `runtime.stop` once.
    if (stopping_ || stopped_) return false;
    stopping_ = true;
    manager.report({ServiceState::stopPending, ++checkpoint_, 3s, 0});
    ticker_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock held(mu_);
      // Yields true once stopped, ending the loop without another report, and false on a timeout
      // or a stop request. The checkpoint thus goes out as 1 at once, 2 after a second, and so on.
      while (!cv_.wait_for(held, stop, 1s, [&] { return stopped_; })) {
        if (stop.stop_requested()) return;
        manager.report({ServiceState::stopPending, ++checkpoint_, 3s, 0});
      }
    });
    return true;
  }
  void stopped(int code) {
    std::jthread ticker;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      // Moved out so that the join happens without the lock: the ticker needs `mu_` to wake, and
      // joining under it would deadlock. Joining before the final report keeps a pending one from
      // following it.
      ticker = std::move(ticker_);
    }
    cv_.notify_all();
    if (ticker.joinable()) ticker.join();
    manager.report({ServiceState::stopped, 0, 0ms, code});
  }
  ~Reporter() {
    std::jthread ticker;
    {
      std::lock_guard lock(mu_);
      ticker = std::move(ticker_);
    }
    // The jthread asks its loop to end and joins it.
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  int checkpoint_ = 0;
  std::jthread ticker_;
};

}  // namespace

Status runUnderManager(const Runtime& runtime) {
  return manager.dispatch(name, [&runtime] {
    Reporter reporter;
    auto handled = manager.handle(name, [&reporter, &runtime](ServiceControl control) {
      // Every control other than interrogate is treated as a stop.
      if (control == ServiceControl::interrogate) return;
      if (reporter.beginStop() && runtime.stop) runtime.stop();
    });
    if (handled) {
      reporter.startPending();
      runtime.daemon({[&reporter] { reporter.running(); }, [&reporter](int code) { reporter.stopped(code); }});
    }
    // Does nothing when the daemon has already reported its exit code; otherwise it reports 0, or
    // 1 when the handler could not be registered and the daemon never ran.
    reporter.stopped(handled ? 0 : 1);
  });
}

RestartPath restartPath(const std::filesystem::path& program) {
  auto line = manager.commandLine(name);
  if (!line) return RestartPath::wrapper;
  std::string_view text = *line;
  std::string_view first;
  if (text.starts_with('"')) {
    const size_t end = text.find('"', 1);
    // Without a closing quote, the rest of the line is taken as the path.
    first = text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else {
    first = text.substr(0, text.find(' '));
  }
  return equalsFoldAscii(first, platform::pathToUtf8(program)) ? RestartPath::recovery : RestartPath::wrapper;
}

}  // namespace quelta::service

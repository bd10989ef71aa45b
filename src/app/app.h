// The process lifecycle: the entry point and its two forms, the self-hosting decision,
// logging set-up and the log endpoint, and the API server with its route table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/guard.h"
#include "http/http.h"
#include "service/service.h"
#include "print/print.h"

namespace quelta::app {

// --- forms -------------------------------------------------------------------------------

// Withdraws every document of this agent still pending in any queue: left from before a
// restart, an update or a crash, each was a request whose caller got no answer or a
// failure, so it must never print late. Nothing when print_confirm_seconds is 0 (the shop
// does not have jobs followed). Logs each one, with its age at `now`:
// "STARTUP: withdrew pending job <id> on <printer> from <RFC 3339 time> (<age> old)",
// ending "; the printer was receiving it, so it may still print" when that came too late.
void withdrawPendingJobs(std::chrono::system_clock::time_point now);
// What the command line asks for. The program takes no arguments but these:
//   (none)                   the desktop form
//   --daemon                 the service form
//   --daemon --service       the service form as the service manager's own service (the
//                            command line the service is installed with; --service alone
//                            means the same)
//   --install-service [--account NAME]
//                            installs and starts the service (Windows, as administrator);
//                            with an account, its password comes on standard input
//   --uninstall-service      stops and removes the service
//   --help, -h, /?           the usage, on standard output; exit 0
//   --version                the version, on standard output; exit 0
// Any other argument, or --account without --install-service or without a name, is a
// usage error: the usage on standard error, exit 2. A usage error goes before --help,
// --help before --version, and those before the rest.
struct CommandLine {
  enum class Ask { app, daemon, service, installService, uninstallService, help, version, usageError };
  Ask ask = Ask::app;
  std::string account;  // --account NAME
  std::string wrong;    // for a usage error: the first argument not understood
};
// `args` as main has them, the program's name first.
CommandLine parseCommandLine(const std::vector<std::string>& args);
// What --help prints.
std::string usageText();
int runMain(int argc, char** argv);
// The service form. Under the service manager `hooks.started` is called once it is about
// to serve requests, and `hooks.stopped` with the status it ends with in order, just
// before the process ends.
void runDaemon(const service::Hooks& hooks = {});
void runApp();

// --- self-hosting decision ---------------------------------------------------------------

enum serviceState { svcUnknown = 0, svcNotInstalled = 1, svcRunning = 2, svcStopped = 3 };

inline constexpr const char* serviceName = "QueltaPrinter";
// How long the desktop form waits for an installed service to answer.
extern std::chrono::milliseconds serviceComebackWait;

serviceState classifyServiceState(std::string_view output, int exitCode, bool execFailed);
serviceState queryServiceState();
// Polls serverReachable every 100 ms until it answers true or the time-out has passed.
void waitForServer(std::chrono::milliseconds timeout);
// True when this process must host the API itself.
bool shouldSelfHost(std::string_view goos);

// --- logging -----------------------------------------------------------------------------

std::filesystem::path logFilePath();
void setupLogging();
void logStartup();
// The last `count` lines of the text, without their '\n'; empty lines at the text's end
// do not count.
std::vector<std::string> tailLines(std::string_view text, int count);
// tailLines of the file (none when it is missing), reading only its end: the last
// `window` bytes, twice as many while they hold fewer whole lines than asked, up to the
// whole file. A poll costs the same whether the log is short or long.
Result<std::vector<std::string>> tailLogFile(const std::filesystem::path& path, int count,
                                             uint64_t window = 256 * 1024);
void handleGetLogs(const http::Request& req, http::Response& res);

// --- API server --------------------------------------------------------------------------

inline constexpr unsigned short apiPort = 9020;
http::Router buildRouter();
// The origins that called the API lately (GET /config/origins).
http::OriginLog& recentOrigins();
// What POST /print keeps between requests: idempotency keys and the job history.
print::RequestMemory& printMemory();
// The names of this computer a Host header may use besides "localhost" and IP literals:
// the host name, its first label, that label with ".local" and with the DNS domain.
std::vector<std::string> thisComputerNames(const std::string& host, const std::string& dnsDomain);
// The trusted origins and remote administration as the configuration store holds them
// now (the defaults before the store is installed).
http::AccessPolicy currentAccessPolicy();
// How long a stop lets the requests in flight finish: print_confirm_seconds as the
// configuration says now, plus 5 s.
std::chrono::milliseconds drainLimit();
// The log line of a server that stopped:
//   "INFO: Server stopped: 2 requests in flight finished" (1 request, 0 requests),
//   "WARN: Server stopped: 1 of 3 requests in flight finished, 2 did not within 25s".
std::string drainedText(const http::Drain& drain);
// Serves the API on port 9020 until the process ends or `stop` is requested: then it
// stops taking requests, lets those in flight finish (at most drainLimit()), logs how
// many did and returns once its connections have ended. Ends the process with status 1
// when it cannot listen.
void runApiServer(std::stop_token stop = {});

// --- the window --------------------------------------------------------

inline constexpr const char* configPageURL = "http://localhost:9020/";
// Shows the configuration page; true when a window was shown (and has been closed),
// false when it fell back to the default browser.
bool runConfigWindow();
void openInBrowser(const std::string& url);

}  // namespace quelta::app

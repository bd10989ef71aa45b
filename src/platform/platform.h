// The narrow interface between the portable core and the operating system.
// Each function is implemented once for POSIX (platform/posix) and once for
// Windows (platform/windows); nothing here includes an OS header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace quelta::platform {

// The name of the operating system this program is built for: "linux" or "windows".
extern const char* const buildPlatform;

// Whether a rename may replace the file of a running program (POSIX: yes, the running
// image keeps its file; Windows: no, that file can only be renamed while it runs).
extern const bool runningProgramReplaceable;

// Full path of the running program file, when the system can tell it.
std::optional<std::filesystem::path> executablePath();

// The computer's host name; an error yields an empty text.
std::string hostName();
// The computer's DNS domain ("shop.lan"); empty when it has none or it cannot be told.
// POSIX: the "domain" (else the first "search") entry of /etc/resolv.conf; Windows: the
// primary DNS suffix.
std::string dnsDomain();

CivilTime localTime(std::chrono::system_clock::time_point t);

// Converts between UTF-8 text and file system paths (wide on Windows).
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& p);

struct ProcessResult {
  int exitCode = 0;     // -1 when it could not be read
  std::string output;   // standard output and standard error together
};
// Runs a program (looked up on the search path when the name has no folder), waits for
// it and collects its combined output. An error only when it could not be started.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args);
// Starts a program without waiting for it.
Status startProcess(const std::string& program, const std::vector<std::string>& args);

// Blocks until an interrupt or termination request reaches the process
// (SIGINT/SIGTERM; on Windows the console control events). Returns the signal number
// it stands for: 2 for an interrupt, 15 for a termination. Prepares the signals itself
// when prepareShutdownSignals() has not run yet.
int waitForShutdownSignal();
// Hands waitForShutdownSignal() a termination (15) from inside the process, as the
// termination signal would: the way the process ends itself in order.
void requestShutdown();

// Ends the process at once with the status, running no destructors.
[[noreturn]] void exitNow(int status);

// Writes the bytes to a new file and makes them durable before returning. Whatever
// stood at the path is deleted first (a symbolic link itself, never its target) and the
// file is created only if nothing is there, never through a link: should something
// appear at the path in between, the write fails and nothing else is touched.
// Permissions 0644 less the umask where the platform has them.
Status writeFileDurable(const std::filesystem::path& path, std::span<const std::byte> bytes);

// Flushes a written and closed file's content to the disk (fsync; FlushFileBuffers), so
// that a rename that follows never gives a name to a file whose bytes a power cut could
// still lose. Error: the file cannot be opened or flushed.
Status syncToDisk(const std::filesystem::path& path);

// Opens a file for appending. A file it creates gets permissions 0644 whatever the
// umask, where the platform has them; an existing file keeps its own.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // One write of the whole line; false when it failed.
  virtual bool write(std::string_view data) = 0;
};
Result<std::unique_ptr<AppendFile>> openAppend(const std::filesystem::path& path);

// Gives the file `from` the name `to` in one step, replacing a file standing at `to`: at
// every moment `to` names either the old file or the new one. Both names must be on one
// volume. A file held open by this process with openAppend may be renamed (writes go on
// into it under its new name); on Windows another program holding either file open
// without sharing its deletion makes the rename fail.
Status renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Lets a console on standard output or standard error show UTF-8 text (on Windows its
// output code page becomes UTF-8). Answers whether it changed anything; files, pipes
// and POSIX terminals take the bytes as written.
bool prepareConsoleOutput();

// Raises the process's soft limit of open files to `wanted` (at most its hard limit) where
// the system has such a limit and it is lower; Windows has none to raise.
void allowOpenFiles(size_t wanted);

// Writes to standard output in one call (whole lines stay whole).
void writeStdout(std::string_view data);
void writeStderr(std::string_view data);

}  // namespace quelta::platform

namespace quelta::platform {
// Takes over the shutdown signals so that they reach waitForShutdownSignal() instead of
// ending the process. Call early in a form that waits for them.
void prepareShutdownSignals();
}  // namespace quelta::platform

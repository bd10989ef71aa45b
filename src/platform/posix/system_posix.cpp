// POSIX adapters: program path, host name, local time, processes, signals and files.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/platform.h"

// Wraps Linux system calls as the platform layer's functions, mostly turning errno into a failed
// Status or Result. Child processes get this process's environment and are reaped by runProcess
// itself or, for startProcess, by a detached thread. Shutdown runs through one shared pipe, set up
// once on first need: the signal handler and requestShutdown write a byte, and
// waitForShutdownSignal reads it.
extern char** environ;

namespace quelta::platform {

const char* const buildPlatform = "linux";
// Linux keeps a running program's old file alive until it exits, so another file can be renamed
// over its path.
const bool runningProgramReplaceable = true;

std::optional<std::filesystem::path> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminator. It was given PATH_MAX as its limit, so index n still lies inside
  // the buffer.
  buf[n] = '\0';
  return std::filesystem::path(buf);
}

std::string hostName() {
  char buf[256] = {};
  // A truncated name may come back unterminated; the last byte, zeroed above and held back here,
  // ends it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The last "domain" line wins over any "search" line; of the search lines, the first counts, and
// only its first name. So "search a.example. b.example" alone gives "a.example".
std::string dnsDomain() {
  std::FILE* f = std::fopen("/etc/resolv.conf", "re");
  if (!f) return "";
  std::string domain, search;
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    char key[16] = {}, value[256] = {};
    // The widths leave room for the terminator in both buffers.
    if (std::sscanf(line, "%15s %255s", key, value) != 2) continue;
    if (std::strcmp(key, "domain") == 0) domain = value;
    else if (std::strcmp(key, "search") == 0 && search.empty()) search = value;
  }
  std::fclose(f);
  std::string out = domain.empty() ? search : domain;
  while (out.ends_with(".")) out.pop_back();
  return out;
}

CivilTime localTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long micro = static_cast<long>(us % 1000000);
  // Division rounds towards zero, so times before 1970 can leave a negative remainder. For -1
  // microsecond, secs is 0 and micro -1; borrowing a second makes them -1 and 999999.
  if (micro < 0) {
    micro += 1000000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(micro)};
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string pathToUtf8(const std::filesystem::path& p) { return p.string(); }

namespace {

// The pointers returned lead into storage, which must outlive them unchanged. It is filled
// completely first, because growing it later could move the strings.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args,
                          std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

Error errnoError(const std::string& what, int err) {
  return Error(what + ": " + std::strerror(err));
}

}  // namespace

// Runs the program and waits, collecting standard output and standard error together in the order
// they reach the pipe. A program that cannot be started is a failure; one that runs and exits
// non-zero is a result with that exit code.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec, while the pipe's original descriptors close
  // themselves in the child.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> storage;
  auto argv = argvOf(program, args, storage);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(errnoError("exec: " + quote(program), rc));
  }
  ProcessResult result;
  char buf[4096];
  // Drain the pipe before waiting: a child with more output than the pipe holds would block on
  // writing and never exit. End of file comes only when every copy of the write end is closed,
  // hence the parent's close above.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.exitCode = -1;
      return result;
    }
  }
  // A child killed by a signal has no exit code and reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Success means only that the program started; its exit code is not reported. It shares this
// process's standard output and standard error.
Status startProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  auto argv = argvOf(program, args, storage);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(errnoError("exec: " + quote(program), rc));
  // Reap it in the background so it does not linger as a zombie.
  std::thread([pid] {
    int st;
    ::waitpid(pid, &st, 0);
  }).detach();
  return {};
}

namespace {
// The shutdown signals reach the waiting thread through a pipe: the handler only writes
// the signal's number into it. (Blocking the signals and taking them with sigwait would
// need every thread to block them, and libraries may start threads before main.)
int shutdownPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int sig) {
  // The handler may interrupt code about to read errno, so its value is put back afterwards.
  int saved = errno;
  unsigned char b = sig == SIGINT ? 2 : 15;
  [[maybe_unused]] ssize_t n = ::write(shutdownPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

// Blocks until a shutdown is asked for and returns 2 for SIGINT, or 15 for SIGTERM and
// requestShutdown.
int waitForShutdownSignal() {
  prepareShutdownSignals();
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(shutdownPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    // The pipe cannot fail while the process holds it; wait on rather than spin.
    ::pause();
  }
}

// A request made before anyone waits stays in the pipe until waitForShutdownSignal reads it.
void requestShutdown() {
  prepareShutdownSignals();
  unsigned char b = 15;
  [[maybe_unused]] ssize_t n = ::write(shutdownPipe[1], &b, 1);
}

// Skips atexit handlers, static destructors and the flushing of stdio buffers.
void exitNow(int status) { ::_exit(status); }

Status syncToDisk(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open " + path.string(), errno));
  if (::fsync(fd) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(errnoError("sync " + path.string(), err));
  }
  ::close(fd);
  return {};
}

Status writeFileDurable(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  // A file or link left at the path goes first; O_EXCL then refuses anything that
  // appears there meanwhile, and O_NOFOLLOW keeps the open off a link in any case.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errnoError("remove " + path.string(), errno));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errnoError("open " + path.string(), errno));
  size_t off = 0;
  // write may accept fewer bytes than asked: if it takes 6 of 10, off becomes 6 and the next call
  // offers the remaining 4.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errnoError("write " + path.string(), err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errnoError("sync " + path.string(), err));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(errnoError("close " + path.string(), errno));
  return {};
}

namespace {
class PosixAppendFile : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { ::close(fd_); }
  bool write(std::string_view data) override {
    // With O_APPEND the kernel moves to the file's end as part of the write, so other appenders'
    // data is not overwritten. A short write counts as failure and is not continued.
    return ::write(fd_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_;
};

// Gives up silently on an error, as its callers return nothing.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

Result<std::unique_ptr<AppendFile>> openAppend(const std::filesystem::path& path) {
  // Created here: 0644 set on the descriptor, so the umask does not narrow it. Already
  // there: opened as it is. (A file removed between the two tries is created again.)
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (::fchmod(fd, 0644) != 0) {
        int err = errno;
        ::close(fd);
        return fail(errnoError("chmod " + path.string(), err));
      }
      return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(fd));
    }
    if (errno != EEXIST) return fail(errnoError("open " + path.string(), errno));
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) return std::unique_ptr<AppendFile>(std::make_unique<PosixAppendFile>(fd));
    // ENOENT here means the file vanished after the first open found it. Attempts 0 and 1 go round
    // again; attempt 2 reports the error.
    if (errno != ENOENT || attempt == 2) return fail(errnoError("open " + path.string(), errno));
  }
}

// An existing target is replaced in one step, so readers see the old file or the new one. Both
// paths must be on the same file system.
Status renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(errnoError("rename " + from.string() + " " + to.string(), errno));
  }
  return {};
}

bool prepareConsoleOutput() { return false; }

// Raises the soft limit as far as the hard limit allows and never lowers it: wanting 4096 with
// limits of 1024 and 2048 gives 2048. Failures are ignored.
void allowOpenFiles(size_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlim_t target = static_cast<rlim_t>(wanted);
  if (files.rlim_max != RLIM_INFINITY && target > files.rlim_max) target = files.rlim_max;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < target) {
    files.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

void writeStdout(std::string_view data) { writeAll(1, data); }
void writeStderr(std::string_view data) { writeAll(2, data); }

}  // namespace quelta::platform

namespace quelta::platform {
void prepareShutdownSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe must exist before the handlers that write to it. Its write end is made non-blocking
    // so that a full pipe cannot hang a handler; the read end still blocks.
    if (::pipe2(shutdownPipe, O_CLOEXEC) != 0) return;
    ::fcntl(shutdownPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}
}  // namespace quelta::platform

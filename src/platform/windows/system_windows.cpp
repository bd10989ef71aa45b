// Windows adapters: program path, host name, local time, processes, console control
// events and files.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace quelta::platform {

const char* const buildPlatform = "windows";
const bool runningProgramReplaceable = false;

namespace win {

// Converts in two passes, first for the length and then for the text. The length is passed
// explicitly, so the view needs no terminator and none is counted. Empty input returns early
// because the system call treats a length of 0 as an error. With flags 0, invalid UTF-8 turns into
// replacement characters instead of failing.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The reverse of widen, in the same two passes. An unpaired surrogate, which a Windows file name
// may contain, becomes a replacement character and does not survive the way back.
std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// Gives text for any code: one the system does not know yields "error " and the number. The system
// allocates the buffer, hence LocalFree. Inserts are ignored because there are no arguments to
// fill places such as %1 in a message.
std::string systemMessage(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = narrow(std::wstring_view(buf, n));
    LocalFree(buf);
  }
  // System messages end in a line break, which would split the one-line errors they are put into.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace win

using win::narrow;
using win::widen;

std::optional<std::filesystem::path> executablePath() {
  // Starts at 260 characters and doubles while the path does not fit. After a failed try at
  // 33,280, the first size above 32,768, it gives up.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // On success the count leaves out the terminator and is below the size. A count equal to the
    // size means the path was cut off.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() > 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  // `n` goes in as the buffer's capacity and comes back as the length without the terminator.
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

// An empty result can mean either that the call failed or that the machine has no DNS domain.
std::string dnsDomain() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsDomain, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

CivilTime localTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  __time64_t secs = us / 1000000;
  long micro = static_cast<long>(us % 1000000);
  // Division rounds towards zero, so times before 1970 need a correction. One microsecond before
  // the epoch gives 0 seconds and -1, which becomes -1 second and 999999 microseconds.
  if (micro < 0) {
    micro += 1000000;
    --secs;
  }
  struct tm tm {};
  _localtime64_s(&tm, &secs);
  // struct tm counts years from 1900 and months from 0.
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     static_cast<int>(micro)};
}

// Goes through UTF-16, the native form of paths here, because a path built from narrow text would
// be read in the system's code page.
std::filesystem::path pathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(widen(utf8));
}
std::string pathToUtf8(const std::filesystem::path& p) { return narrow(p.native()); }

namespace {

// Quotes one argument by the rules CommandLineToArgvW reads back.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Before a quote, backslashes act as escapes: those already there are doubled and one more
      // escapes the quote itself. One backslash and a quote become three backslashes and a quote.
      out.append(backslashes * 2 + 1, L'\\');
      out += c;
      backslashes = 0;
    } else {
      // Before any other character backslashes stand for themselves, so they are written as they
      // came.
      out.append(backslashes, L'\\');
      out += c;
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The program is quoted as well, because CreateProcessW is called without a separate program name
// and takes it from the first word here.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd = quoteArg(widen(program));
  for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
  return cmd;
}

Error lastError(const std::string& what) {
  DWORD code = GetLastError();
  return Error(what + ": " + win::systemMessage(code));
}

}  // namespace

// Runs the program to its end and collects standard output and error in one text, in the order
// they are written to the pipe. A non-zero exit code is still a successful result; failure here
// means that the program could not be started.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail(lastError("pipe"));
  // Both pipe ends were created inheritable; the child is to get just the writing one.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // The child's input is the null device, so a program that reads input finds its end at once
  // instead of waiting.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it needs a buffer of its own.
  std::wstring cmd = commandLine(program, args);
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                           nullptr, &si, &pi);
  // Saved now, since the CloseHandle calls below may change the last error.
  DWORD startErr = GetLastError();
  // This process's copy of the writing end must go before the reading starts. While it is open,
  // the pipe never reports its end and the loop below would not finish.
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(readEnd);
    return fail(Error("exec: " + quote(program) + ": " + win::systemMessage(startErr)));
  }
  ProcessResult result;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
  CloseHandle(readEnd);
  // Waits only after the output has been read to its end: a child blocked on a full pipe would
  // never exit.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  // Codes with the top bit set come out negative: 0xC0000005 gives -1073741819.
  result.exitCode = GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : -1;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return result;
}

// Starts the program without waiting for it or passing on any handles. Success says that it
// started, not how it ended.
Status startProcess(const std::string& program, const std::vector<std::string>& args) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = commandLine(program, args);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return fail(Error("exec: " + quote(program) + ": " + win::systemMessage(GetLastError())));
  }
  // Closing these handles does not end the child; it just gives up this process's hold on it.
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return {};
}

namespace {

// Console control events become the two shutdown signals: Ctrl+C and Ctrl+Break are an
// interrupt (2); closing the console, logging off and shutting down are a termination (15).
std::atomic<int> pendingSignal{0};
// Created once by prepareShutdownSignals, before the handler that sets it is installed.
HANDLE signalEvent = nullptr;
std::once_flag handlerOnce;

// The system runs this on a thread of its own. Returning TRUE keeps the default handler, which
// would end the process, from running.
BOOL WINAPI consoleHandler(DWORD type) {
  int sig = 0;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: sig = 2; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: sig = 15; break;
    default: return FALSE;
  }
  // The first signal wins: the exchange succeeds only while the value is 0, so Ctrl+C followed by
  // closing the console stays 2. The value is stored before the event is set, so a woken waiter
  // finds it.
  int expected = 0;
  pendingSignal.compare_exchange_strong(expected, sig);
  SetEvent(signalEvent);
  // For close, log-off and shutdown the system ends the process once the handler
  // returns: give the shutdown path time to log and flush first.
  if (sig == 15) Sleep(5000);
  return TRUE;
}

}  // namespace

void prepareShutdownSignals() {
  std::call_once(handlerOnce, [] {
    // A manual-reset event that is never reset here: once set, it releases present and later
    // waiters alike.
    signalEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(consoleHandler, TRUE);
  });
}

// Returns at once if the signal came before the call, and gives the same number when called again.
int waitForShutdownSignal() {
  prepareShutdownSignals();
  WaitForSingleObject(signalEvent, INFINITE);
  return pendingSignal.load();
}

// Lets the program itself start the shutdown that a termination event would start. A signal
// already pending keeps its number.
void requestShutdown() {
  prepareShutdownSignals();
  int expected = 0;
  pendingSignal.compare_exchange_strong(expected, 15);
  SetEvent(signalEvent);
}

void exitNow(int status) {
  // Buffered C output must be written first, as nothing after ExitProcess runs.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

Status syncToDisk(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle that may write; the file is not changed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + pathToUtf8(path)));
  if (!FlushFileBuffers(h)) {
    // The error is taken before CloseHandle, which may replace the last error.
    Error e = lastError("sync " + pathToUtf8(path));
    CloseHandle(h);
    return fail(e);
  }
  CloseHandle(h);
  return {};
}

// Success is reported only after the bytes have been flushed to the disk. The old file is removed
// first, so after a failure the path may hold nothing or part of the new content.
Status writeFileDurable(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  // DeleteFileW removes a symbolic link itself; CREATE_NEW then refuses anything that
  // appears at the name meanwhile, so the write never goes through a link.
  if (!DeleteFileW(path.c_str())) {
    DWORD err = GetLastError();
    // Having nothing to remove is fine. A missing directory passes here too and is then reported
    // by the open below.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return fail(lastError("remove " + pathToUtf8(path)));
    }
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + pathToUtf8(path)));
  size_t off = 0;
  while (off < bytes.size()) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + off, chunk, &n, nullptr)) {
      Error e = lastError("write " + pathToUtf8(path));
      CloseHandle(h);
      return fail(e);
    }
    off += n;
  }
  if (!FlushFileBuffers(h)) {
    Error e = lastError("sync " + pathToUtf8(path));
    CloseHandle(h);
    return fail(e);
  }
  CloseHandle(h);
  return {};
}

namespace {
// Owns the handle from openAppend and closes it when destroyed.
class WinAppendFile : public AppendFile {
 public:
  explicit WinAppendFile(HANDLE h) : h_(h) {}
  ~WinAppendFile() override { CloseHandle(h_); }
  // One system call per record, with no retry: a short write counts as failure, since writing the
  // rest separately could let another writer's data in between.
  bool write(std::string_view data) override {
    DWORD n = 0;
    return WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) &&
           n == data.size();
  }

 private:
  HANDLE h_;
};

void writeHandle(DWORD which, std::string_view data) {
  HANDLE h = GetStdHandle(which);
  // A process without a console, such as a service, may have no standard handles; its output is
  // dropped.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!data.empty()) {
    DWORD n = 0;
    // Errors are dropped too. Stopping at 0 bytes keeps the loop from turning forever without
    // progress.
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0) return;
    data.remove_prefix(n);
  }
}
}  // namespace

Result<std::unique_ptr<AppendFile>> openAppend(const std::filesystem::path& path) {
  // The right to append without the general right to write makes the system put each write at the
  // current end of the file. Sharing deletion lets the file be renamed or removed while it is open
  // here.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open " + pathToUtf8(path)));
  return std::unique_ptr<AppendFile>(std::make_unique<WinAppendFile>(h));
}

Status renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No MOVEFILE_COPY_ALLOWED: a copy across volumes would not be one step.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return fail(lastError("rename " + pathToUtf8(from) + " " + pathToUtf8(to)));
  }
  return {};
}

void allowOpenFiles(size_t) {}

// True when standard output or error is a console and it now takes UTF-8. One of them is enough,
// because the code page belongs to the console they share.
bool prepareConsoleOutput() {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    // Other character devices, such as NUL, pass the file type test; GetConsoleMode succeeds for
    // consoles alone.
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR ||
        !GetConsoleMode(h, &mode)) {
      continue;
    }
    return SetConsoleOutputCP(CP_UTF8) != 0;
  }
  return false;
}

void writeStdout(std::string_view data) { writeHandle(STD_OUTPUT_HANDLE, data); }
void writeStderr(std::string_view data) { writeHandle(STD_ERROR_HANDLE, data); }

}  // namespace quelta::platform

// The log file that never fills the disk: lines are appended to one file, which is
// renamed aside before it would outgrow a limit; a few older files are kept beside it
// (name.1 the newest, then name.2, ...) and the oldest is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

namespace quelta {

struct LogRotation {
  // A file grows past this only by a single line longer than it, or while a refused
  // rotation waits to be tried again.
  uint64_t maxBytes = 0;
  // How many rotated files are kept (name.1 to name.<kept>); at least 1.
  int kept = 1;
};

// The file operations of the log file, replaceable so that tests can make them fail.
struct LogFileOps {
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)> rename =
      platform::renameReplacing;
  std::function<Result<std::unique_ptr<platform::AppendFile>>(const std::filesystem::path&)> open =
      platform::openAppend;
};

class LogFile {
 public:
  // Opens `path` for appending (creating it); what it already holds counts toward the
  // limit, so a file left large by an earlier run is rotated at the first write.
  static Result<std::unique_ptr<LogFile>> open(std::filesystem::path path, LogRotation rotation,
                                               LogFileOps ops = {});

  // Appends one whole line; false when the write failed. When the line would take the
  // file past the limit, the files are first rotated by renames only (each of name.1 ...
  // that stand in a row moves one number up, name.<kept> being dropped, then name becomes
  // name.1) and a new file is opened, so a crash at any point leaves every line written
  // in one of the files. Should a rename or the new file's opening fail (on Windows a
  // reader may hold a file), the lines go on into the file open now and the rotation is
  // tried again once another 1/64 of the limit has been written, from where it stopped.
  // A file removed from under the writer is not renamed, only replaced by a new one.
  // No lock: the caller writes one line at a time (the logger does, under its lock).
  bool write(std::string_view line);

 private:
  LogFile(std::filesystem::path path, LogRotation rotation, LogFileOps ops,
          std::unique_ptr<platform::AppendFile> file, uint64_t size);
  bool rotate();
  std::filesystem::path rotated(int n) const;

  std::filesystem::path path_;
  LogRotation rotation_;
  LogFileOps ops_;
  std::unique_ptr<platform::AppendFile> file_;
  uint64_t size_;         // bytes in the file written to now
  uint64_t retryAt_ = 0;  // after a failed rotation: the size at which to try again
  bool renamed_ = false;  // the files are renamed, the new file is yet to be opened
};

}  // namespace quelta

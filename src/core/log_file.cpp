// The log file that rotates by renames when it would outgrow its limit.
#include "core/log_file.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

namespace quelta {
namespace {

bool missing(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::status(p, ec).type() == std::filesystem::file_type::not_found;
}

// What the file holds when it is opened (0 when that cannot be told).
uint64_t sizeOf(const std::filesystem::path& p) {
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size;
}

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::open(std::filesystem::path path, LogRotation rotation, LogFileOps ops) {
  if (rotation.kept < 1) return fail(cat("log rotation keeps ", rotation.kept, " files; at least 1 is needed"));
  auto file = ops.open(path);
  if (!file) return fail(file.error());
  uint64_t size = sizeOf(path);
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), rotation, std::move(ops), std::move(*file), size));
}

LogFile::LogFile(std::filesystem::path path, LogRotation rotation, LogFileOps ops,
                 std::unique_ptr<platform::AppendFile> file, uint64_t size)
    : path_(std::move(path)), rotation_(rotation), ops_(std::move(ops)), file_(std::move(file)), size_(size) {}

std::filesystem::path LogFile::rotated(int n) const {
  std::filesystem::path p = path_;
  p += "." + std::to_string(n);
  return p;
}

bool LogFile::write(std::string_view line) {
  bool due = size_ >= retryAt_ && (renamed_ || (size_ > 0 && size_ + line.size() > rotation_.maxBytes));
  if (due && !rotate()) retryAt_ = size_ + std::max<uint64_t>(rotation_.maxBytes / 64, 1);
  if (!file_->write(line)) return false;
  size_ += line.size();
  return true;
}

bool LogFile::rotate() {
  if (!renamed_) {
    if (!missing(path_)) {
      // name.1 to name.<gap-1> stand in a row; each moves one up, the last one into the
      // free name.<gap>, or over the oldest kept file when the row fills every number.
      int gap = 1;
      while (gap < rotation_.kept && !missing(rotated(gap))) ++gap;
      for (int n = gap - 1; n >= 1; --n) {
        if (!ops_.rename(rotated(n), rotated(n + 1))) return false;
      }
      if (!ops_.rename(path_, rotated(1))) return false;
    }
    // Until the new file opens, the lines go on into the renamed one.
    renamed_ = true;
  }
  auto next = ops_.open(path_);
  if (!next) return false;
  file_ = std::move(*next);
  size_ = sizeOf(path_);
  renamed_ = false;
  retryAt_ = 0;
  return true;
}

}  // namespace quelta

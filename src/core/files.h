// Files beside the running program, reading a file whole or its end, and replacing a
// file in one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelta {

// The folder holding the running program file, when it can be found.
std::optional<std::filesystem::path> exeDir();

// `name` in the program's folder, or the bare name (relative to the working directory)
// when the program's own path cannot be found. Computed afresh at each call.
std::filesystem::path pathBesideExe(std::string_view name);

// Writes the bytes to `path` + ".tmp" (permissions 0644) and renames that over `path`,
// so readers see either the old or the new content. Whatever stood at the ".tmp" name is
// replaced, never written through (platform::writeFileDurable). On a failed rename the
// ".tmp" file stays in place.
Status atomicWriteFile(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; the error identifies a missing file with errFileNotFound.
Result<std::string> readWholeFile(const std::filesystem::path& path);
extern const Error errFileNotFound;

// The end of a file: its last `maxBytes` bytes, or all of it when it is no longer. Only
// those bytes are read, however long the file. A missing file: errFileNotFound.
struct FileEnd {
  std::string bytes;
  bool wholeFile = false;  // the bytes start at the file's start
};
Result<FileEnd> readFileEnd(const std::filesystem::path& path, uint64_t maxBytes);

// The system's text for a file system error, as the OS reports it.
Error fsError(const std::error_code& ec);

}  // namespace quelta

// New files with unique names in a folder (the downloads of print images). A file is
// created exclusively: an existing file, or a link placed under the chosen name, is
// never opened; on a name clash another random name is tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quelta::platform {

class TempFile {
 public:
  virtual ~TempFile() = default;  // closes the file when still open; never removes it
  virtual const std::filesystem::path& path() const = 0;
  // Writes all the bytes.
  virtual Status write(std::span<const std::byte> bytes) = 0;
  // Closes the file; later calls do nothing.
  virtual Status close() = 0;
};

// Creates a file in `folder` named after `pattern`, whose last '*' becomes a random
// decimal number (pattern "temp-image-*.png" gives temp-image-2718281828.png), readable
// and writable by the owner only where the platform has permissions.
Result<std::unique_ptr<TempFile>> createTempFile(const std::filesystem::path& folder,
                                                 std::string_view pattern);

// The name `pattern` gives with `number` in place of its last '*' (appended when there
// is none).
std::string tempFileName(std::string_view pattern, std::uint32_t number);

}  // namespace quelta::platform

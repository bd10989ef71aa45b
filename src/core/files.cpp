// Files beside the running program, whole-file reads and atomic replacement.
#include "core/files.h"

#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace quelta {

const Error errFileNotFound("file does not exist");

std::optional<std::filesystem::path> exeDir() {
  auto exe = platform::executablePath();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::filesystem::path pathBesideExe(std::string_view name) {
  auto dir = exeDir();
  if (!dir) return platform::pathFromUtf8(name);
  return *dir / platform::pathFromUtf8(name);
}

Error fsError(const std::error_code& ec) { return Error(ec.message()); }

Status atomicWriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto written = platform::writeFileDurable(
      tmp, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  if (!written) return fail(written.error());
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    return fail(Error(cat("rename ", platform::pathToUtf8(tmp), " ", platform::pathToUtf8(path), ": ",
                          ec.message())));
  }
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    return fail(Error::wrap(cat("open ", platform::pathToUtf8(path)), errFileNotFound));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(cat("open ", platform::pathToUtf8(path), ": cannot read file"));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(cat("read ", platform::pathToUtf8(path), ": read error"));
  return data;
}

}  // namespace quelta

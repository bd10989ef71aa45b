// Files beside the running program, whole-file and end-of-file reads, atomic replacement.
#include "core/files.h"

#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace quelta {

// Reads go through openToRead, which tells a missing file from one that cannot be opened.
// Replacement writes a complete neighbour file first and renames it over the target only after
// that succeeded. File errors come back as values, so a caller can test for errFileNotFound
// instead of catching exceptions.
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
  // Appends to the name itself: config.json becomes config.json.tmp in the same folder, so the
  // rename stays within one file system.
  tmp += ".tmp";
  auto written = platform::writeFileDurable(
      tmp, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  // Leaving before the rename keeps the old content when the write fails.
  if (!written) return fail(written.error());
  return platform::renameReplacing(tmp, path);
}

namespace {

// The file opened for reading; a missing file is told by errFileNotFound.
Result<std::ifstream> openToRead(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Only a missing file is decided here; other status failures fall through to the open below.
  if (st.type() == std::filesystem::file_type::not_found) {
    return fail(Error::wrap(cat("open ", platform::pathToUtf8(path)), errFileNotFound));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(cat("open ", platform::pathToUtf8(path), ": cannot read file"));
  return in;
}

}  // namespace

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  auto in = openToRead(path);
  if (!in) return fail(in.error());
  // The extra parentheses keep this from being parsed as a function declaration. An empty file
  // gives an empty string.
  std::string data((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
  if (in->bad()) return fail(cat("read ", platform::pathToUtf8(path), ": read error"));
  return data;
}

Result<FileEnd> readFileEnd(const std::filesystem::path& path, uint64_t maxBytes) {
  auto in = openToRead(path);
  if (!in) return fail(in.error());
  // The size as this open file has it now; lines appended meanwhile are left for the
  // next read.
  in->seekg(0, std::ios::end);
  std::streamoff end = in->tellg();
  // A failed seek gives -1, which the cast below would turn into a huge size.
  if (end < 0) return fail(cat("seek ", platform::pathToUtf8(path), ": cannot tell the file's size"));
  uint64_t size = static_cast<uint64_t>(end);
  // Compared first because unsigned subtraction would wrap: 1000 bytes with maxBytes 300 start at
  // 700, 200 bytes start at 0.
  uint64_t start = size > maxBytes ? size - maxBytes : 0;
  in->seekg(static_cast<std::streamoff>(start));
  FileEnd out;
  out.bytes.resize(static_cast<size_t>(size - start));
  in->read(out.bytes.data(), static_cast<std::streamsize>(out.bytes.size()));
  if (in->bad()) return fail(cat("read ", platform::pathToUtf8(path), ": read error"));
  // If the file shrank after the size was taken, the read stops early; this cuts off the unfilled
  // tail.
  out.bytes.resize(static_cast<size_t>(in->gcount()));
  out.wholeFile = start == 0;
  return out;
}

}  // namespace quelta

// Temporary files on Windows: created with CREATE_NEW under random names.
#include <windows.h>

#include <random>
#include <string>

#include "platform/platform.h"
#include "platform/temp_file.h"
#include "platform/windows/wide.h"

namespace quelta::platform {

namespace {

Error lastError(const std::string& what, DWORD code) { return Error(what + ": " + win::systemMessage(code)); }

// Owns the handle from construction until close() or the destructor; INVALID_HANDLE_VALUE marks it
// closed. Closing does not delete the file.
class WindowsTempFile final : public TempFile {
 public:
  WindowsTempFile(std::filesystem::path path, HANDLE h) : path_(std::move(path)), h_(h) {}
  ~WindowsTempFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  const std::filesystem::path& path() const override { return path_; }

  Status write(std::span<const std::byte> bytes) override {
    if (h_ == INVALID_HANDLE_VALUE) return fail("write " + pathToUtf8(path_) + ": file already closed");
    const std::byte* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      // WriteFile takes a 32-bit count, so larger spans go in pieces of at most 1 GiB: 2.5 GiB
      // becomes 1, 1 and 0.5. A bare cast would turn 4 GiB into 0.
      DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!WriteFile(h_, p, chunk, &written, nullptr)) {
        return fail(lastError("write " + pathToUtf8(path_), GetLastError()));
      }
      // Advance by what was really written, so a short write carries on from there.
      p += written;
      left -= written;
    }
    return {};
  }

  Status close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    // Cleared before the call, so the destructor does not repeat a failed CloseHandle; a second
    // close() returns success without doing anything.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return fail(lastError("close " + pathToUtf8(path_), GetLastError()));
    return {};
  }

 private:
  std::filesystem::path path_;
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<TempFile>> createTempFile(const std::filesystem::path& folder,
                                                 std::string_view pattern) {
  // One generator per thread, seeded on its first use, needs no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::filesystem::path path;
  DWORD code = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = folder / pathFromUtf8(tempFileName(pattern, static_cast<std::uint32_t>(rng())));
    // CREATE_NEW fails on any existing name, links included.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_unique<WindowsTempFile>(path, h);
    code = GetLastError();
    // Only a taken name is worth another try; an error such as a missing folder would meet the
    // next name too.
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
  }
  return fail(lastError("open " + pathToUtf8(path), code));
}

}  // namespace quelta::platform

// Temporary files on POSIX: created with O_EXCL | O_NOFOLLOW under random names.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "platform/temp_file.h"

namespace quelta::platform {

namespace {

// Creates temporary files under names not yet taken and hands each back as an object owning its
// descriptor. createTempFile draws names until an exclusive open succeeds; the caller then writes
// and closes through the object. Destroying it closes the descriptor but leaves the file on disk.
Error errnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

class PosixTempFile final : public TempFile {
 public:
  PosixTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixTempFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::filesystem::path& path() const override { return path_; }

  Status write(std::span<const std::byte> bytes) override {
    if (fd_ < 0) return fail("write " + path_.string() + ": file already closed");
    const std::byte* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError("write " + path_.string(), errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }

  Status close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, even if that fails, so the destructor or a second call cannot
    // close a number since reused for another file.
    fd_ = -1;
    if (::close(fd) != 0) return fail(errnoError("close " + path_.string(), errno));
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<TempFile>> createTempFile(const std::filesystem::path& folder,
                                                 std::string_view pattern) {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::filesystem::path path;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = folder / tempFileName(pattern, static_cast<std::uint32_t>(rng()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_unique<PosixTempFile>(path, fd);
    // Only a name already taken is worth another draw; other errors would recur.
    if (errno != EEXIST) return fail(errnoError("open " + path.string(), errno));
  }
  return fail(errnoError("open " + path.string(), EEXIST));
}

}  // namespace quelta::platform

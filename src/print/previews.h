// What the last jobs printed, as pictures: each job's pages of dots as PNG images
// (GET /jobs/<id>/preview.png), kept in memory for the newest jobs only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "render/render.h"

namespace quelta::print {

inline constexpr std::size_t previewJobsCapacity = 50;
inline constexpr std::size_t previewBytesCapacity = std::size_t{16} << 20;

// The pages as 1-bit greyscale PNG images (a printed dot black), in the order given.
// Fails on the first page that cannot be encoded (an empty one).
Result<std::vector<std::vector<std::uint8_t>>> encodePreviewPages(const render::Pages& pages);

// The PNG pages of the newest jobs, by job id. Thread-safe. Jobs beyond the capacity, or
// whose PNG bytes together pass the byte limit, are dropped oldest first; a job that is
// over the byte limit on its own is not kept at all.
class PreviewStore {
 public:
  explicit PreviewStore(std::size_t jobs = previewJobsCapacity, std::size_t bytes = previewBytesCapacity);

  // Keeps a job's pages; a second call for the same id replaces them. Returns whether
  // they were kept.
  bool keep(const std::string& id, std::vector<std::vector<std::uint8_t>> pngs);
  // How many pages a job has here; 0 when it has none or was dropped.
  std::size_t pages(const std::string& id) const;
  // Page `n` (from 1) of a job; nothing when the job or the page is not here.
  std::optional<std::vector<std::uint8_t>> page(const std::string& id, std::size_t n) const;
  // The PNG bytes kept in all.
  std::size_t bytes() const;

 private:
  struct Job {
    std::string id;
    std::vector<std::vector<std::uint8_t>> pngs;
    std::size_t bytes = 0;
  };
  void dropLocked(std::deque<Job>::iterator it);

  std::size_t jobsCapacity_;
  std::size_t bytesCapacity_;
  mutable std::mutex mu_;
  std::deque<Job> jobs_;  // the newest last
  std::size_t bytes_ = 0;
};

}  // namespace quelta::print

// The pictures of the last jobs.
#include "print/previews.h"

#include <algorithm>

#include "platform/png_encoder.h"

namespace quelta::print {

// Encodes a job's pages of dots as PNG images and keeps such images in memory by job id.
// PreviewStore appends jobs to a deque and tracks their total size in bytes_. keep() drops jobs
// from the front until the new one fits, and the readers copy out under the same mutex.
Result<std::vector<std::vector<std::uint8_t>>> encodePreviewPages(const render::Pages& pages) {
  std::vector<std::vector<std::uint8_t>> pngs;
  pngs.reserve(pages.size());
  for (const auto& page : pages) {
    auto png = platform::encodeDotsPng(static_cast<std::uint32_t>(page.width),
                                       static_cast<std::uint32_t>(page.dots.height), page.dots.bytes);
    if (!png) return fail(png.error());
    pngs.push_back(std::move(*png));
  }
  return pngs;
}

PreviewStore::PreviewStore(std::size_t jobs, std::size_t bytes) : jobsCapacity_(jobs), bytesCapacity_(bytes) {}

// The caller must hold mu_: std::mutex is not recursive, so locking it again here would deadlock.
void PreviewStore::dropLocked(std::deque<Job>::iterator it) {
  bytes_ -= it->bytes;
  jobs_.erase(it);
}

bool PreviewStore::keep(const std::string& id, std::vector<std::vector<std::uint8_t>> pngs) {
  Job job{id, std::move(pngs), 0};
  for (const auto& png : job.pngs) job.bytes += png.size();
  std::lock_guard lock(mu_);
  auto same = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; });
  // The old pages go before the size check, so a replacement too large to keep leaves no pages
  // under the id.
  if (same != jobs_.end()) dropLocked(same);
  if (job.bytes > bytesCapacity_ || jobsCapacity_ == 0) return false;
  // Ends at the latest with an empty deque, where bytes_ is 0 and the job is known to fit alone.
  while (!jobs_.empty() && (jobs_.size() >= jobsCapacity_ || bytes_ + job.bytes > bytesCapacity_))
    dropLocked(jobs_.begin());
  bytes_ += job.bytes;
  jobs_.push_back(std::move(job));
  return true;
}

std::size_t PreviewStore::pages(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& j : jobs_)
    if (j.id == id) return j.pngs.size();
  return 0;
}

std::optional<std::vector<std::uint8_t>> PreviewStore::page(const std::string& id, std::size_t n) const {
  std::lock_guard lock(mu_);
  for (const auto& j : jobs_)
    if (j.id == id && n >= 1 && n <= j.pngs.size()) return j.pngs[n - 1];
  return std::nullopt;
}

std::size_t PreviewStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace quelta::print

// Sending one raw job: open, write every buffer, close, with the step that failed.
#include <cstddef>

#include "spooler/spooler.h"

namespace quelta::spooler {

std::function<Result<std::unique_ptr<Job>>(const std::string&)> openSpooler;

std::string_view stageName(SendStage stage) {
  switch (stage) {
    case SendStage::open:
      return "open";
    case SendStage::write:
      return "write";
    case SendStage::finalize:
      return "finalize";
  }
  return "";
}

std::expected<std::string, SendFailure> sendRaw(const std::string& printerName,
                                                std::span<const std::vector<std::uint8_t>> buffers) {
  auto opened = openSpooler(printerName);
  if (!opened) return std::unexpected(SendFailure{SendStage::open, opened.error()});
  std::unique_ptr<Job> job = std::move(*opened);

  for (const auto& buffer : buffers) {
    if (auto written = job->write(std::as_bytes(std::span(buffer))); !written) {
      (void)job->close();  // what was written stays in the ended document
      return std::unexpected(SendFailure{SendStage::write, written.error()});
    }
  }
  if (auto closed = job->close(); !closed) {
    return std::unexpected(SendFailure{SendStage::finalize, closed.error()});
  }
  return viaOf(*job);
}

}  // namespace quelta::spooler

// Sending one raw job: the transport its printer's name chooses takes it through the
// stages in order (ask whether the printer takes jobs, open, write every buffer, close,
// follow the job until the printer has taken it), and a failure names the stage.
#include <thread>

#include "spooler/transport.h"

namespace quelta::spooler {

Pacing pacing{[] { return std::chrono::steady_clock::now(); },
              [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};

std::string_view stageName(SendStage stage) {
  switch (stage) {
    case SendStage::printer:
      return "printer";
    case SendStage::open:
      return "open";
    case SendStage::write:
      return "write";
    case SendStage::finalize:
      return "finalize";
    case SendStage::confirm:
      return "confirm";
  }
  return "";
}

std::expected<SendResult, SendFailure> runStages(Attempt& attempt, std::span<const std::vector<std::uint8_t>> buffers,
                                                 const SendOptions& options) {
  if (auto refused = attempt.ready()) return std::unexpected(std::move(*refused));
  if (auto failed = attempt.open()) return std::unexpected(std::move(*failed));

  // A job not handed over whole is taken back where that can still keep it from paper.
  auto givenUp = [&](SendStage stage, Error error) {
    Attempt::TakenBack back = attempt.withdraw(stage);
    if (!back.told.empty() && options.warn) options.warn(back.told);
    return std::unexpected(SendFailure{stage, std::move(error), back.withdrawn, back.paper});
  };
  for (const auto& buffer : buffers) {
    if (auto written = attempt.write(buffer); !written) {
      (void)attempt.finalize();  // what was sent ends as a whole document, then is taken back
      return givenUp(SendStage::write, written.error());
    }
  }
  if (auto ended = attempt.finalize(); !ended) return givenUp(SendStage::finalize, ended.error());
  return attempt.confirm();
}

std::expected<SendResult, SendFailure> sendRaw(const std::string& printerName,
                                               std::span<const std::vector<std::uint8_t>> buffers,
                                               const SendOptions& options) {
  auto attempt = schemeOf(printerName).transport.begin(printerName, buffers, options);
  return runStages(*attempt, buffers, options);
}

}  // namespace quelta::spooler

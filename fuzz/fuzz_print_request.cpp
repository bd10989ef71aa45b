// The body of POST /print: binding, then resolution against a configuration in which
// every slot has a printer, then the paper size rules the job is printed with.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/config.h"
#include "fuzz_support.h"
#include "print/print.h"
#include "render/render.h"

namespace {

// Writes the configuration file and loads it on the first call; later inputs share that one store
// through a const reference. The slots differ on purpose in what they set: one has no paper size,
// one is reversed, one gives its size as 60x40.
const quelta::config::ConfigStore& store() {
  using namespace quelta::config;
  static const std::unique_ptr<ConfigStore> s = [] {
    auto path = quelta::fuzz::scratchDir() / "print-config.json";
    quelta::fuzz::writeFile(path, R"({"printers": {
      "payment": {"printer_name": "Receipt80", "paper_size": "K80"},
      "kitchen": {"printer_name": "Kitchen", "paper_size": "K58", "reverse": true},
      "complete": {"printer_name": "Complete"},
      "label": {"printer_name": "Labels", "paper_size": "60x40"}}, "beep": true})");
    return NewConfigStore(path);
  }();
  return *s;
}

}  // namespace

// A body that cannot be bound or resolved is a valid outcome and ends the run; the invariants
// apply to resolved jobs only.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelta;
  auto request = print::bindPrintRequest(fuzz::asText(data, size));
  if (!request) return 0;
  (void)print::modeForPrinterType(request->PrinterType);
  (void)print::migrationStateMigrated(request->BillMigrationState);
  (void)print::migrationStateMigrated(request->LabelMigrationState);
  auto job = print::resolvePrintJob(*request, store());
  if (!job) return 0;
  if (job->PrinterName.empty() || job->URLs.empty()) fuzz::broken("resolved job without printer or images");
  if (job->Mode != "bill" && job->Mode != "label") fuzz::broken("resolved job with an unknown mode");
  // Receives the job itself, so it must come before the size lookups that read the job's paper
  // size.
  print::applyConfigPaperSize(*request, *job);
  auto [w, h] = print::paperSizeToMM(job->Mode, job->PaperSize);
  (void)w;
  (void)h;
  // Label jobs pass here too, so their sizes must also give a positive count.
  int dots = print::billPrintDots(job->PaperSize);
  if (dots <= 0) fuzz::broken("no printable dots");
  auto target = render::targetWidthDots(request->BillWidthMM, dots);
  // With 576 dots, targets from 0 to 576 pass and 577 aborts.
  if (target < 0 || target > dots) fuzz::broken("receipt wider than the paper's printable width");
  return 0;
}

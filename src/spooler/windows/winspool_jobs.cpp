// Raw jobs over the table of winspool calls: listing, opening with undo, closing every step.
#include "spooler/windows/winspool_jobs.h"

#include <limits>
#include <utility>

#include "spooler/name_check.h"
#include "spooler/spooler.h"

namespace quelta::spooler::winspool {

namespace {

constexpr const char* dataTypeRaw = "RAW";

class WinspoolJob final : public Job, public ViaProvider {
 public:
  WinspoolJob(std::shared_ptr<const Calls> calls, Handle printer)
      : calls_(std::move(calls)), printer_(printer) {}

  // A job dropped without close still ends its document and releases the printer.
  ~WinspoolJob() override {
    if (!closed_) (void)close();
  }

  WinspoolJob(const WinspoolJob&) = delete;
  WinspoolJob& operator=(const WinspoolJob&) = delete;

  Result<size_t> write(std::span<const std::byte> bytes) override {
    if (closed_) return fail("write: the print job is already closed");
    if (bytes.empty()) return size_t{0};
    if (bytes.size() > std::numeric_limits<uint32_t>::max())
      return fail(cat("write: ", bytes.size(), " bytes are more than the spooler takes in one call"));
    uint32_t written = 0;
    if (uint32_t code = calls_->writePrinter(printer_, bytes, written))
      return fail(callError(*calls_, code));
    return size_t{written};
  }

  Status close() override {
    if (closed_) return fail("close: the print job is already closed");
    closed_ = true;
    std::vector<Error> failures;
    if (uint32_t code = calls_->endPagePrinter(printer_))
      failures.push_back(Error::wrap("end page", callError(*calls_, code)));
    if (uint32_t code = calls_->endDocPrinter(printer_))
      failures.push_back(Error::wrap("end document", callError(*calls_, code)));
    if (uint32_t code = calls_->closePrinter(printer_))
      failures.push_back(Error::wrap("close printer", callError(*calls_, code)));
    printer_ = nullptr;
    if (failures.empty()) return {};
    return fail(Error::join(std::move(failures)));
  }

  std::string via() const override { return "windows"; }

 private:
  std::shared_ptr<const Calls> calls_;
  Handle printer_;
  bool closed_ = false;
};

}  // namespace

Error callError(const Calls& calls, uint32_t code) {
  return Error(calls.message(code ? code : errorInvalidParameter));
}

Result<std::vector<std::string>> listNames(const Calls& calls) {
  // A one-byte probe: success means there is nothing to list, otherwise the spooler
  // says how much room the records need.
  std::vector<std::byte> buffer(1);
  uint32_t needed = 0, returned = 0;
  uint32_t code = calls.enumPrinters(buffer, needed, returned);
  if (code == 0) return std::vector<std::string>{};
  if (code != errorInsufficientBuffer) return fail(callError(calls, code));

  buffer.assign(needed, std::byte{0});
  needed = 0;
  returned = 0;
  if (uint32_t again = calls.enumPrinters(buffer, needed, returned))
    return fail(callError(calls, again));
  return calls.printerNames(buffer, returned);
}

Result<std::unique_ptr<Job>> open(std::shared_ptr<const Calls> calls, const std::string& name) {
  if (auto bad = checkPrinterName(name); !bad) return fail(bad.error());

  Handle printer = nullptr;
  if (uint32_t code = calls->openPrinter(name, printer)) return fail(callError(*calls, code));

  if (uint32_t code = calls->startDocPrinter(printer, documentName, dataTypeRaw)) {
    Error e = Error::wrap("start document", callError(*calls, code));
    (void)calls->closePrinter(printer);
    return fail(e);
  }
  if (uint32_t code = calls->startPagePrinter(printer)) {
    Error e = Error::wrap("start page", callError(*calls, code));
    (void)calls->endDocPrinter(printer);
    (void)calls->closePrinter(printer);
    return fail(e);
  }
  return std::unique_ptr<Job>(std::make_unique<WinspoolJob>(std::move(calls), printer));
}

}  // namespace quelta::spooler::winspool

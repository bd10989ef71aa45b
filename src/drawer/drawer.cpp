#include "drawer/drawer.h"

#include <cstddef>
#include <span>

#include "analytics/analytics.h"
#include "config/config.h"
#include "core/error.h"
#include "core/log.h"
#include "core/ops.h"
#include "spooler/job.h"

namespace quelta::drawer {

std::function<void(const std::string&, Json)> captureEvent = [](const std::string& event, Json props) {
  analytics::capture(event, std::move(props));
};

std::vector<std::uint8_t> drawerBytes(std::int64_t pin) {
  return {0x1B, 0x70, static_cast<std::uint8_t>(pin == 5 ? 0x01 : 0x00), drawerPulseOn, drawerPulseOff};
}

std::vector<std::uint8_t> buzzerBytes(std::string_view mode) {
  if (mode == "bill") return {0x1B, 0x42, escposBeepCount, escposBeepDuration};
  if (mode == "label") {
    std::string s = cat("SOUND ", tsplSoundLevel, ",", tsplSoundInterval, "\r\n");
    return {s.begin(), s.end()};
  }
  return {};
}

namespace {

void reportError(const std::string& printer, const char* stage, const Error& e) {
  captureEvent("POS_CASH_DRAWER_ERROR",
               sortedObject({{"error", e.text()}, {"printer_name", printer}, {"stage", stage}}));
}

}  // namespace

void handleDrawerKick(const http::Request& request, http::Response& response) {
  const std::string& clientIP = request.clientIP;
  const config::Config cfg = config::printerStore ? config::printerStore->Get() : config::DefaultConfig();
  const std::string printer = config::drawerPrinter(cfg);

  if (printer.empty()) {
    logf("DRAWER_SKIP: from ", clientIP, " - cash drawer not configured");
    response.json(200, sortedObject({{"reason", "cash drawer not configured"},
                                     {"skipped", true},
                                     {"success", true}}));
    return;
  }

  auto opened = ops::openSpooler(printer);
  if (!opened) {
    logf("DRAWER_ERROR: open ", printer, ": ", opened.error().text());
    reportError(printer, "open", opened.error());
    response.fail(500, "Failed to open printer");
    return;
  }
  std::unique_ptr<spooler::Job> job = std::move(*opened);

  const std::int64_t pin = config::drawerPin(cfg);
  const auto pulse = drawerBytes(pin);
  if (auto written = job->write(std::as_bytes(std::span(pulse))); !written) {
    logf("DRAWER_ERROR: write to ", printer, ": ", written.error().text());
    reportError(printer, "write", written.error());
    (void)job->close();
    response.fail(500, "Failed to write to printer");
    return;
  }

  if (auto closed = job->close(); !closed) {
    logf("DRAWER_ERROR: finalize on ", printer, ": ", closed.error().text());
    reportError(printer, "finalize", closed.error());
    response.fail(500, "Failed to finalize drawer kick");
    return;
  }

  const std::string via = spooler::viaOf(*job);
  logf("DRAWER_KICK: ", printer, " pin ", pin, " via ", via);
  captureEvent("POS_CASH_DRAWER_KICK", sortedObject({{"pin", pin}, {"printer_name", printer}, {"via", via}}));
  response.json(200, sortedObject({{"success", true}, {"via", via}}));
}

}  // namespace quelta::drawer

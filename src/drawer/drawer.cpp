// The drawer pulse and buzzer bytes, and POST /drawer.
#include "drawer/drawer.h"

#include <chrono>
#include <map>
#include <string_view>
#include <utility>

#include "analytics/analytics.h"
#include "base/error.h"
#include "base/text.h"
#include "config/config.h"
#include "core/log.h"
#include "drawer/job_path.h"
#include "ops/ops.h"
#include "spooler/direct.h"
#include "spooler/job.h"
#include "spooler/spooler.h"
#include "spooler/transport.h"

namespace quelta::drawer {

// Builds the pulse and beep bytes and answers two requests: a kick, sent as a raw job, and a
// status query, put to the printer directly. Both handlers take the configuration once at the
// start, so printer and pin come from the same settings. A kick's result becomes a JobEnd, which
// supplies the log line of a failure and the answer either way; events leave through captureEvent.
std::function<void(const std::string&, Json)> captureEvent = [](const std::string& event, Json props) {
  analytics::capture(event, std::move(props));
};

std::vector<std::uint8_t> drawerBytes(std::int64_t pin) {
  // Pin 5 gives 1B 70 01 19 FA, any other pin 1B 70 00 19 FA.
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

// The event carries the cause's own text, without the paper ending the answer may have.
void reportError(const std::string& printer, std::string_view stage, const Error& e) {
  captureEvent("POS_CASH_DRAWER_ERROR",
               sortedObject({{"error", e.text()}, {"printer_name", printer}, {"stage", stage}}));
}

}  // namespace

void handleDrawerKick(const http::Request& request, http::Response& response) {
  const std::string& clientIP = request.clientIP;
  // Without a printer store the default configuration stands in.
  const config::Config cfg = config::printerStore ? config::printerStore->Get() : config::DefaultConfig();
  const std::string printer = config::drawerPrinter(cfg);

  // An unconfigured drawer is a skip, answered with 200 and no event; the status query treats the
  // same case as an error.
  if (printer.empty()) {
    logf("DRAWER_SKIP: from ", logText(clientIP), " - cash drawer not configured");
    response.json(200, skippedAnswer("cash drawer not configured"));
    return;
  }

  const std::int64_t pin = config::drawerPin(cfg);
  const std::vector<std::uint8_t> pulse[] = {drawerBytes(pin)};
  const auto sent = spooler::sendRaw(printer, pulse, jobOptions(drawerKickWords, printer, cfg));
  const JobEnd end = jobEnd(drawerKickWords, printer, sent);
  if (!end.success()) {
    logf(end.logLine);
    // Both optionals may be dereferenced because jobEnd sets stage and cause on every failure.
    reportError(printer, spooler::stageName(*end.stage), *end.cause);
    response.json(end.status(), end.answer());
    return;
  }

  logf("DRAWER_KICK: ", logText(printer), " pin ", pin, " via ", end.via);
  std::map<std::string, Json> kicked = {{"pin", pin}, {"printer_name", printer}, {"via", end.via}};
  // Left out when no time was measured, so events never show a made-up 0.
  if (end.confirmMs) kicked["confirm_ms"] = *end.confirmMs;
  captureEvent("POS_CASH_DRAWER_KICK", sortedObject(std::move(kicked)));
  response.json(end.status(), end.answer());
}

void handleDrawerStatus(const http::Request& request, http::Response& response) {
  const config::Config cfg = config::printerStore ? config::printerStore->Get() : config::DefaultConfig();
  const std::string printer = config::drawerPrinter(cfg);
  // Every refusal passes through here, so the log and the 500 answer give the same reason.
  auto refuse = [&](const std::string& why) {
    logf("DRAWER_STATUS_ERROR: from ", logText(request.clientIP), " - ", logText(why));
    response.fail(500, why);
  };
  if (printer.empty()) return refuse("cash drawer not configured");
  if (!spooler::schemeOf(printer).asksDevice)
    return refuse(cat("Printer ", printer,
                      " cannot report the drawer: only network printers (tcp://) are asked directly"));
  // Asked only when no job holds the printer; else its last word stands.
  auto asked = spooler::directStatus(printer, spooler::DeviceLanguage::escpos);
  if (!asked) return refuse(cat("Printer ", printer, " did not report the drawer: ", asked.error().text()));
  // This tests whether a drawer level is present, not its value: a closed drawer passes and is
  // answered with open false.
  if (!asked->device || !asked->device->drawerOpen) {
    // Busy wins over any listed reasons; the first reason is taken only once the list is known not
    // to be empty.
    std::string why = asked->status.state == spooler::PrinterState::busy ? std::string("busy")
                      : asked->status.reasons.empty()                    ? std::string("no answer")
                                                                         : asked->status.reasons.front();
    return refuse(cat("Printer ", printer, " did not report the drawer: ", why));
  }
  const bool open = *asked->device->drawerOpen;
  response.json(200, sortedObject({{"open", open}, {"printer_name", printer}, {"success", true}}));
}

}  // namespace quelta::drawer

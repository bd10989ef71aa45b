// GET /health, /printers, /printers/configured and /version, and GET and POST /config.
#include "analytics/analytics.h"
#include "api/api.h"
#include "base/text.h"
#include "config/config.h"
#include "core/buildinfo.h"
#include "core/log.h"
#include "ops/ops.h"

namespace quelta::api {

void handleHealth(const http::Request& req, http::Response& res) {
  logf("HEALTH: Health check requested from ", req.clientIP);
  res.json(200, sortedObject({{"success", true}}));
}

void handleListPrinters(const http::Request& req, http::Response& res) {
  logf("PRINTERS: Printer list requested from ", req.clientIP);
  auto printers = ops::listPrinters();
  if (!printers) {
    logf("ERROR: Failed to get printers: ", printers.error().text());
    analytics::capture("POS_PRINTERS_LIST_ERROR", Json::object({{"error", printers.error().text()}}));
    res.fail(500, "Failed to get printers");
    return;
  }
  logf("PRINTERS: Returning ", printers->size(), " printers: ", formatList(*printers));
  res.json(200, sortedObject({{"data", Json(*printers)}, {"success", true}}));
}

void handleGetVersion(const http::Request&, http::Response& res) {
  res.json(200, sortedObject({{"build", build::version},
                              {"success", true},
                              {"version", build::agentVersion}}));
}

void handlePrintersConfigured(const http::Request& req, http::Response& res) {
  std::string type = req.query("printer_type").value_or("");
  if (type.empty()) {
    config::Config cfg = config::printerStore->Get();
    std::map<std::string, Json> data;
    bool any = false;
    for (auto key : config::slotKeys) {
      auto it = cfg.Printers.find(std::string(key));
      bool configured = it != cfg.Printers.end() && !it->second.PrinterName.empty();
      any = any || configured;
      data[std::string(key)] = configured;
    }
    res.json(200, sortedObject({{"any", any}, {"data", sortedObject(std::move(data))}, {"success", true}}));
    return;
  }
  if (!config::isSlotKey(type)) {
    res.fail(400, "unknown printer_type " + type);
    return;
  }
  auto [slot, found] = config::printerStore->Resolve(type);
  (void)found;
  res.json(200, sortedObject({{"configured", !slot.PrinterName.empty()},
                              {"printer_type", type},
                              {"success", true}}));
}

void handleGetConfig(const http::Request&, http::Response& res) {
  res.json(200, sortedObject({{"data", config::configToJson(config::printerStore->Get())},
                              {"success", true}}));
}

void handlePostConfig(const http::Request& req, http::Response& res) {
  auto parsed = parseFirstJsonValue(req.body);
  if (!parsed) {
    res.fail(400, "Invalid config");
    return;
  }
  auto doc = config::decodeConfigDocument(*parsed);
  if (!doc || !doc->Printers) {
    res.fail(400, "Invalid config");
    return;
  }
  config::Config next = config::printerStore->Get();
  for (auto& [key, slot] : *doc->Printers) {
    if (!config::isSlotKey(key)) {
      res.fail(400, "unknown slot " + key);
      return;
    }
    next.Printers[key] = slot;
  }
  if (doc->AutoUpdate) next.AutoUpdate = doc->AutoUpdate;
  if (doc->Beep) next.Beep = doc->Beep;
  if (doc->CashDrawer) next.CashDrawer = doc->CashDrawer;
  if (auto st = config::printerStore->Set(next); !st) {
    logf("CONFIG_ERROR: save: ", st.error().text());
    analytics::capture("POS_CONFIG_SAVE_ERROR", Json::object({{"error", st.error().text()}}));
    res.fail(500, "Failed to save config");
    return;
  }
  res.json(200, sortedObject({{"data", config::configToJson(next)}, {"success", true}}));
}

}  // namespace quelta::api

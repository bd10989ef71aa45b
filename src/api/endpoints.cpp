// GET /health, /printers, /printers/configured and /version, GET and POST /config, and
// GET /config/origins, GET /jobs and the pictures of its jobs.
#include <algorithm>
#include <charconv>

#include "analytics/analytics.h"
#include "api/api.h"
#include "base/text.h"
#include "config/config.h"
#include "core/buildinfo.h"
#include "core/log.h"
#include "http/guard.h"
#include "ops/ops.h"
#include "platform/platform.h"

namespace quelta::api {

// Answers the HTTP requests about health, printers, version, configuration, calling origins, past
// jobs and their pictures. The handlers read their data from the printer list, the configuration
// store or the stores passed to them, and successful JSON answers carry a "success" field. Only
// the POST handler changes the configuration: it checks the whole document first and applies it in
// one update, so a refused request leaves the settings as they were. The configuration handlers
// use config::printerStore without a null check, so it must be set before they run.
void handleHealth(const http::Request& req, http::Response& res) {
  logf("HEALTH: Health check requested from ", logText(req.clientIP));
  res.json(200, sortedObject({{"success", true}}));
}

void handleListPrinters(const http::Request& req, http::Response& res) {
  logf("PRINTERS: Printer list requested from ", logText(req.clientIP));
  auto printers = ops::listPrinters();
  if (!printers) {
    logf("ERROR: Failed to get printers: ", printers.error().text());
    // The cause goes to the log and the usage event; the caller gets only a fixed text.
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

// Has two answers: without printer_type, a flag for each slot key and "any" for all of them
// together; with it, the flag of that one slot. An empty parameter counts as none.
void handlePrintersConfigured(const http::Request& req, http::Response& res) {
  std::string type = req.query("printer_type").value_or("");
  if (type.empty()) {
    config::Config cfg = config::printerStore->Get();
    std::map<std::string, Json> data;
    bool any = false;
    for (auto key : config::slotKeys) {
      auto it = cfg.Printers.find(std::string(key));
      // An entry with an empty printer name is not configured, and a slot without an entry still
      // appears in the data as false.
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
  // Whether the slot was found does not matter here, because the printer name alone decides the
  // answer.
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

// Works in two stages: every check comes before the Update call, so no part of a refused document
// is stored. Printer slots are required, even in a request meant to change only another setting.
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
  // A control character in a printer name would reach the spooler and every log line that
  // names the printer (a line end there starts a forged line): refused.
  auto controlIn = [](std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
      // Compared as unsigned, because where char is signed the bytes from 0x80 up would be
      // negative and count as below 0x20. By these tests 0xC2 0x85 is refused, while 0xC2 0xA0
      // passes.
      const auto c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == 0x7F) return true;
      // U+0080 to U+009F (C1 controls) are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
      if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
          static_cast<unsigned char>(name[i + 1]) >= 0x80)
        return true;
    }
    return false;
  };
  // The views point into doc, which must stay unchanged while they are in use. The cash drawer's
  // name is held to the same rule as those of the slots.
  std::vector<std::string_view> names;
  for (const auto& [key, slot] : *doc->Printers) names.push_back(slot.PrinterName);
  if (doc->CashDrawer) names.push_back(doc->CashDrawer->PrinterName);
  for (std::string_view name : names) {
    if (controlIn(name)) {
      res.fail(400, "invalid printer_name " + quote(name));
      return;
    }
  }
  for (const auto& [key, slot] : *doc->Printers) {
    if (!config::isSlotKey(key)) {
      res.fail(400, "unknown slot " + key);
      return;
    }
    if (!config::validDither(slot.Dither)) {
      res.fail(400, "invalid dither " + slot.Dither);
      return;
    }
  }
  if (doc->PrintConfirmSeconds && !config::validPrintConfirmSeconds(*doc->PrintConfirmSeconds)) {
    res.fail(400, cat("invalid print_confirm_seconds ", *doc->PrintConfirmSeconds));
    return;
  }
  // Trusted origins are stored in their normal form. Remote administration is not
  // changed through the API: only the file on this computer turns it on.
  std::optional<std::vector<std::string>> origins;
  if (doc->AllowedOrigins) {
    // An absent list leaves origins unset and the stored list alone, whereas an empty list given
    // in the request clears the stored one.
    origins.emplace();
    for (const auto& entry : *doc->AllowedOrigins) {
      auto normal = http::normalOrigin(entry, true);
      if (!normal) {
        res.fail(400, "invalid origin " + entry);
        return;
      }
      // Duplicates are looked for after normalising, so two spellings of one origin are stored
      // once, at the place of the first.
      if (std::find(origins->begin(), origins->end(), *normal) == origins->end()) origins->push_back(*normal);
    }
  }
  // Merges the request into the stored configuration: slots it does not name keep their values,
  // and the other settings change only when given. A slot it does name is replaced as a whole, not
  // field by field.
  auto saved = config::printerStore->Update([&](config::Config& next) {
    for (const auto& [key, slot] : *doc->Printers) next.Printers[key] = slot;
    if (doc->AutoUpdate) next.AutoUpdate = doc->AutoUpdate;
    if (doc->Beep) next.Beep = doc->Beep;
    if (doc->CashDrawer) next.CashDrawer = doc->CashDrawer;
    if (origins) next.AllowedOrigins = *origins;
    if (doc->PrintConfirmSeconds) next.PrintConfirmSeconds = doc->PrintConfirmSeconds;
  });
  if (!saved) {
    logf("CONFIG_ERROR: save: ", saved.error().text());
    analytics::capture("POS_CONFIG_SAVE_ERROR", Json::object({{"error", saved.error().text()}}));
    res.fail(500, "Failed to save config");
    return;
  }
  // Answers with the configuration that Update returned, so the caller also sees the settings it
  // did not send.
  res.json(200, sortedObject({{"data", config::configToJson(*saved)}, {"success", true}}));
}

void handleGetOrigins(const http::OriginLog& log, const http::Request&, http::Response& res) {
  // Read once before the loop, so all entries are judged against the same list.
  auto allowed = config::printerStore->Get().AllowedOrigins;
  Json data = Json::array();
  for (const auto& e : log.entries()) {
    data.push_back(sortedObject({{"calls", e.calls},
                                 {"last_seen", formatDateTime(platform::localTime(e.last))},
                                 {"listed", http::originListed(allowed, e.origin)},
                                 {"origin", e.origin}}));
  }
  res.json(200, sortedObject({{"data", std::move(data)}, {"success", true}}));
}

void handleGetJobs(const print::JobHistory& history, const print::PreviewStore& previews, const http::Request&,
                   http::Response& res) {
  // The history and the pictures are separate stores, joined here by the job's id.
  Json data = Json::array();
  for (const auto& outcome : history.newestFirst())
    data.push_back(print::jobOutcomeToJson(outcome, previews.pages(outcome.id)));
  res.json(200, sortedObject({{"data", std::move(data)}, {"success", true}}));
}

void handleJobPreview(const print::PreviewStore& previews, const http::Request& req, http::Response& res) {
  // The path is /jobs/<id>/preview.png.
  constexpr std::string_view prefix = "/jobs/";
  const std::string_view path = req.path;
  // For /jobs/42/preview.png the prefix is 6 characters long and the next slash is at 8, so the id
  // is the 2 characters "42". This relies on the path having that form already.
  const std::string id(path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size()));
  std::size_t page = 1;
  if (auto n = req.query("page")) {
    const auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), page);
    // The whole value must be a number from 1: "2x" stops before its end, "-1" does not parse as
    // unsigned, and "0" fails the last test.
    if (ec != std::errc() || end != n->data() + n->size() || page < 1) {
      res.fail(400, cat("invalid page ", quote(*n)));
      return;
    }
  }
  auto png = previews.page(id, page);
  if (!png) {
    // Tells a job with no pictures kept from one that has pictures but not this page.
    res.fail(404, previews.pages(id) == 0 ? cat("no preview of job ", quote(id))
                                          : cat("job ", quote(id), " has no page ", page));
    return;
  }
  // A job's pages never change and its id is not used again (ids start at random in each
  // process), so the history's thumbnails need not be fetched again on every refresh.
  res.setHeader("Cache-Control", "private, max-age=86400, immutable");
  // Built from the iterators, so zero bytes inside the PNG do not cut it short.
  res.data(200, "image/png", std::string(png->begin(), png->end()));
}

}  // namespace quelta::api

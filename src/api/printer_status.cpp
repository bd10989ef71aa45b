// GET /printers/status: how the printer of each slot and of the cash drawer stands, as
// the spooler reports it.
#include <algorithm>
#include <future>
#include <map>
#include <system_error>

#include "api/api.h"
#include "base/text.h"
#include "config/config.h"
#include "core/log.h"
#include "spooler/direct.h"
#include "spooler/spooler.h"
#include "spooler/transport.h"

namespace quelta::api {

namespace {

using Clock = std::chrono::steady_clock;

Json entry(const std::string& printer, std::string_view state, const std::vector<std::string>& reasons,
           std::int64_t pendingJobs) {
  return sortedObject({{"pending_jobs", pendingJobs},
                       {"printer_name", printer},
                       {"reasons", Json(reasons)},
                       {"state", std::string(state)}});
}

Json errorEntry(const std::string& printer, const std::string& reason) {
  return entry(printer, "error", {reason}, 0);
}

// The language a slot's printer speaks: TSPL for labels, ESC/POS for the rest.
spooler::DeviceLanguage slotLanguage(std::string_view slot) {
  return slot == "label" ? spooler::DeviceLanguage::tspl : spooler::DeviceLanguage::escpos;
}

// The spooler's answer for one printer and when it came.
struct Answer {
  Result<spooler::PrinterStatus> status;
  Clock::time_point at;
};

}  // namespace

Json printerStatusData(std::chrono::milliseconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  const config::Config cfg = config::printerStore->Get();

  // Slot -> printer name, the drawer last; each name is asked once however many slots
  // share it, a printer reached directly in the language of the first slot that names it.
  std::vector<std::pair<std::string, std::string>> slots;
  for (auto key : config::slotKeys) {
    auto it = cfg.Printers.find(std::string(key));
    slots.emplace_back(std::string(key), it == cfg.Printers.end() ? std::string() : it->second.PrinterName);
  }
  slots.emplace_back("cash_drawer", config::drawerPrinter(cfg));
  std::vector<std::string> names;
  std::map<std::string, spooler::DeviceLanguage> languages;
  for (const auto& [slot, name] : slots) {
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    languages[name] = slotLanguage(slot);
  }

  std::map<std::string, Json> byName;
  {
    // One thread per printer, all asked at once, each through its transport. The adapters
    // answer within 3 s on their own (their device probe is bounded), and so do printers
    // reached directly (spooler::quickStatusLimits), so the futures' destructors, which join the threads, wait at most
    // about as long as the deadline below: a printer that has not answered by then counts
    // as offline, and its late answer is dropped.
    std::vector<std::future<Answer>> asked;
    asked.reserve(names.size());
    for (const auto& name : names) {
      try {
        asked.push_back(std::async(std::launch::async, [name, language = languages.at(name)] {
          auto status = spooler::schemeOf(name).transport.status(name, language);
          return Answer{std::move(status), Clock::now()};
        }));
      } catch (const std::system_error& e) {
        asked.emplace_back();  // no thread: judged below
        byName[name] = errorEntry(name, std::string("status query not started: ") + e.what());
      }
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (!asked[i].valid()) continue;
      if (asked[i].wait_until(deadline) != std::future_status::ready) {
        byName[name] = entry(name, "offline", {"no-answer"}, 0);
        continue;
      }
      Answer a = asked[i].get();
      if (a.at > deadline)
        byName[name] = entry(name, "offline", {"no-answer"}, 0);
      else if (!a.status)
        byName[name] = errorEntry(name, a.status.error().text());
      else
        byName[name] = entry(name, spooler::stateName(a.status->state), a.status->reasons, a.status->pendingJobs);
    }
  }  // the threads still running are joined here

  std::map<std::string, Json> data;
  for (const auto& [slot, name] : slots)
    data[slot] = name.empty() ? entry("", "unconfigured", {}, 0) : byName.at(name);
  return sortedObject(std::move(data));
}

void handlePrinterStatus(const http::Request&, http::Response& res) {
  res.json(200, sortedObject({{"data", printerStatusData(printerStatusWait)}, {"success", true}}));
}

void handlePrinterTest(const http::Request& req, http::Response& res) {
  auto body = parseFirstJsonValue(req.body);
  if (!body || !body->is_object()) return res.fail(400, "invalid request");
  std::string name, slot = "payment";
  if (auto it = body->find("printer_name"); it != body->end() && it->is_string()) name = it->get<std::string>();
  if (auto it = body->find("printer_type"); it != body->end() && !it->is_null()) {
    if (!it->is_string() || !config::isSlotKey(it->get<std::string>())) return res.fail(400, "unknown printer_type");
    slot = it->get<std::string>();
  }
  if (!spooler::parseDirectName(name)) return res.fail(400, "invalid network printer address");

  auto asked = spooler::directStatus(name, slotLanguage(slot), std::chrono::milliseconds(0), spooler::quickStatusLimits);
  Json data = asked ? entry(name, spooler::stateName(asked->status.state), asked->status.reasons,
                            asked->status.pendingJobs)
                    : errorEntry(name, asked.error().text());
  logf("PRINTER_TEST: ", logText(name), " from ", logText(req.clientIP), " - ", data.at("state").get<std::string>());
  res.json(200, sortedObject({{"data", std::move(data)}, {"success", true}}));
}

}  // namespace quelta::api

// POST /config: the body merged into the stored configuration. An accepted body is
// answered with the configuration now stored, and the file holds exactly that; a refused
// body leaves memory and file as they were.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/api.h"
#include "base/json.h"
#include "config/config.h"
#include "core/files.h"
#include "fuzz_support.h"
#include "http/http.h"

// Each input starts from the same saved baseline, goes to the handler as a request body, and is
// then judged by the status: a 200 has store, file and answer compared with one another, any other
// status has store and file compared with the baseline. The handler is passed no store, so the
// global one must be set before the call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelta;
  static const auto path = fuzz::scratchDir() / "post-config.json";
  if (!config::printerStore) config::printerStore = std::shared_ptr<config::ConfigStore>(config::NewConfigStore(path));
  config::Config start = config::DefaultConfig();
  start.Printers["kitchen"] = config::SlotConfig{"Kitchen", true, "K58", ""};
  start.CashDrawer = config::CashDrawerConfig{"Kitchen", 5};
  // Undoes what an earlier accepted body stored; otherwise a failure could depend on the inputs
  // run before it.
  if (!config::printerStore->Set(start)) fuzz::broken("the scratch configuration cannot be saved");
  auto before = readWholeFile(path);

  http::Request req;
  req.method = "POST";
  req.path = "/config";
  req.protocol = "HTTP/1.1";
  req.body = std::string(fuzz::asText(data, size));
  http::Response res;
  api::handlePostConfig(req, res);

  auto answer = parseJsonDocument(res.body);
  if (!answer || !answer->is_object() || !answer->contains("success")) fuzz::broken("answer is not the envelope");
  config::Config now = config::printerStore->Get();
  if (res.status == 200) {
    // A second store reads the file afresh, so a change that reached only memory shows up.
    config::ConfigStore reloaded(path);
    if (!(reloaded.Get() == now)) fuzz::broken("the file does not hold the stored configuration");
    if ((*answer)["data"] != config::configToJson(now)) fuzz::broken("the answer is not the stored configuration");
    for (auto key : config::slotKeys)
      if (!now.Printers.contains(std::string(key))) fuzz::broken("a slot went missing");
    // Every slot was found above, so an equal count rules out extra keys.
    if (now.Printers.size() != config::slotKeys.size()) fuzz::broken("a slot that does not exist was stored");
  } else {
    if (res.status != 400) fuzz::broken("a refused body is not a 400");
    if (!(now == start)) fuzz::broken("a refused body changed the configuration");
    // An unreadable file counts as empty on both sides.
    if (readWholeFile(path).value_or("") != before.value_or("")) fuzz::broken("a refused body changed the file");
  }
  return 0;
}

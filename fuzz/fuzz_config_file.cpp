// config.json as the store loads it at start-up: any file gives a usable configuration
// with the four slots, and saving that configuration and loading it again gives it back.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "core/files.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelta;
  auto path = fuzz::scratchDir() / "config.json";
  fuzz::writeFile(path, fuzz::asText(data, size));
  config::ConfigStore loaded(path);
  config::Config c = loaded.Get();
  for (auto key : config::slotKeys)
    if (!c.Printers.contains(std::string(key))) fuzz::broken("a slot is missing after loading");
  (void)config::autoUpdateEnabled(c);
  (void)config::beepEnabled(c);
  (void)config::drawerPin(c);
  (void)config::drawerPrinter(c);
  (void)config::configToJson(c);

  auto again = fuzz::scratchDir() / "config-again.json";
  fuzz::writeFile(again, config::encodeConfigFile(c));
  config::ConfigStore reloaded(again);
  if (!(reloaded.Get() == c)) fuzz::broken("saved configuration loads back differently");
  return 0;
}

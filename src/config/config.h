// The configuration: which printer serves each slot, how it prints, the beep, the cash
// drawer, automatic updates and who may drive the agent (trusted web origins, remote
// administration); its file config.json beside the program; and the guarded store
// through which the rest of the agent reads and changes it.
#pragma once

#include <array>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quelta::config {

// The four printer slots of the point-of-sale application, in this order.
inline constexpr std::array<std::string_view, 4> slotKeys = {"payment", "kitchen", "complete",
                                                             "label"};
bool isSlotKey(std::string_view key);

struct SlotConfig {
  std::string PrinterName;  // empty: not configured
  bool Reverse = false;
  std::string PaperSize;  // "K80", "K76", "K58", "50x30", "60x40"; not checked here
  std::string Dither;     // how grey becomes dots: one of ditherNames, empty for "none"
  bool operator==(const SlotConfig&) const = default;
};

// The dithering modes a slot may name, the default first.
inline constexpr std::array<std::string_view, 4> ditherNames = {"none", "floyd-steinberg", "atkinson", "ordered"};
// Empty or one of ditherNames.
bool validDither(std::string_view name);

struct CashDrawerConfig {
  std::string PrinterName;  // empty: no drawer
  int64_t Pin = 0;          // 0 counts as 2
  bool operator==(const CashDrawerConfig&) const = default;
};

struct Config {
  std::map<std::string, SlotConfig> Printers;  // always holds the four slot keys once loaded
  std::optional<bool> AutoUpdate;              // absent: on
  std::optional<bool> Beep;                    // absent: off
  std::optional<CashDrawerConfig> CashDrawer;  // absent: no drawer
  // Web origins ("https://pos.example.com") and subdomain patterns ("https://*.example.com")
  // whose pages may call the agent; empty: every origin may.
  std::vector<std::string> AllowedOrigins;
  std::optional<bool> RemoteAdmin;  // absent: off; the administrative routes serve loopback only
  // "print_confirm_seconds": how long a printer has to take a job after the spooler accepted
  // it (0..600; 0: not followed). Absent: defaultPrintConfirmSeconds.
  std::optional<int64_t> PrintConfirmSeconds;
  bool operator==(const Config&) const = default;
};

inline constexpr int64_t defaultPrintConfirmSeconds = 20;
inline constexpr int64_t maxPrintConfirmSeconds = 600;
// Whether a value of print_confirm_seconds may be stored: 0..600.
bool validPrintConfirmSeconds(int64_t seconds);

// The four empty slots, and the trusted origins of the build (QUELTA_ALLOWED_ORIGINS).
Config DefaultConfig();
// The entries of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> splitOriginList(std::string_view list);

bool autoUpdateEnabled(const Config& c);
bool remoteAdminEnabled(const Config& c);
bool beepEnabled(const Config& c);
int64_t drawerPin(const Config& c);
std::string drawerPrinter(const Config& c);
// The confirmation time in seconds: the stored value, else 20.
int64_t printConfirmSeconds(const Config& c);

// A configuration as a JSON document states it: what is absent or null stays empty.
struct ConfigDocument {
  std::optional<std::map<std::string, SlotConfig>> Printers;
  std::optional<bool> AutoUpdate;
  std::optional<bool> Beep;
  std::optional<CashDrawerConfig> CashDrawer;
  std::optional<std::vector<std::string>> AllowedOrigins;
  std::optional<bool> RemoteAdmin;
  std::optional<int64_t> PrintConfirmSeconds;  // any integer; its range is the caller's check
};
// Decodes a parsed JSON value. Record keys match without regard to letter case (an exact
// match preferred), unknown keys are ignored, a later key wins; any value of the wrong
// type anywhere is an error.
Result<ConfigDocument> decodeConfigDocument(const Json& value);

// The configuration as JSON, fields in their declared order, slots alphabetical,
// optional values left out when absent and the trusted origins when there are none (so
// a file without them is written as before); print_confirm_seconds last, and only when it
// is not the default.
Json configToJson(const Config& c);
// The file form: indented by two spaces, no line break after the closing brace.
std::string encodeConfigFile(const Config& c);

class ConfigStore {
 public:
  // Loads the file; a missing, unreadable or malformed file leaves the defaults.
  explicit ConfigStore(std::filesystem::path path);

  // A deep copy of the current configuration.
  Config Get() const;
  // Writes the configuration through path + ".tmp" and a rename, then makes it current.
  // On an error nothing changes in memory.
  Status Set(Config c);
  // Reads, changes and saves as one step under the writer lock, so that changes made at
  // the same time are applied one after the other; returns what was saved. On an error
  // nothing changes in memory.
  Result<Config> Update(const std::function<void(Config&)>& change);
  // The slot stored under exactly that key.
  std::pair<SlotConfig, bool> Resolve(std::string_view printerType) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  mutable std::shared_mutex mu_;
  std::filesystem::path path_;
  Config cfg_;
};

std::unique_ptr<ConfigStore> NewConfigStore(std::filesystem::path path);

// The process's one store: a seam (app/seams.h), installed by initConfigStore at start-up.
extern std::shared_ptr<ConfigStore> printerStore;
// config.json beside the program (or in the working directory when its path is unknown).
std::filesystem::path configPathNextToExe();
void initConfigStore();

}  // namespace quelta::config

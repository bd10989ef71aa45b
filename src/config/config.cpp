// The configuration record, its JSON forms, config.json and the guarded store.
#include "config/config.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/text.h"
#include "core/buildinfo.h"
#include "core/files.h"
#include "platform/platform.h"

namespace quelta::config {

// Compares exactly, so "Kitchen" is not a slot key although record field names are matched without
// regard to case.
bool isSlotKey(std::string_view key) {
  for (auto k : slotKeys)
    if (k == key) return true;
  return false;
}

std::vector<std::string> splitOriginList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, which is the last entry;
    // the list is then emptied to end the loop.
    std::string item = trimSpace(list.substr(0, comma));
    if (!item.empty()) out.push_back(std::move(item));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

Config DefaultConfig() {
  Config c;
  // Seeding all the slots here is what lets the store's constructor lay a partial file over them
  // and still hold every slot key.
  for (auto k : slotKeys) c.Printers.emplace(std::string(k), SlotConfig{});
  c.AllowedOrigins = splitOriginList(build::allowedOrigins);
  return c;
}

bool autoUpdateEnabled(const Config& c) { return !c.AutoUpdate.has_value() || *c.AutoUpdate; }
bool remoteAdminEnabled(const Config& c) { return c.RemoteAdmin.value_or(false); }
bool beepEnabled(const Config& c) { return c.Beep.value_or(false); }
int64_t drawerPin(const Config& c) {
  // A drawer without a pin and one with pin 0 both give 2, so callers need not know about the
  // stored 0.
  if (c.CashDrawer && c.CashDrawer->Pin != 0) return c.CashDrawer->Pin;
  return 2;
}
std::string drawerPrinter(const Config& c) {
  return c.CashDrawer ? c.CashDrawer->PrinterName : std::string();
}
bool validPrintConfirmSeconds(int64_t seconds) { return seconds >= 0 && seconds <= maxPrintConfirmSeconds; }
int64_t printConfirmSeconds(const Config& c) { return c.PrintConfirmSeconds.value_or(defaultPrintConfirmSeconds); }

namespace {

// The shared cause of every type error here. Since wrongType() wraps it, is() recognises such an
// error whatever field name its text carries.
const Error errWrongType("json: value of the wrong type");

// Calls fn(fieldIndex, value) for each member of `obj` that names one of `fields`,
// in reading order; an exact name match wins over a case-insensitive one.
template <size_t N, class Fn>
Status forFields(const Json& obj, const std::array<std::string_view, N>& fields, Fn&& fn) {
  // The exact match is preferred per member, not across the object: with {"pin":2,"PIN":5} both
  // members reach fn in turn, and 5 remains.
  for (const auto& [key, value] : obj.items()) {
    int found = -1;
    for (size_t i = 0; i < N; ++i)
      if (fields[i] == key) found = static_cast<int>(i);
    if (found < 0)
      for (size_t i = 0; i < N && found < 0; ++i)
        if (equalsFoldAscii(fields[i], key)) found = static_cast<int>(i);
    if (found < 0) continue;
    // The first failure ends the walk, but fields read before it have already been written to
    // their target. Callers therefore decode into a local object and drop it on an error.
    if (auto st = fn(static_cast<size_t>(found), value); !st) return st;
  }
  return {};
}

Status wrongType(std::string_view what) {
  return std::unexpected(Error::wrap(cat("field ", what), errWrongType));
}

// A null leaves a plain value as it was.
Status readString(const Json& v, std::string& out, std::string_view what) {
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongType(what);
  out = v.get<std::string>();
  return {};
}
Status readBool(const Json& v, bool& out, std::string_view what) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return wrongType(what);
  out = v.get<bool>();
  return {};
}
Status readInt(const Json& v, int64_t& out, std::string_view what) {
  if (v.is_null()) return {};
  // The library counts unsigned numbers as integers too, and its parser gives non-negative numbers
  // as unsigned. This branch thus takes the signed ones, and the next one takes the rest after
  // checking that they fit.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  // Floating-point numbers end here as well, so 2.0 is refused where 2 is accepted.
  return wrongType(what);
}
// A null empties an optional value.
Status readOptBool(const Json& v, std::optional<bool>& out, std::string_view what) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  if (auto st = readBool(v, b, what); !st) return st;
  out = b;
  return {};
}

// The positions in these arrays are the indexes the decoders switch on. Reordering or inserting a
// name means changing the matching cases as well.
constexpr std::array<std::string_view, 4> slotFields = {"printer_name", "reverse", "paper_size", "dither"};
constexpr std::array<std::string_view, 2> drawerFields = {"printer_name", "pin"};
constexpr std::array<std::string_view, 7> configFields = {"printers",    "auto_update",     "beep",
                                                          "cash_drawer", "allowed_origins", "remote_admin",
                                                          "print_confirm_seconds"};

Status decodeSlot(const Json& v, SlotConfig& s) {
  // A null slot keeps its default values, yet the caller still stores it under its key.
  if (v.is_null()) return {};
  if (!v.is_object()) return wrongType("printers");
  return forFields(v, slotFields, [&](size_t i, const Json& f) -> Status {
    switch (i) {
      case 0: return readString(f, s.PrinterName, "printer_name");
      case 1: return readBool(f, s.Reverse, "reverse");
      case 2: return readString(f, s.PaperSize, "paper_size");
      default: return readString(f, s.Dither, "dither");
    }
  });
}

// A list of strings; a null empties it.
Status readStringList(const Json& v, std::optional<std::vector<std::string>>& out, std::string_view what) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return wrongType(what);
  // Items are gathered aside, so a wrong one leaves `out` as it was. A null inside the list is an
  // error, unlike a null in place of the list.
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return wrongType(what);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status decodeDrawer(const Json& v, CashDrawerConfig& d) {
  // Null counts as a wrong type here; the caller deals with it beforehand by removing the drawer.
  if (!v.is_object()) return wrongType("cash_drawer");
  return forFields(v, drawerFields, [&](size_t i, const Json& f) -> Status {
    return i == 0 ? readString(f, d.PrinterName, "printer_name") : readInt(f, d.Pin, "pin");
  });
}

}  // namespace

Result<ConfigDocument> decodeConfigDocument(const Json& value) {
  ConfigDocument doc;
  if (value.is_null()) return doc;
  if (!value.is_object()) return fail(Error::wrap("config", errWrongType));
  auto st = forFields(value, configFields, [&](size_t i, const Json& f) -> Status {
    switch (i) {
      case 0: {
        if (f.is_null()) {
          doc.Printers.reset();
          return {};
        }
        if (!f.is_object()) return wrongType("printers");
        // A second "printers" member adds to the map the first one made.
        if (!doc.Printers) doc.Printers.emplace();
        for (const auto& [key, slotValue] : f.items()) {
          // Each slot starts from defaults, so a key repeated in a later "printers" member
          // replaces the earlier slot whole instead of merging its fields. Keys outside slotKeys
          // are kept too.
          SlotConfig slot;
          if (auto s = decodeSlot(slotValue, slot); !s) return s;
          (*doc.Printers)[key] = std::move(slot);
        }
        return {};
      }
      case 1: return readOptBool(f, doc.AutoUpdate, "auto_update");
      case 2: return readOptBool(f, doc.Beep, "beep");
      case 4: return readStringList(f, doc.AllowedOrigins, "allowed_origins");
      case 5: return readOptBool(f, doc.RemoteAdmin, "remote_admin");
      case 6: {
        // Null has to be caught before readInt, which would leave seconds at 0, and a stored 0
        // means that jobs are not followed rather than that the default applies.
        if (f.is_null()) {
          doc.PrintConfirmSeconds.reset();
          return {};
        }
        int64_t seconds = 0;
        if (auto s = readInt(f, seconds, "print_confirm_seconds"); !s) return s;
        doc.PrintConfirmSeconds = seconds;
        return {};
      }
      default: {
        if (f.is_null()) {
          doc.CashDrawer.reset();
          return {};
        }
        // Starts from a drawer read earlier, for instance under "Cash_Drawer", so a later member
        // changes only the fields it names. Working on a copy keeps the earlier drawer intact if
        // decoding fails.
        CashDrawerConfig d = doc.CashDrawer.value_or(CashDrawerConfig{});
        if (auto s = decodeDrawer(f, d); !s) return s;
        doc.CashDrawer = std::move(d);
        return {};
      }
    }
  });
  if (!st) return fail(st.error());
  return doc;
}

bool validDither(std::string_view name) {
  return name.empty() || std::find(ditherNames.begin(), ditherNames.end(), name) != ditherNames.end();
}

Json configToJson(const Config& c) {
  Json printers = Json::object();
  for (const auto& [key, slot] : c.Printers) {
    Json s = Json::object();
    s["printer_name"] = slot.PrinterName;
    if (slot.Reverse) s["reverse"] = true;
    if (!slot.PaperSize.empty()) s["paper_size"] = slot.PaperSize;
    // "none" and empty mean the same mode, so neither is written; a slot stored with "none" reads
    // back as empty.
    if (!slot.Dither.empty() && slot.Dither != ditherNames[0]) s["dither"] = slot.Dither;
    printers[key] = std::move(s);
  }
  Json out = Json::object();
  out["printers"] = std::move(printers);
  if (c.AutoUpdate) out["auto_update"] = *c.AutoUpdate;
  if (c.Beep) out["beep"] = *c.Beep;
  if (c.CashDrawer) {
    Json d = Json::object();
    d["printer_name"] = c.CashDrawer->PrinterName;
    // Tests the raw field, not drawerPin(), so an unset pin stays unset in the file instead of
    // being fixed at 2.
    if (c.CashDrawer->Pin != 0) d["pin"] = c.CashDrawer->Pin;
    out["cash_drawer"] = std::move(d);
  }
  if (!c.AllowedOrigins.empty()) out["allowed_origins"] = c.AllowedOrigins;
  if (c.RemoteAdmin) out["remote_admin"] = *c.RemoteAdmin;
  if (c.PrintConfirmSeconds && *c.PrintConfirmSeconds != defaultPrintConfirmSeconds)
    out["print_confirm_seconds"] = *c.PrintConfirmSeconds;
  return out;
}

std::string encodeConfigFile(const Config& c) { return encodeJson(configToJson(c), 2); }

// The defaults are in place before the file is read, so each early return leaves a complete
// configuration. Nothing is applied until the whole document has decoded, and a document without
// "printers" is ignored altogether, its other fields included.
ConfigStore::ConfigStore(std::filesystem::path path) : path_(std::move(path)), cfg_(DefaultConfig()) {
  auto text = readWholeFile(path_);
  if (!text) return;
  auto parsed = parseJsonDocument(*text);
  if (!parsed) return;
  auto doc = decodeConfigDocument(*parsed);
  if (!doc || !doc->Printers) return;
  // Slots from the file replace the defaults key by key; those it does not mention stay present
  // and empty.
  for (auto& [key, slot] : *doc->Printers) cfg_.Printers[key] = std::move(slot);
  cfg_.AutoUpdate = doc->AutoUpdate;
  cfg_.Beep = doc->Beep;
  cfg_.CashDrawer = doc->CashDrawer;
  // A file that names no trusted origin keeps those of the build.
  if (doc->AllowedOrigins && !doc->AllowedOrigins->empty()) cfg_.AllowedOrigins = std::move(*doc->AllowedOrigins);
  cfg_.RemoteAdmin = doc->RemoteAdmin;
  // A value out of range counts as absent: the default.
  if (doc->PrintConfirmSeconds && validPrintConfirmSeconds(*doc->PrintConfirmSeconds))
    cfg_.PrintConfirmSeconds = doc->PrintConfirmSeconds;
}

// The copy is made while the lock is held, so the caller gets a consistent snapshot that later
// changes do not touch.
Config ConfigStore::Get() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

Status ConfigStore::Set(Config c) {
  // The writer lock covers the file write as well as the assignment, so two savers cannot leave
  // the file with one configuration and memory with the other. Readers wait meanwhile.
  std::unique_lock lock(mu_);
  std::string bytes = encodeConfigFile(c);
  if (auto st = atomicWriteFile(path_, bytes); !st) return st;
  cfg_ = std::move(c);
  return {};
}

Result<Config> ConfigStore::Update(const std::function<void(Config&)>& change) {
  std::unique_lock lock(mu_);
  Config next = cfg_;
  // Runs with the writer lock held and must not call this store's Get, Set, Update or Resolve, as
  // the mutex is not recursive. It edits a copy, so a failed write or an exception leaves cfg_ as
  // it was.
  change(next);
  if (auto st = atomicWriteFile(path_, encodeConfigFile(next)); !st) return fail(st.error());
  cfg_ = next;
  return next;
}

std::pair<SlotConfig, bool> ConfigStore::Resolve(std::string_view printerType) const {
  std::shared_lock lock(mu_);
  auto it = cfg_.Printers.find(std::string(printerType));
  // The flag tells an unknown key from a slot that exists but has no printer, since both carry an
  // empty PrinterName.
  if (it == cfg_.Printers.end()) return {SlotConfig{}, false};
  return {it->second, true};
}

std::unique_ptr<ConfigStore> NewConfigStore(std::filesystem::path path) {
  return std::make_unique<ConfigStore>(std::move(path));
}

// Null until initConfigStore() has run, so start-up must call that before anything dereferences
// it.
std::shared_ptr<ConfigStore> printerStore;

std::filesystem::path configPathNextToExe() { return pathBesideExe("config.json"); }

void initConfigStore() { printerStore = NewConfigStore(configPathNextToExe()); }

}  // namespace quelta::config

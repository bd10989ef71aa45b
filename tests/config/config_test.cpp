/*
 * Checks how the configuration store loads, changes and saves config.json, and which values apply
 * when keys are absent. The file cases share a fixture with a temporary folder: they write a file
 * by hand or through Set or Update, then often open a second ConfigStore on the same path, which
 * knows only what reached the disk. The written text matters as much as the values, so several
 * cases search for fragments with their exact indentation and key order. Loading has two grades of
 * failure: a value of the wrong type discards the whole file, while a number of seconds out of
 * range discards only itself.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <random>
#include <thread>

#include "core/buildinfo.h"
#include "core/files.h"

namespace fs = std::filesystem;

namespace quelta::config {
namespace {

// Gives each case an empty folder of its own, with no config.json in it, so a store opened on
// file() starts from the defaults until the case writes something.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix: the same case may run in two processes at once (alone and in the
    // shuffled whole-program run).
    dir_ = fs::temp_directory_path() /
           ("quelta-config-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(std::random_device{}()));
    // Clears what an earlier run may have left under the same name, since an old config.json would
    // be loaded as if the case had written it. A folder that does not exist is no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The forms that take an error code do not throw, so trouble in cleaning up cannot fail a case
    // that passed. Owner rights come back first because a folder without them could not be
    // emptied.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "config.json"; }
  void write(const std::string& text) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, before a
    // store opens the file. Opening it also empties what was there, and binary mode keeps each
    // "\n" one byte on Windows.
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A failed read turns into text that no case expects. Checks that a key is absent would pass on
  // that text too, so they come after an ASSERT that the save worked.
  std::string read() { return readWholeFile(file()).value_or("<missing>"); }
  fs::path dir_;
};

// config.json as the store writes it, byte for byte (the end-to-end tests read it too).
const std::string kExample =
    readWholeFile(fs::path(QUELTA_TEST_DATA) / "config" / "example.json").value_or("<no example file>");

TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  ConfigStore store(file());
  Config c = store.Get();
  EXPECT_EQ(c, DefaultConfig());
  EXPECT_EQ(c.Printers.size(), 4u);
  EXPECT_TRUE(autoUpdateEnabled(c));
  EXPECT_FALSE(beepEnabled(c));
  EXPECT_EQ(drawerPin(c), 2);
  EXPECT_EQ(drawerPrinter(c), "");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFileTest, SavedFileIsByteIdenticalToTheDocumentedForm) {
  ConfigStore store(file());
  Config c = DefaultConfig();
  c.Printers["kitchen"].PrinterName = "Kitchen 80";
  // In order: printer name, reverse, paper size, dither.
  c.Printers["label"] = {"Label 1", true, "50x30", ""};
  c.Printers["payment"] = {"Front 80", false, "K80", ""};
  c.AutoUpdate = true;
  c.Beep = false;
  c.CashDrawer = CashDrawerConfig{"Front 80", 5};
  ASSERT_TRUE(store.Set(c));
  EXPECT_EQ(read(), kExample);
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
  // And it loads back to the same record.
  EXPECT_EQ(ConfigStore(file()).Get(), c);
}

// One bad value costs the whole file, good keys included: with "printers" null the "beep" beside
// it is dropped too. The same goes for a missing "printers", a root that is no object, text after
// the closing brace and bytes that are not UTF-8.
TEST_F(ConfigFileTest, LoadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ignored;  // whole file ignored: defaults
  } cases[] = {
      {"garbage", "not json at all", true},
      {"empty", "", true},
      {"array", "[1,2]", true},
      {"no printers", R"({"auto_update": false})", true},
      {"null printers", R"({"printers": null, "beep": true})", true},
      {"pin as text", R"({"printers": {}, "cash_drawer": {"printer_name": "x", "pin": "5"}})", true},
      {"pin as float", R"({"printers": {}, "cash_drawer": {"pin": 5.5}})", true},
      {"reverse as text", R"({"printers": {"label": {"reverse": "yes"}}})", true},
      {"slot as list", R"({"printers": {"label": []}})", true},
      {"trailing data", R"({"printers": {}} {"x":1})", true},
      {"invalid utf8", "{\"printers\": {\"kitchen\": {\"printer_name\": \"\xff\"}}}", true},
      {"only kitchen", R"({"printers": {"kitchen": {"printer_name": "K"}}})", false},
  };
  for (const auto& c : cases) {
    write(c.text);
    Config got = ConfigStore(file()).Get();
    if (c.ignored) {
      EXPECT_EQ(got, DefaultConfig()) << c.name;
    } else {
      // Being different from the defaults is enough here, since the named kitchen printer can only
      // have come from the file.
      EXPECT_NE(got, DefaultConfig()) << c.name;
    }
    // Loading must not repair or rewrite the file, so that a user's broken edit can still be
    // rescued by hand.
    EXPECT_EQ(read(), c.text) << c.name << ": a bad file stays until the next save";
  }
}

TEST_F(ConfigFileTest, OneSlotFileFillsTheOthersAndKeepsExtraSlots) {
  write(R"({"printers": {"kitchen": {"printer_name": "Bếp"}, "bar": {"printer_name": "B"}},
            "beep": true})");
  ConfigStore store(file());
  Config c = store.Get();
  // The four standard slots plus "bar"; "kitchen" is one of the four. The count comes before the
  // lookups with [], as those may add a missing slot and hide that loading did not fill it in.
  EXPECT_EQ(c.Printers.size(), 5u);
  EXPECT_EQ(c.Printers["kitchen"].PrinterName, "Bếp");
  EXPECT_EQ(c.Printers["payment"], SlotConfig{});
  EXPECT_TRUE(beepEnabled(c));
  auto [bar, found] = store.Resolve("bar");
  EXPECT_TRUE(found);
  EXPECT_EQ(bar.PrinterName, "B");
  ASSERT_TRUE(store.Set(c));
  EXPECT_NE(read().find("\"bar\""), std::string::npos);
}

// Within a slot "Printer_Name" is followed by "printer_name", and the second wins; "PRINTER_NAME"
// alone still counts. "Kitchen" and "kitchen" stay two slots, because slot keys are data and not
// field names.
TEST_F(ConfigFileTest, KeysMatchWithoutCaseExactPreferredLaterWins) {
  write(R"({"PRINTERS": {"Kitchen": {"Printer_Name": "a", "printer_name": "b"},
                          "kitchen": {"PRINTER_NAME": "c", "REVERSE": true}},
            "Beep": true, "beep": false,
            "cash_drawer": {"PIN": 5}})");
  ConfigStore store(file());
  Config c = store.Get();
  EXPECT_EQ(c.Printers["Kitchen"].PrinterName, "b");
  EXPECT_EQ(c.Printers["kitchen"].PrinterName, "c");
  EXPECT_TRUE(c.Printers["kitchen"].Reverse);
  // Compares with the optional itself: the value must be a stored false, whereas beepEnabled would
  // also answer false for an absent key.
  EXPECT_EQ(c.Beep, false);
  EXPECT_EQ(drawerPin(c), 5);
  EXPECT_EQ(drawerPrinter(c), "");
  // Slot keys themselves are exact.
  EXPECT_FALSE(store.Resolve("Payment").second);
  EXPECT_TRUE(store.Resolve("payment").second);
}

TEST_F(ConfigFileTest, DefaultSlotsWriteOnlyTheirName) {
  ConfigStore store(file());
  Config c = store.Get();
  c.Printers["label"] = {"L", false, "", ""};
  ASSERT_TRUE(store.Set(c));
  // The brace closes right after the name, which leaves no room for keys about reverse, paper size
  // or dither.
  EXPECT_NE(read().find("\"label\": {\n      \"printer_name\": \"L\"\n    }"), std::string::npos) << read();
}

// A slot's dithering mode is written only when it is not the threshold, after the slot's
// other keys, and read back as written.
TEST_F(ConfigFileTest, DitherIsWrittenOnlyWhenNotTheDefault) {
  ConfigStore store(file());
  Config c = store.Get();
  c.Printers["label"] = {"L", false, "50x30", "atkinson"};
  c.Printers["payment"] = {"P", false, "", "none"};
  ASSERT_TRUE(store.Set(c));
  EXPECT_NE(read().find("\"paper_size\": \"50x30\",\n      \"dither\": \"atkinson\""), std::string::npos) << read();
  // "none" was set on the payment slot, yet must not reach the file.
  EXPECT_EQ(read().find("\"none\""), std::string::npos) << read();
  EXPECT_EQ(ConfigStore(file()).Get().Printers["label"].Dither, "atkinson");
  for (std::string_view name : ditherNames) EXPECT_TRUE(validDither(name)) << name;
  EXPECT_TRUE(validDither(""));
  // Values are matched with their case, unlike the keys of the file.
  EXPECT_FALSE(validDither("Atkinson"));
}

TEST_F(ConfigFileTest, HtmlCharactersAreEscapedInTheFile) {
  ConfigStore store(file());
  Config c = store.Get();
  c.Printers["kitchen"].PrinterName = "<b>&";
  ASSERT_TRUE(store.Set(c));
  EXPECT_NE(read().find(R"("\u003cb\u003e\u0026")"), std::string::npos);
  EXPECT_EQ(ConfigStore(file()).Get().Printers["kitchen"].PrinterName, "<b>&");
}

TEST_F(ConfigFileTest, FailedSaveLeavesMemoryAndFileUnchanged) {
  // The missing folder does not trouble the constructor, which falls back to defaults; it makes
  // the save fail, as the store does not create folders.
  ConfigStore store(dir_ / "missing-folder" / "config.json");
  Config before = store.Get();
  Config c = before;
  c.Printers["kitchen"].PrinterName = "K";
  auto st = store.Set(c);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text().empty());
  // The new configuration may replace the one in memory only once it is on disk, or the two would
  // disagree until a restart.
  EXPECT_EQ(store.Get(), before);
}

TEST_F(ConfigFileTest, GetReturnsACopy) {
  ConfigStore store(file());
  Config c = store.Get();
  c.Printers["kitchen"].PrinterName = "changed";
  c.CashDrawer = CashDrawerConfig{"x", 5};
  EXPECT_EQ(store.Get(), DefaultConfig());
}

// Who may drive the agent: written after the documented keys, and only when set, so a
// file without them keeps its bytes.
TEST_F(ConfigFileTest, TrustedOriginsAndRemoteAdministration) {
  ConfigStore store(file());
  Config c = store.Get();
  // Holds for a build whose own origin list is empty, because the defaults take theirs from
  // build::allowedOrigins.
  EXPECT_TRUE(c.AllowedOrigins.empty());
  EXPECT_FALSE(remoteAdminEnabled(c));
  c.Printers["kitchen"].PrinterName = "K";
  c.Beep = true;
  c.AllowedOrigins = {"https://pos.example.com", "https://*.shop.vn"};
  c.RemoteAdmin = true;
  ASSERT_TRUE(store.Set(c));
  std::string text = read();
  EXPECT_NE(text.find("  \"beep\": true,\n  \"allowed_origins\": [\n    \"https://pos.example.com\",\n"
                      "    \"https://*.shop.vn\"\n  ],\n  \"remote_admin\": true\n}"),
            std::string::npos)
      << text;
  Config back = ConfigStore(file()).Get();
  EXPECT_EQ(back, c);
  EXPECT_TRUE(remoteAdminEnabled(back));

  // Empty list and absent flag: neither key is written.
  c.AllowedOrigins.clear();
  // Back to absent, which is not the same as false: a false would be written out.
  c.RemoteAdmin.reset();
  ASSERT_TRUE(store.Set(c));
  EXPECT_EQ(read().find("allowed_origins"), std::string::npos);
  EXPECT_EQ(read().find("remote_admin"), std::string::npos);

  // "remote_admin": false is kept as written.
  write(R"({"printers": {}, "remote_admin": false, "allowed_origins": null})");
  Config off = ConfigStore(file()).Get();
  EXPECT_EQ(off.RemoteAdmin, false);
  EXPECT_FALSE(remoteAdminEnabled(off));
  // A null list reads as an empty one, whereas a null "printers" makes the file ignored.
  EXPECT_TRUE(off.AllowedOrigins.empty());

  // A value of the wrong type makes the whole file ignored, as for any other key.
  for (const char* bad : {R"({"printers": {}, "allowed_origins": "https://pos.example.com"})",
                          R"({"printers": {}, "allowed_origins": ["https://a.example", 5]})",
                          R"({"printers": {}, "remote_admin": "yes"})"}) {
    write(bad);
    EXPECT_EQ(ConfigStore(file()).Get(), DefaultConfig()) << bad;
  }
}

// The default of 20 is left out whether it is unset or given outright. 0 is a value of its own
// that is written and obeyed, unlike a drawer pin of 0, which gives way to the default pin.
TEST_F(ConfigFileTest, PrintConfirmSecondsIsWrittenOnlyWhenNotTheDefault) {
  ConfigStore store(file());
  EXPECT_EQ(printConfirmSeconds(store.Get()), 20);
  Config c = store.Get();
  // Puts a known key last, so that the tails below also show that the seconds come after it.
  c.RemoteAdmin = true;
  struct Case {
    std::optional<int64_t> seconds;
    const char* tail;  // the end of the file; empty: the key is not written
    int64_t effective;
  } cases[] = {
      {std::nullopt, "", 20},
      {20, "", 20},
      {0, "  \"remote_admin\": true,\n  \"print_confirm_seconds\": 0\n}", 0},
      {600, "  \"remote_admin\": true,\n  \"print_confirm_seconds\": 600\n}", 600},
      {45, "  \"remote_admin\": true,\n  \"print_confirm_seconds\": 45\n}", 45},
  };
  for (const auto& k : cases) {
    c.PrintConfirmSeconds = k.seconds;
    ASSERT_TRUE(store.Set(c));
    const std::string text = read();
    if (*k.tail == 0) {
      EXPECT_EQ(text.find("print_confirm_seconds"), std::string::npos) << text;
    } else {
      // Matching the very end also shows that nothing follows the closing brace, not even a
      // newline.
      EXPECT_TRUE(text.ends_with(k.tail)) << text;
    }
    EXPECT_EQ(printConfirmSeconds(ConfigStore(file()).Get()), k.effective) << text;
  }

  // Read without regard to case; a value out of range counts as absent, a value of the
  // wrong type makes the whole file ignored, as for any other key.
  write(R"({"printers": {"kitchen": {"printer_name": "K"}}, "Print_Confirm_Seconds": 7})");
  EXPECT_EQ(printConfirmSeconds(ConfigStore(file()).Get()), 7);
  for (const char* outOfRange : {R"({"printers": {"kitchen": {"printer_name": "K"}}, "print_confirm_seconds": 601})",
                                 R"({"printers": {"kitchen": {"printer_name": "K"}}, "print_confirm_seconds": -1})"}) {
    write(outOfRange);
    Config got = ConfigStore(file()).Get();
    // The name proves that the rest of the file was kept. With 0 and 600 accepted above, 601 and
    // -1 fix the range at 0 to 600.
    EXPECT_EQ(got.Printers["kitchen"].PrinterName, "K") << outOfRange;
    EXPECT_FALSE(got.PrintConfirmSeconds) << outOfRange;
  }
  for (const char* bad : {R"({"printers": {}, "print_confirm_seconds": "20"})",
                          R"({"printers": {}, "print_confirm_seconds": 2.5})",
                          R"({"printers": {}, "print_confirm_seconds": true})"}) {
    write(bad);
    EXPECT_EQ(ConfigStore(file()).Get(), DefaultConfig()) << bad;
  }
}

// Splits at commas, trims the spaces and drops empty pieces, so " , ," gives no origins at all.
TEST(ConfigOriginList, SplitsTheBuildSetting) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ,", {}},
      {"https://pos.example.com", {"https://pos.example.com"}},
      {" https://a.example , http://localhost:3000,,https://*.shop.vn ",
       {"https://a.example", "http://localhost:3000", "https://*.shop.vn"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitOriginList(c.in), c.want) << c.in;
  // This build's own setting is what a missing file gives.
  EXPECT_EQ(DefaultConfig().AllowedOrigins, splitOriginList(build::allowedOrigins));
}

TEST_F(ConfigFileTest, UpdateSavesAndAnswersWhatWasSaved) {
  ConfigStore store(file());
  auto saved = store.Update([](Config& c) { c.Printers["label"].PrinterName = "L"; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Printers["label"].PrinterName, "L");
  EXPECT_EQ(store.Get(), *saved);
  EXPECT_EQ(ConfigStore(file()).Get(), *saved);

  ConfigStore broken(dir_ / "missing-folder" / "config.json");
  auto failed = broken.Update([](Config& c) { c.Beep = true; });
  ASSERT_FALSE(failed);
  // The callback did set Beep, but on a configuration that could not be saved, so nothing of it
  // may remain.
  EXPECT_EQ(broken.Get(), DefaultConfig());
}

// Changes made at the same time each read the configuration the one before saved: none
// is lost, in memory or in the file.
TEST_F(ConfigFileTest, ConcurrentUpdatesLoseNothing) {
  constexpr int rounds = 30;
  for (int round = 0; round < rounds; ++round) {
    ConfigStore store(file());
    // Every round starts with the names cleared in memory and on disk, so a lost update cannot
    // hide behind a name from the round before.
    ASSERT_TRUE(store.Set(DefaultConfig()));
    {
      // A jthread joins when destroyed, so the end of this block waits for all writers before the
      // checks read the result.
      std::vector<std::jthread> writers;
      for (auto key : slotKeys) {
        // The key and round are copied, as the loop moves on while the thread runs; the store may
        // be a reference because it outlives the block.
        writers.emplace_back([&store, key, round] {
          auto st = store.Update([&](Config& c) { c.Printers[std::string(key)].PrinterName = std::to_string(round); });
          EXPECT_TRUE(st);
        });
      }
    }
    for (const Config& c : {store.Get(), ConfigStore(file()).Get()})
      for (auto key : slotKeys) ASSERT_EQ(c.Printers.at(std::string(key)).PrinterName, std::to_string(round)) << key;
  }
}

TEST(ConfigAccessors, Table) {
  struct Case {
    std::optional<bool> autoUpdate, beep;
    std::optional<CashDrawerConfig> drawer;
    bool wantAuto, wantBeep;
    // An absent drawer and a pin of 0 both give 2, while other pins pass through unchanged, even
    // 3.
    int64_t wantPin;
    std::string wantPrinter;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true, false, 2, ""},
      {false, true, CashDrawerConfig{"P", 0}, false, true, 2, "P"},
      {true, false, CashDrawerConfig{"P", 5}, true, false, 5, "P"},
      {std::nullopt, std::nullopt, CashDrawerConfig{"", 3}, true, false, 3, ""},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.AutoUpdate = c.autoUpdate;
    cfg.Beep = c.beep;
    cfg.CashDrawer = c.drawer;
    EXPECT_EQ(autoUpdateEnabled(cfg), c.wantAuto);
    EXPECT_EQ(beepEnabled(cfg), c.wantBeep);
    EXPECT_EQ(drawerPin(cfg), c.wantPin);
    EXPECT_EQ(drawerPrinter(cfg), c.wantPrinter);
  }
}

}  // namespace
}  // namespace quelta::config

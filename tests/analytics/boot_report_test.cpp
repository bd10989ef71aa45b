// The boot report: which slots are configured and missing against the installed
// printers, the event's properties and types, and the single recheck a minute later.
#include <gtest/gtest.h>

#include "analytics/analytics.h"
#include "analytics/boot_report.h"
#include "app/seams.h"
#include "fakes.h"

namespace quelta::analytics::test {
namespace {

using Names = std::vector<std::string>;

// Each test replaces three seams: the printer listing, the config store and the analytics client.
// A test sets the first two through installed() and configure(), then builds or sends a report and
// reads either its JSON or the messages the recording client kept. Both helpers may be called
// again within a test, and the last call counts.
class BootReport : public ::testing::Test {
 protected:

  // The store with these slots (slot key -> printer name).
  void configure(const std::map<std::string, std::string>& slots) {
    // A new store filled from the default config on each call, so slots of an earlier table row do
    // not carry over.
    auto store = std::make_shared<config::ConfigStore>(dir_.path() / "config.json");
    config::Config cfg = config::DefaultConfig();
    for (const auto& [k, v] : slots) cfg.Printers[k].PrinterName = v;
    // A fatal assertion leaves only this helper: if Set fails, the seam keeps its former store and
    // the test body runs on.
    ASSERT_TRUE(store->Set(cfg));
    seams::printerStore = store;
  }
  void installed(Result<Names> names) {
    // Captured by value, because the seam outlives the parameter; a list and an error are handed
    // back alike.
    seams::listPrinters = [names] { return names; };
  }

  // Must stand before client_, whose initialiser copies this pointer: members are initialised in
  // the order of declaration.
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();

 private:
  // Declared before the overrides and so destroyed after them: the store seam is put back while
  // the folder object still lives.
  TempDir dir_;
  // The test body may set these seams again: these overrides restore them all.
  seams::Override<decltype(ops::listPrinters)> list_{seams::listPrinters, nullptr};
  seams::Override<std::shared_ptr<config::ConfigStore>> store_{seams::printerStore, nullptr};
  seams::Override<seams::Shared<ClientBinding>> client_{seams::analyticsClient, ClientBinding{client, "id-boot"}};
};

TEST_F(BootReport, SlotsAgainstInstalledPrinters) {
  struct Case {
    const char* name;
    Result<Names> printers;
    std::map<std::string, std::string> slots;
    // In the report's own order, not the map's: the map yields "label" before "payment", yet
    // "payment" is expected first.
    Names configured, missing;
    // Without a value the list_error key must be absent altogether, not null or empty.
    std::optional<std::string> listError;
  };
  const std::vector<Case> cases = {
      {"nothing configured", Names{"Kitchen"}, {}, {}, {}, std::nullopt},
      {"all installed, fixed order", Names{"Label", "Bill"},
       {{"label", "Label"}, {"payment", "Bill"}}, {"payment", "label"}, {}, std::nullopt},
      {"two slots on one printer", Names{"Bill"},
       {{"payment", "Bill"}, {"complete", "Bill"}}, {"payment", "complete"}, {}, std::nullopt},
      {"letter case counts", Names{"kitchen"}, {{"kitchen", "Kitchen"}}, {"kitchen"}, {"kitchen"}, std::nullopt},
      {"spaces count", Names{"Bill"}, {{"payment", "Bill "}}, {"payment"}, {"payment"}, std::nullopt},
      {"one of two missing", Names{"Bill", "Other"},
       {{"kitchen", "Gone"}, {"payment", "Bill"}}, {"payment", "kitchen"}, {"kitchen"}, std::nullopt},
      {"listing fails", std::unexpected(Error("spooler: service unavailable")),
       {{"payment", "Bill"}, {"label", "Label"}}, {"payment", "label"}, {"payment", "label"},
       "spooler: service unavailable"},
      {"other keys are not slots", Names{}, {{"drawer", "Bill"}}, {}, {}, std::nullopt},
      // A network printer reached directly has no queue to be listed in.
      {"network printers are not missing", Names{"Bill"},
       {{"kitchen", "tcp://192.168.1.60"}, {"payment", "Bill"}}, {"payment", "kitchen"}, {}, std::nullopt},
      // Nor has the printer that prints nothing; a name merely like it is looked for.
      {"the preview printer is not missing", Names{},
       {{"label", "preview:"}, {"payment", "preview:x"}}, {"payment", "label"}, {"payment"}, std::nullopt},
  };
  for (const auto& c : cases) {
    installed(c.printers);
    configure(c.slots);
    AgentBootReport r = buildAgentBootReport("boot");
    const Json& p = r.properties;
    // A failed listing is reported as no printers and a count of 0, so every slot configured in
    // that row counts as missing.
    const Names printers = c.printers ? *c.printers : Names{};
    EXPECT_EQ(p["phase"], "boot") << c.name;
    // The type is checked apart from the value, since JSON numbers compare equal across types: 1.0
    // would pass for 1.
    EXPECT_TRUE(p["printer_count"].is_number_integer()) << c.name;
    EXPECT_EQ(p["printer_count"], printers.size()) << c.name;
    // Lists are lists, also when empty.
    for (const char* key : {"printers", "slots_configured", "slots_missing"})
      EXPECT_TRUE(p[key].is_array()) << c.name << " " << key;
    EXPECT_EQ(p["printers"].get<Names>(), printers) << c.name;
    EXPECT_EQ(p["slots_configured"].get<Names>(), c.configured) << c.name;
    EXPECT_EQ(p["slots_missing"].get<Names>(), c.missing) << c.name;
    // Also true when no slot is configured, because nothing can then be missing.
    EXPECT_EQ(p["all_ready"], c.missing.empty()) << c.name;
    EXPECT_TRUE(p["all_ready"].is_boolean()) << c.name;
    EXPECT_EQ(p.contains("list_error"), c.listError.has_value()) << c.name;
    // p is const, and operator[] on a const object needs the key to exist, so it is read only
    // where expected.
    if (c.listError) {
      EXPECT_EQ(p["list_error"], *c.listError) << c.name;
    }
    EXPECT_EQ(r.needsRecheck, !c.missing.empty()) << c.name;
  }
}

TEST_F(BootReport, SentAsOneEventWithCommonProperties) {
  installed(Names{"Bill"});
  configure({{"payment", "Bill"}, {"kitchen", "Gone"}});
  // True asks for a recheck: "Gone" is configured for the kitchen but only "Bill" is installed.
  EXPECT_TRUE(captureAgentBoot("boot"));
  auto messages = client->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].event, "POS_AGENT_BOOT");
  EXPECT_EQ(messages[0].distinctId, "id-boot");
  EXPECT_EQ(messages[0].properties["slots_missing"], Json::array({"kitchen"}));
  EXPECT_EQ(messages[0].properties["app_source"], "desktop-printer");
}

TEST_F(BootReport, BuiltAndAnsweredAlsoWithAnalyticsOff) {
  useClient(nullptr, "");
  // Counts the listings, to show that the report is built exactly once even with no client to
  // receive it.
  int listed = 0;
  seams::listPrinters = [&]() -> Result<Names> {
    ++listed;
    return Names{};
  };
  configure({{"label", "Zebra"}});
  EXPECT_TRUE(captureAgentBoot("boot"));
  EXPECT_EQ(listed, 1);
}

// The start-up schedule through an injected timer: a recheck only when something was
// missing, exactly one, 60 s later, and it schedules nothing further.
TEST_F(BootReport, OneRecheckAfterAMinuteOnlyWhenAPrinterIsMissing) {
  // Records each delay and callback instead of waiting, so the test decides when the minute is
  // over. The function from fn() holds this, so the Timer must outlive it and stay where it is.
  struct Timer {
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::function<void()>> pending;
    OneShotTimer fn() {
      return [this](std::chrono::milliseconds d, std::function<void()> f) {
        delays.push_back(d);
        pending.push_back(std::move(f));
      };
    }
  };
  installed(Names{"Bill"});

  configure({{"payment", "Bill"}});
  Timer ready;
  reportAgentBoot(ready.fn());
  EXPECT_TRUE(ready.delays.empty());
  ASSERT_EQ(client->messages().size(), 1u);

  configure({{"payment", "Bill"}, {"label", "Zebra"}});
  Timer missing;
  reportAgentBoot(missing.fn());
  // Comparing whole vectors checks both things at once: one timer was started, and its delay was
  // 60 s.
  ASSERT_EQ(missing.delays, std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)});
  missing.pending[0]();  // the minute has passed; still missing
  EXPECT_EQ(missing.delays.size(), 1u);
  auto messages = client->messages();
  // The client is shared by both runs: message 0 comes from the ready run, 1 and 2 are the boot
  // and recheck of the run with the missing label printer.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1].properties["phase"], "boot");
  EXPECT_EQ(messages[2].properties["phase"], "recheck");
  EXPECT_EQ(messages[2].properties["slots_missing"], Json::array({"label"}));
}

}  // namespace
}  // namespace quelta::analytics::test

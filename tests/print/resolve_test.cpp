// Binding of print request bodies, their resolution against the configuration and the
// small rules that choose mode, paper and layout.
#include <gtest/gtest.h>

#include "base/text.h"
#include "print_fakes.h"
#include "print/print.h"

namespace quelta::print {
namespace {

using testing::StoreScope;
using testing::configWith;

// ---- Binding -------------------------------------------------------------------------

TEST(BindPrintRequest, ReadsEveryField) {
  // The body gives both image_url and image_urls, and both must survive binding: choosing between
  // them is left to resolvePrintJob. The unknown key holds a nested object and list, so the reader
  // has to skip a whole value, not just one token.
  auto r = bindPrintRequest(R"({"printer_type":"label","image_url":"http://a/1.png",
      "image_urls":["http://a/2.png","http://a/3.png"],"order_id":"A-17","label_width_mm":60,
      "label_height_mm":40,"bill_width_mm":58,"bill_migration_state":"migrated",
      "label_migration_state":"legacy","unknown":{"deep":[1,2,3]}})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->PrinterType, "label");
  EXPECT_EQ(r->ImageURL, "http://a/1.png");
  EXPECT_EQ(r->ImageURLs, (std::vector<std::string>{"http://a/2.png", "http://a/3.png"}));
  EXPECT_EQ(r->OrderID, "A-17");
  EXPECT_EQ(r->LabelWidthMM, 60);
  EXPECT_EQ(r->LabelHeightMM, 40);
  EXPECT_EQ(r->BillWidthMM, 58);
  EXPECT_EQ(r->BillMigrationState, "migrated");
  EXPECT_EQ(r->LabelMigrationState, "legacy");
}

// One row of the binding table. The values are positional and the trailing ones have defaults, so
// a row that expects a width must also give the printer type before it, if only as "". Rows that
// must fail stop at ok.
struct BindCase {
  const char* name;
  const char* body;
  bool ok;
  // Checked when ok.
  std::string printerType = "";
  std::int32_t billWidth = 0;
  std::vector<std::string> urls = {};
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BindCase. With it a failing row is reported by its name instead of a dump of the struct's bytes.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class BindTable : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindTable, Binds) {
  const auto& c = GetParam();
  auto r = bindPrintRequest(c.body);
  // Fatal on a mismatch, because the lines below read either the error or the bound request, and
  // only one of them exists.
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "bound" : r.error().text());
  if (!c.ok) {
    EXPECT_FALSE(r.error().text().empty());
    return;
  }
  // Comparing three fields is enough here: the rows that touch the label sizes or order_id all
  // expect a refusal. A field left out of the body must show its default, as in the null and {}
  // rows.
  EXPECT_EQ(r->PrinterType, c.printerType);
  EXPECT_EQ(r->BillWidthMM, c.billWidth);
  EXPECT_EQ(r->ImageURLs, c.urls);
}

// The name of a row becomes part of the test's name, so it must be unique and made of letters and
// digits. Keys match without regard to case and later values win, but null changes nothing: 58
// followed by null stays 58. The smallest int32 is written as -2147483647 - 1 because 2147483648
// by itself does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindTable,
    ::testing::Values(
        // Keys: letter case, later keys, unknown keys, null.
        BindCase{"FoldedKey", R"({"Printer_TYPE":"kitchen"})", true, "kitchen"},
        BindCase{"LaterFoldedKeyWins", R"({"PRINTER_TYPE":"label","printer_type":"kitchen"})", true, "kitchen"},
        BindCase{"LaterExactKeyWins", R"({"printer_type":"kitchen","PRINTER_TYPE":"label"})", true, "label"},
        BindCase{"DuplicateKeyLaterWins", R"({"bill_width_mm":58,"bill_width_mm":76})", true, "", 76},
        BindCase{"NullLeavesTheField", R"({"bill_width_mm":58,"BILL_WIDTH_MM":null})", true, "", 58},
        BindCase{"NullListLeavesTheList", R"({"image_urls":["a"],"Image_Urls":null})", true, "", 0, {"a"}},
        BindCase{"NullEntryIsEmptyText", R"({"image_urls":["a",null,""]})", true, "", 0, {"a", "", ""}},
        BindCase{"UnknownKeysIgnored", R"({"x":[{"y":1}],"printer_type":"kitchen"})", true, "kitchen"},
        BindCase{"TopLevelNull", "null", true},
        BindCase{"EmptyObject", " {} ", true},
        // Only the first JSON value counts.
        BindCase{"TrailingGarbage", R"({"printer_type":"kitchen"} trailing words)", true, "kitchen"},
        BindCase{"SecondObjectIgnored", R"({"printer_type":"kitchen"}{"printer_type":"label"})", true, "kitchen"},
        // 32-bit range.
        BindCase{"Int32Max", R"({"bill_width_mm":2147483647})", true, "", 2147483647},
        BindCase{"Int32Min", R"({"bill_width_mm":-2147483648})", true, "", -2147483647 - 1},
        BindCase{"OverInt32Max", R"({"bill_width_mm":2147483648})", false},
        BindCase{"UnderInt32Min", R"({"bill_width_mm":-2147483649})", false},
        BindCase{"HugeNumber", R"({"label_width_mm":123456789012345678901234567890})", false},
        // Wrong types.
        BindCase{"Fraction", R"({"bill_width_mm":80.5})", false},
        BindCase{"Exponent", R"({"bill_width_mm":8e1})", false},
        BindCase{"NumberAsText", R"({"bill_width_mm":"80"})", false},
        BindCase{"BoolForNumber", R"({"label_height_mm":true})", false},
        BindCase{"NumberForText", R"({"printer_type":5})", false},
        BindCase{"ObjectForText", R"({"order_id":{}})", false},
        BindCase{"TextForList", R"({"image_urls":"http://a/1.png"})", false},
        BindCase{"NumberInList", R"({"image_urls":["http://a/1.png",7]})", false},
        // Not a usable body at all.
        BindCase{"Empty", "", false},
        BindCase{"Blank", " \r\n\t", false},
        BindCase{"NotJson", "printer_type=kitchen", false},
        BindCase{"Truncated", R"({"printer_type":"kitc)", false},
        BindCase{"Array", R"([{"printer_type":"kitchen"}])", false},
        BindCase{"Text", R"("kitchen")", false},
        BindCase{"Number", "42", false}),
    [](const ::testing::TestParamInfo<BindCase>& p) { return std::string(p.param.name); });

TEST(BindPrintRequest, WrongTypeErrorNamesTheField) {
  auto r = bindPrintRequest(R"({"printer_type":"kitchen","bill_width_mm":"80"})");
  ASSERT_FALSE(r);
  // Only the field's name is looked for, so the rest of the message may change without breaking
  // this test.
  EXPECT_NE(r.error().text().find("bill_width_mm"), std::string::npos) << r.error().text();
}

// ---- Rules ---------------------------------------------------------------------------

TEST(PrintRules, ModeForPrinterType) {
  struct Case {
    const char* type;
    const char* mode;
    bool known;
  };
  // Printer types are matched exactly, unlike the keys of the body: "Kitchen" and "kitchen " with
  // a trailing space are both unknown. "bill" is a mode and not a printer type, so it is unknown
  // too.
  for (const auto& c : {Case{"label", "label", true}, Case{"kitchen", "bill", true}, Case{"payment", "bill", true},
                        Case{"complete", "bill", true}, Case{"bill", "", false}, Case{"Kitchen", "", false},
                        Case{"LABEL", "", false}, Case{"", "", false}, Case{"kitchen ", "", false}}) {
    auto [mode, known] = modeForPrinterType(c.type);
    EXPECT_EQ(known, c.known) << c.type;
    // The mode is checked only for known types; what comes back beside known == false is not part
    // of the contract tested here.
    if (c.known) {
      EXPECT_EQ(mode, c.mode) << c.type;
    }
  }
}

TEST(PrintRules, MigrationState) {
  EXPECT_TRUE(migrationStateMigrated("migrated"));
  // Anything but the exact word counts as not migrated, the empty text of an absent field
  // included. quote makes a stray space visible in the failure message.
  for (const char* s : {"", "Migrated", "MIGRATED", "legacy", "migrated ", " migrated"}) {
    EXPECT_FALSE(migrationStateMigrated(s)) << quote(s);
  }
}

TEST(PrintRules, PaperSizesAndPrintableDots) {
  struct Case {
    const char* mode;
    const char* paper;
    int w, h;
  };
  // Each mode knows only its own sizes and falls back to its default for the rest: K58 under label
  // gives 50 x 30, and 50x30 under bill gives 80. Bill sizes have height 0. The match is exact, so
  // k58 and 60X40 fall back as well.
  for (const auto& c : {Case{"bill", "K58", 58, 0}, Case{"bill", "K76", 76, 0}, Case{"bill", "K80", 80, 0},
                        Case{"bill", "", 80, 0}, Case{"bill", "k58", 80, 0}, Case{"bill", "50x30", 80, 0},
                        Case{"label", "50x30", 50, 30}, Case{"label", "60x40", 60, 40},
                        Case{"label", "", 50, 30}, Case{"label", "K58", 50, 30},
                        Case{"label", "60X40", 50, 30}}) {
    EXPECT_EQ(paperSizeToMM(c.mode, c.paper), (std::pair<int, int>{c.w, c.h})) << c.mode << " " << c.paper;
  }
  // Only K58 has the narrow width of 384 dots. K76 prints 576 like K80, although paperSizeToMM
  // tells the two apart, so the dots cannot be derived from the millimetres by proportion.
  EXPECT_EQ(billPrintDots("K58"), 384);
  for (const char* p : {"K80", "K76", "", "k58", "60x40"}) EXPECT_EQ(billPrintDots(p), 576) << p;
}

// ---- Resolution ----------------------------------------------------------------------

config::Config shopConfig() {
  // The slot values are printer name, reverse, paper size and dither, in that order. Payment has a
  // slot with an empty printer name and complete has no slot after the erase, which gives the
  // failure test both ways of being not configured.
  auto c = configWith({{"kitchen", {"Kitchen Printer", false, "K58", ""}},
                       {"label", {"Label Printer", true, "60x40", "ordered"}},
                       {"payment", {"", true, "K80", ""}}});
  c.Printers.erase("complete");
  return c;
}

// Takes the list before the single URL, since most cases need only the list. Everything else keeps
// the default of PrintRequest.
PrintRequest requestFor(std::string type, std::vector<std::string> urls, std::string url = "") {
  PrintRequest r;
  r.PrinterType = std::move(type);
  r.ImageURLs = std::move(urls);
  r.ImageURL = std::move(url);
  return r;
}

TEST(ResolvePrintJob, ResolvesTheSlotOfThePrinterType) {
  StoreScope scope(shopConfig());
  // With a non-empty list the single image_url is ignored. The empty second entry stays in the
  // job's URLs, so resolving neither drops nor rejects it and the positions of the images are
  // kept.
  auto job = resolvePrintJob(requestFor("label", {"http://a/1.png", ""}, "http://a/ignored.png"),
                             *config::printerStore);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->PrinterName, "Label Printer");
  EXPECT_EQ(job->Mode, "label");
  EXPECT_TRUE(job->Reverse);
  EXPECT_EQ(job->URLs, (std::vector<std::string>{"http://a/1.png", ""}));
  EXPECT_EQ(job->PaperSize, "60x40");
  EXPECT_FALSE(job->Beep) << "beep absent from the configuration";
  EXPECT_EQ(job->Dither, render::Dither::ordered);

  // With an empty list the single image_url becomes a list of one, so later steps have only URLs
  // to look at.
  auto one = resolvePrintJob(requestFor("kitchen", {}, "http://a/only.png"), *config::printerStore);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->Mode, "bill");
  EXPECT_EQ(one->Dither, render::Dither::none) << "no dither in the slot";
  EXPECT_EQ(one->URLs, (std::vector<std::string>{"http://a/only.png"}));
}

TEST(ResolvePrintJob, ReadsTheBeepSetting) {
  // Covers all three states of the optional: a setting that is absent must give the same job as an
  // explicit false.
  for (std::optional<bool> beep : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    auto cfg = shopConfig();
    cfg.Beep = beep;
    StoreScope scope(cfg);
    auto job = resolvePrintJob(requestFor("kitchen", {"u"}), *config::printerStore);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Beep, beep.value_or(false));
  }
}

TEST(ResolvePrintJob, FailuresInCheckOrder) {
  StoreScope scope(shopConfig());
  // The order of the checks is images first, then the type, then its slot. Several rows break two
  // rules at once to pin this: "bogus" without images reports the images, and payment with 51
  // images reports the count although its slot is not configured either.
  struct Case {
    PrintRequest req;
    std::string error;
    bool notConfigured;
  };
  const std::vector<Case> cases = {
      {requestFor("", {}), "no image_urls provided", false},
      {requestFor("bogus", {}), "no image_urls provided", false},
      {requestFor("kitchen", std::vector<std::string>(51, "u")), "too many images: 51, at most 50", false},
      {requestFor("payment", std::vector<std::string>(51, "u")), "too many images: 51, at most 50", false},
      {requestFor("", {"u"}), "printer_type is required", false},
      {requestFor("bill", {"u"}), "unknown printer_type \"bill\"", false},
      {requestFor("Kitchen", {"u"}), "unknown printer_type \"Kitchen\"", false},
      {requestFor("a\"b\n", {"u"}), "unknown printer_type \"a\\\"b\\n\"", false},
      {requestFor("payment", {"u"}), "printer_type \"payment\" is not configured", true},
      {requestFor("complete", {"u"}), "printer_type \"complete\" is not configured", true},
  };
  for (const auto& c : cases) {
    auto job = resolvePrintJob(c.req, *config::printerStore);
    ASSERT_FALSE(job) << c.error;
    EXPECT_EQ(job.error().text(), c.error);
    // Callers can tell a missing configuration from a bad request by this identity, so an unknown
    // type must not carry it, even though both messages name a printer_type.
    EXPECT_EQ(job.error().is(errPrinterTypeNotConfigured), c.notConfigured) << c.error;
  }
  // Recognised by identity, not by text.
  EXPECT_FALSE(Error("printer_type \"payment\" is not configured").is(errPrinterTypeNotConfigured));
  // Fifty images are still one request.
  EXPECT_TRUE(resolvePrintJob(requestFor("kitchen", std::vector<std::string>(50, "u")), *config::printerStore));
}

TEST(ApplyConfigPaperSize, FillsOnlyMissingDimensionsOfTheMode) {
  struct Case {
    const char* mode;
    const char* paper;
    std::int32_t billIn, labelWIn, labelHIn;
    std::int32_t billOut, labelWOut, labelHOut;
  };
  // The columns are mode, paper, the three sizes going in and the three coming out. A label's
  // sizes are filled as a pair: width 40 with height 0 on 60x40 paper becomes 60 x 40, while 40 x
  // 25 stays. Only zero counts as missing, so a bill width of -5 is left alone, and -3 x 0 becomes
  // 50 x 30 where -3 x -4 stays. Sizes of the other mode are never touched.
  for (const auto& c : {
           Case{"bill", "K76", 0, 0, 0, 76, 0, 0},
           Case{"bill", "", 0, 7, 0, 80, 7, 0},
           Case{"bill", "K58", 0, 0, 0, 58, 0, 0},
           Case{"bill", "K58", 48, 0, 0, 48, 0, 0},
           Case{"bill", "K80", -5, 0, 0, -5, 0, 0},
           Case{"bill", "50x30", 0, 0, 0, 80, 0, 0},
           Case{"label", "60x40", 0, 40, 0, 0, 60, 40},
           Case{"label", "60x40", 0, 0, 25, 0, 60, 40},
           Case{"label", "60x40", 0, 40, 25, 0, 40, 25},
           Case{"label", "", 9, 0, 0, 9, 50, 30},
           Case{"label", "K80", 0, -3, 0, 0, 50, 30},
           Case{"label", "50x30", 0, -3, -4, 0, -3, -4},
       }) {
    PrintRequest r;
    r.BillWidthMM = c.billIn;
    r.LabelWidthMM = c.labelWIn;
    r.LabelHeightMM = c.labelHIn;
    // Mode and PaperSize are all that is set by hand, so the result depends on these two and the
    // request's own sizes. The request is changed in place, which is why it is built anew for each
    // row.
    resolvedJob job;
    job.Mode = c.mode;
    job.PaperSize = c.paper;
    applyConfigPaperSize(r, job);
    EXPECT_EQ(r.BillWidthMM, c.billOut) << c.mode << " " << c.paper;
    EXPECT_EQ(r.LabelWidthMM, c.labelWOut) << c.mode << " " << c.paper;
    EXPECT_EQ(r.LabelHeightMM, c.labelHOut) << c.mode << " " << c.paper;
  }
}

}  // namespace
}  // namespace quelta::print

namespace quelta::print {
namespace {

TEST(BindPrintRequest, IdempotencyKey) {
  // The limit of 128 counts characters, not bytes. This key takes 3 bytes per character, so a
  // check on the byte length would refuse it at 384, while 129 plain letters must fail.
  std::string vietnamese;
  for (int i = 0; i < 128; ++i) vietnamese += "ệ";  // 128 characters, 384 bytes
  struct Case {
    std::string body;
    bool ok;
    std::string key;
  } cases[] = {
      {R"({"idempotency_key":"a"})", true, "a"},
      {R"({"Idempotency_Key":"A-17"})", true, "A-17"},
      {R"({"idempotency_key":"x","IDEMPOTENCY_KEY":"y"})", true, "y"},
      {R"({"idempotency_key":null})", true, ""},
      {"{}", true, ""},
      {R"({"idempotency_key":")" + std::string(128, 'k') + "\"}", true, std::string(128, 'k')},
      {R"({"idempotency_key":")" + vietnamese + "\"}", true, vietnamese},
      {R"({"idempotency_key":")" + std::string(129, 'k') + "\"}", false, ""},
      {R"({"idempotency_key":""})", false, ""},
      {R"({"idempotency_key":17})", false, ""},
      {R"({"idempotency_key":["a"]})", false, ""},
  };
  // An absent or null key binds as empty text, but an explicit "" is refused. An empty
  // IdempotencyKey after a successful bind therefore means that the request gave no key.
  for (const auto& c : cases) {
    auto r = bindPrintRequest(c.body);
    ASSERT_EQ(bool(r), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->IdempotencyKey, c.key) << c.body;
    }
  }
}

TEST(BindPrintRequest, Reprint) {
  struct Case {
    std::string body;
    bool ok;
    bool reprint;
  } cases[] = {
      {"{}", true, false},
      {R"({"reprint":true})", true, true},
      {R"({"REPRINT":true})", true, true},
      {R"({"reprint":false})", true, false},
      {R"({"reprint":null})", true, false},
      {R"({"reprint":"true"})", false, false},
      {R"({"reprint":1})", false, false},
      {R"({"reprint":[true]})", false, false},
  };
  // Only a JSON boolean or null is accepted. The text "true" and the number 1 are errors, not a
  // yes, so a client with the wrong type gets a refusal instead of a request whose flag was
  // guessed.
  for (const auto& c : cases) {
    auto r = bindPrintRequest(c.body);
    ASSERT_EQ(bool(r), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->Reprint, c.reprint) << c.body;
    }
  }
  // Here the whole message is compared, so its wording, with the JSON type, the field and the
  // expected type, is fixed by this test.
  EXPECT_EQ(bindPrintRequest(R"({"reprint":"yes"})").error().text(),
            "json: cannot unmarshal string into field reprint of type bool");
}

TEST(RequestFingerprint, TheKeyAndReprintAsideEveryBoundFieldCounts) {
  auto bind = [](std::string_view body) { return bindPrintRequest(body).value(); };
  // The reference request. Each body below is this one written differently or with one thing
  // changed, so an unequal fingerprint can be traced to a single field.
  const auto base = bind(R"({"printer_type":"kitchen","image_urls":["http://x/a.png"],"order_id":"A"})");
  const std::string fp = requestFingerprint(base);
  // SHA-256 gives 32 bytes, and two hex digits for each make 64.
  EXPECT_EQ(fp.size(), 64u) << "SHA-256 in hex";
  // The fingerprint is taken from the bound request, not from the body's text, so key order and
  // letter case do not matter. The idempotency key stays out of it as well.
  EXPECT_EQ(requestFingerprint(bind(R"({"ORDER_ID":"A","idempotency_key":"k","image_urls":["http://x/a.png"],)"
                                    R"("printer_type":"kitchen"})")),
            fp);
  // The store reports a conflict when a key comes back with another fingerprint. If the reprint
  // flag counted, a reprint could never match the request it repeats.
  EXPECT_EQ(requestFingerprint(bind(R"({"printer_type":"kitchen","image_urls":["http://x/a.png"],"order_id":"A",)"
                                    R"("reprint":true})")),
            fp)
      << "a reprint is the same request";
  // Each body differs from the reference in one respect. The last one names the same picture
  // through image_url instead of image_urls: it would resolve to the same URL list, yet it counts
  // as a different request, because the fields are hashed as bound and not as resolved.
  for (const char* other : {R"({"printer_type":"payment","image_urls":["http://x/a.png"],"order_id":"A"})",
                            R"({"printer_type":"kitchen","image_urls":["http://x/b.png"],"order_id":"A"})",
                            R"({"printer_type":"kitchen","image_urls":["http://x/a.png"],"order_id":"B"})",
                            R"({"printer_type":"kitchen","image_urls":["http://x/a.png"],"order_id":"A","bill_width_mm":58})",
                            R"({"printer_type":"kitchen","image_url":"http://x/a.png","order_id":"A"})"}) {
    EXPECT_NE(requestFingerprint(bind(other)), fp) << other;
  }
}

}  // namespace
}  // namespace quelta::print

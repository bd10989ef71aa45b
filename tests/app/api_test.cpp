/*
 * Calls the JSON endpoint handlers directly, as functions on a request and a response, with no
 * server or socket in between. The fixture swaps two process-wide seams for the length of a test:
 * the printer store becomes one backed by a config.json in the test's own folder, and the log sink
 * becomes a list of lines the test can search. Settings tests post a body and then compare the
 * answer with the store's configuration in memory and, in several cases, with the file on disk.
 * The handlers for origins, job history and previews take their data source as an argument, so
 * those tests build their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "api/api.h"
#include "app/seams.h"
#include "core/buildinfo.h"
#include "core/files.h"
#include "http/guard.h"

namespace fs = std::filesystem;

namespace quelta::api {
namespace {

// A fresh folder of the test's own name and a random suffix (the same case may run in
// two processes at once: alone and in the shuffled whole-program run).
fs::path freshDir() {
  // current_test_info() is null when no test is running, so call this only from a test or while a
  // fixture is being constructed.
  auto dir = fs::temp_directory_path() /
             ("quelta-api-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
              std::to_string(std::random_device{}()));
  // A leftover config.json under the same name would become the new store's starting
  // configuration, so the folder is emptied first. Removing a path that does not exist is not an
  // error.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Member order matters. The folder exists before the store that names a file in it, and the line
// list before the sink that appends to it. Destruction runs in reverse, so the sink is taken out
// while the list still exists. TearDown runs before both, with the overrides still in place.
class Endpoints : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    // Entries cannot be removed from a folder its owner may not write to, so the owner's rights
    // are added back first. With the error code overloads a failed cleanup does not throw.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  // Runs one handler on a fresh request and response. Only the body, the raw query and a fixed
  // client address are set; method and path keep their defaults, so a handler that reads its path
  // needs a request built by hand, as in JobPreviewServesAKeptPage.
  http::Response call(void (*h)(const http::Request&, http::Response&), std::string body = "",
                      std::string query = "") {
    http::Request r;
    r.body = std::move(body);
    r.rawQuery = std::move(query);
    r.clientIP = "192.168.1.5";
    http::Response res;
    h(r, res);
    return res;
  }
  // Looks for the text anywhere in a line, so a test need not know what the logger puts around the
  // message.
  bool logged(std::string_view text) const {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  fs::path dir_ = freshDir();
  std::vector<std::string> log_;
  seams::Override<std::shared_ptr<config::ConfigStore>> store_{seams::printerStore,
                                                               config::NewConfigStore(dir_ / "config.json")};
  seams::Override<logger::SinkSlot> logs_{seams::logSink, logger::Sink{[this](std::string_view l) {
                                                                         log_.emplace_back(l);
                                                                         return true;
                                                                       },
                                                                       nullptr}};
};

TEST_F(Endpoints, HealthAndVersion) {
  auto h = call(handleHealth);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"success":true})");
  EXPECT_TRUE(logged("HEALTH: Health check requested from 192.168.1.5"));
  auto v = call(handleGetVersion);
  // The body is compared as text, so the order of the keys counts too: they come out
  // alphabetically, build before success before version.
  EXPECT_EQ(v.body, std::string(R"({"build":")") + build::version + R"(","success":true,"version":2})");
}

TEST_F(Endpoints, PrinterListAndItsFailure) {
  {
    // Each override lasts until the end of its block, so the three listings do not affect one
    // another.
    seams::Override list(seams::listPrinters, []() -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"Front 80", "Nhãn <1>"};
    });
    auto ok = call(handleListPrinters);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"data":["Front 80","Nhãn \u003c1\u003e"],"success":true})");
    EXPECT_TRUE(logged("PRINTERS: Returning 2 printers: [Front 80 Nhãn <1>]"));
  }
  {
    seams::Override list(seams::listPrinters,
                         []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; });
    // No printers must still give an empty array, not null, and still counts as success.
    EXPECT_EQ(call(handleListPrinters).body, R"({"data":[],"success":true})");
  }
  {
    seams::Override list(seams::listPrinters,
                         []() -> Result<std::vector<std::string>> { return fail("scheduler is down"); });
    auto bad = call(handleListPrinters);
    EXPECT_EQ(bad.status, 500);
    // The client gets a general text; the cause, "scheduler is down", goes only to the log.
    EXPECT_EQ(bad.body, R"({"error":"Failed to get printers","success":false})");
    EXPECT_TRUE(logged("ERROR: Failed to get printers: scheduler is down"));
  }
}

TEST_F(Endpoints, ConfiguredSlots) {
  // Only the label slot gets a printer, so "any" is true below while the other three slots report
  // false.
  ASSERT_EQ(call(handlePostConfig, R"({"printers":{"label":{"printer_name":"L"}}})").status, 200);
  EXPECT_EQ(call(handlePrintersConfigured).body,
            R"({"any":true,"data":{"complete":false,"kitchen":false,"label":true,"payment":false},"success":true})");
  EXPECT_EQ(call(handlePrintersConfigured, "", "printer_type=label").body,
            R"({"configured":true,"printer_type":"label","success":true})");
  // A printer_type that is present but empty counts as not given and yields the listing of all
  // slots. The seven characters compared are exactly {"any": and tell that form from the
  // single-slot one.
  EXPECT_EQ(call(handlePrintersConfigured, "", "printer_type=").body.substr(0, 7), R"({"any":)");
  auto bad = call(handlePrintersConfigured, "", "printer_type=bill");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"unknown printer_type bill","success":false})");
}

TEST_F(Endpoints, PostConfigMergeRules) {
  config::Config start = config::DefaultConfig();
  // The slots start with values in several fields, so that a field-by-field merge and a whole
  // replacement would give different results.
  start.Printers["kitchen"] = {"Old", true, "K58", ""};
  start.Printers["payment"] = {"Front", false, "K80", ""};
  ASSERT_TRUE(config::printerStore->Set(start));

  // Only kitchen named: the whole slot is replaced, the others stay.
  auto r = call(handlePostConfig, R"({"printers":{"kitchen":{"printer_name":"New"}}, "beep": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto c = config::printerStore->Get();
  // Nothing of the old slot survives: true and "K58" are gone because the post named only
  // printer_name.
  EXPECT_EQ(c.Printers["kitchen"], (config::SlotConfig{"New", false, "", ""}));
  EXPECT_EQ(c.Printers["payment"], (config::SlotConfig{"Front", false, "K80", ""}));
  EXPECT_EQ(c.Beep, true);
  // The answer is the stored configuration after the merge, not an echo of the posted body.
  EXPECT_EQ(r.body, R"({"data":)" + encodeJson(config::configToJson(c)) + R"(,"success":true})");

  // An empty printers object saves the unchanged configuration again; absent and null
  // optionals keep their values.
  fs::remove(dir_ / "config.json");
  // The file was deleted just before, so its presence afterwards proves that this post wrote it,
  // although no setting changed.
  r = call(handlePostConfig, R"({"printers":{}, "beep": null})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(fs::exists(dir_ / "config.json"));
  EXPECT_EQ(config::printerStore->Get(), c);

  // Drawer record replaced whole; trailing data after the first value ignored.
  r = call(handlePostConfig, R"({"printers":{},"cash_drawer":{"printer_name":"Front"}} trailing)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(config::printerStore->Get().CashDrawer, (config::CashDrawerConfig{"Front", 0}));
}

TEST_F(Endpoints, PostConfigRefusals) {
  // Taken before any post. Comparing against it once after the loop covers every case, since a
  // change made by one of them would still be there.
  auto before = config::printerStore->Get();
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"beep": true})", "Invalid config"},
      {R"({"printers": null})", "Invalid config"},
      {"", "Invalid config"},
      {"not json", "Invalid config"},
      {R"({"printers":{}, "cash_drawer": {"pin": "5"}})", "Invalid config"},
      {R"({"printers":{"kitchen":{"printer_name": 5}}})", "Invalid config"},
      {"{\"printers\":{\"kitchen\":{\"printer_name\":\"\xff\"}}}", "Invalid config"},
      {R"({"printers":{"payment":{"printer_name":"a"},"Kitchen":{"printer_name":"b"}}})",
       "unknown slot Kitchen"},
      // Control characters in a printer name: a line end would forge log lines.
      {R"({"printers":{"kitchen":{"printer_name":"Bep\r\nPRINT_OK: forged"}}})",
       R"(invalid printer_name \"Bep\\r\\nPRINT_OK: forged\")"},
      {R"({"printers":{}, "cash_drawer":{"printer_name":"D\tX","pin":2}})", R"(invalid printer_name \"D\\tX\")"},
      {R"({"printers":{"label":{"printer_name":"K\u0085"}}})", R"(invalid printer_name \"K\\u0085\")"},
      {R"({"printers":{"label":{"printer_name":"K\u007f"}}})", R"(invalid printer_name \"K\\x7f\")"},
  };
  for (const auto& c : cases) {
    auto r = call(handlePostConfig, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The refused name appears quoted with its control characters escaped, and that text is then
    // escaped again for JSON. A tab in D\tX therefore shows as \\t in the body, which is why the
    // expected strings carry doubled backslashes. The payment and Kitchen case shows that slot
    // names are case-sensitive and that one unknown slot also drops the valid one beside it.
    EXPECT_EQ(r.body, std::string(R"({"error":")") + c.error + R"(","success":false})") << c.body;
  }
  EXPECT_EQ(config::printerStore->Get(), before);
  // The folder started without a config.json, so its absence shows that no refused post reached
  // the save.
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(Endpoints, PostConfigPrintConfirmSeconds) {
  auto r = call(handlePostConfig, R"({"printers":{}, "print_confirm_seconds": 45})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(config::printConfirmSeconds(config::printerStore->Get()), 45);
  EXPECT_NE(r.body.find(R"("print_confirm_seconds":45)"), std::string::npos) << r.body;
  // Reading the configuration back gives the same bytes as the post's answer.
  EXPECT_EQ(call(handleGetConfig).body, r.body);

  // Absent or null: unchanged.
  for (const char* keep : {R"({"printers":{}})", R"({"printers":{}, "print_confirm_seconds": null})"}) {
    ASSERT_EQ(call(handlePostConfig, keep).status, 200) << keep;
    EXPECT_EQ(config::printConfirmSeconds(config::printerStore->Get()), 45) << keep;
  }

  // 45 is in force here, not the default, so a refused post that reset the value would be noticed
  // as well.
  const auto before = config::printerStore->Get();
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"printers":{}, "print_confirm_seconds": 601})", "invalid print_confirm_seconds 601"},
      {R"({"printers":{}, "print_confirm_seconds": -1})", "invalid print_confirm_seconds -1"},
      {R"({"printers":{}, "print_confirm_seconds": 1.5})", "Invalid config"},
      {R"({"printers":{}, "print_confirm_seconds": "20"})", "Invalid config"},
      {R"({"printers":{"label":{"printer_name":"L","dither":"bayer"}}})", "invalid dither bayer"},
      {R"({"printers":{"label":{"printer_name":"L","dither":5}}})", "Invalid config"},
  };
  for (const auto& c : cases) {
    auto bad = call(handlePostConfig, c.body);
    // Two kinds of refusal: 601 and -1 are whole numbers out of range and are named in the error,
    // while 1.5 and "20" have the wrong type and get the general one. The dither cases split the
    // same way, with "bayer" named and 5 not.
    EXPECT_EQ(bad.status, 400) << c.body;
    EXPECT_EQ(bad.body, std::string(R"({"error":")") + c.error + R"(","success":false})") << c.body;
  }
  EXPECT_EQ(config::printerStore->Get(), before);

  // Back to the default: no longer shown nor written.
  r = call(handlePostConfig, R"({"printers":{}, "print_confirm_seconds": 20})");
  // 20 is the default, so storing it leaves the key out of both the answer and the file.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("print_confirm_seconds"), std::string::npos) << r.body;
  EXPECT_EQ(readWholeFile(dir_ / "config.json").value_or("").find("print_confirm_seconds"), std::string::npos);
}

TEST_F(Endpoints, PostConfigSaveFailureKeepsMemory) {
  // The parent folder does not exist, so the save fails. This override sits on top of the
  // fixture's and ends with the test.
  seams::Override store(seams::printerStore, config::NewConfigStore(dir_ / "no-such-folder" / "config.json"));
  auto r = call(handlePostConfig, R"({"printers":{"kitchen":{"printer_name":"K"}}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Failed to save config","success":false})");
  EXPECT_TRUE(logged("CONFIG_ERROR: save: "));
  // The posted printer must not be visible in memory when it could not be written; otherwise the
  // running process and the next start would disagree.
  EXPECT_EQ(config::printerStore->Get(), config::DefaultConfig());
  auto g = call(handleGetConfig);
  // Settings that were never given are left out, and an empty slot shows only its printer_name.
  EXPECT_EQ(g.body,
            R"({"data":{"printers":{"complete":{"printer_name":""},"kitchen":{"printer_name":""},"label":{"printer_name":""},"payment":{"printer_name":""}}},"success":true})");
}

// Posts made at the same time, each for another slot: every one is kept, and each
// answer is a configuration that was saved (it holds that post's own slot).
TEST_F(Endpoints, ConcurrentPostsLoseNoSlot) {
  // A lost update depends on timing, so the race is run many times. The round number is part of
  // each printer name, so a value left from an earlier round cannot pass for the current one.
  constexpr int rounds = 40;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(config::printerStore->Set(config::DefaultConfig()));
    // Sized in advance so that each thread writes only its own element; the vector itself does not
    // change while they run.
    std::vector<std::string> answers(config::slotKeys.size());
    // A gate on a mutex rather than std::latch: the mingw build's atomic waits can miss
    // their wake-up and hang.
    std::mutex gateMu;
    std::condition_variable gateCv;
    size_t arrived = 0;
    {
      // The jthreads join when this vector is destroyed at the end of the block, so the answers
      // and the store are read only after every post has returned.
      std::vector<std::jthread> posters;
      for (size_t i = 0; i < config::slotKeys.size(); ++i) {
        posters.emplace_back([&, i] {
          std::string body = R"({"printers":{")" + std::string(config::slotKeys[i]) + R"(":{"printer_name":"P)" +
                             std::to_string(round) + R"("}}})";
          {
            std::unique_lock lk(gateMu);
            // The last thread to arrive opens the gate for all, so the posts start as close
            // together as possible. The count is changed and tested under the mutex, so a thread
            // that arrives last never waits.
            if (++arrived == config::slotKeys.size()) gateCv.notify_all();
            gateCv.wait(lk, [&] { return arrived == config::slotKeys.size(); });
          }
          answers[i] = call(handlePostConfig, body).body;
        });
      }
    }
    auto c = config::printerStore->Get();
    for (size_t i = 0; i < config::slotKeys.size(); ++i) {
      std::string key(config::slotKeys[i]);
      ASSERT_EQ(c.Printers[key].PrinterName, "P" + std::to_string(round)) << "round " << round << " lost " << key;
      auto answer = parseJsonDocument(answers[i]);
      ASSERT_TRUE(answer) << answers[i];
      EXPECT_EQ((*answer)["data"]["printers"][key]["printer_name"], "P" + std::to_string(round)) << answers[i];
    }
    // A second store loads the file afresh: what was written last must equal what is in memory, or
    // a restart would bring back an older configuration.
    EXPECT_EQ(config::ConfigStore(dir_ / "config.json").Get(), c);
  }
}

TEST_F(Endpoints, PostConfigTrustedOrigins) {
  // Stored in their normal form, without repeats; the answer shows them.
  auto r = call(handlePostConfig,
                R"({"printers":{},"allowed_origins":["HTTPS://POS.example.com:443/","https://*.Shop.vn","https://pos.example.com"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Host names are put in lower case, and the default port 443 and the closing slash are dropped.
  // The first entry thereby becomes equal to the third, which is left out, and the order of first
  // appearance stays.
  EXPECT_EQ(config::printerStore->Get().AllowedOrigins,
            (std::vector<std::string>{"https://pos.example.com", "https://*.shop.vn"}));
  EXPECT_NE(r.body.find(R"("allowed_origins":["https://pos.example.com","https://*.shop.vn"])"), std::string::npos)
      << r.body;
  // A post that does not name them keeps them; remote administration is not set
  // through the API.
  r = call(handlePostConfig, R"({"printers":{},"beep":true,"remote_admin":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto c = config::printerStore->Get();
  EXPECT_EQ(c.AllowedOrigins.size(), 2u);
  // The post succeeds although it names remote_admin: the key is ignored, not refused.
  EXPECT_FALSE(c.RemoteAdmin.has_value());
  // An entry that is not an origin refuses the whole post.
  for (std::string entry : {"pos.example.com", "https://pos.example.com/app"}) {
    // A valid entry comes first, so keeping the good part of the list would show up in the
    // comparison after the loop.
    r = call(handlePostConfig, R"({"printers":{},"allowed_origins":["https://ok.example",")" + entry + R"("]})");
    EXPECT_EQ(r.status, 400) << entry;
    EXPECT_EQ(r.body, R"({"error":"invalid origin )" + entry + R"(","success":false})");
  }
  EXPECT_EQ(config::printerStore->Get(), c);
  // An empty list trusts every origin again.
  r = call(handlePostConfig, R"({"printers":{},"allowed_origins":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(config::printerStore->Get().AllowedOrigins.empty());
  // With no origins listed the key is left out of the answer altogether.
  EXPECT_EQ(r.body.find("allowed_origins"), std::string::npos);
}

TEST_F(Endpoints, RecentOrigins) {
  http::OriginLog log;
  auto list = [&] {
    http::Request r;
    http::Response res;
    handleGetOrigins(log, r, res);
    EXPECT_EQ(res.status, 200);
    return res.body;
  };
  EXPECT_EQ(list(), R"({"data":[],"success":true})");
  // Two calls from one origin become one entry with a count of 2. The other origin is recorded
  // last and so must head the list.
  log.record("https://pos.example.com", std::chrono::system_clock::now());
  log.record("https://pos.example.com", std::chrono::system_clock::now());
  log.record("https://evil.example", std::chrono::system_clock::now());
  // The "listed" flag is worked out from the stored configuration, so this post makes it true for
  // one origin and leaves it false for the other.
  ASSERT_EQ(call(handlePostConfig, R"({"printers":{},"allowed_origins":["https://pos.example.com"]})").status, 200);
  auto answer = parseJsonDocument(list());
  ASSERT_TRUE(answer);
  const auto& data = (*answer)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["origin"], "https://evil.example");
  EXPECT_EQ(data[0]["calls"], 1);
  EXPECT_EQ(data[0]["listed"], false);
  EXPECT_EQ(data[1]["origin"], "https://pos.example.com");
  EXPECT_EQ(data[1]["calls"], 2);
  EXPECT_EQ(data[1]["listed"], true);
  // The time comes from the real clock, so only its length is checked: 19 characters, date and
  // time to the second.
  EXPECT_EQ(data[1]["last_seen"].get<std::string>().size(), std::string("2025-03-01 14:05:09").size());
}

TEST_F(Endpoints, GetJobsListsTheHistoryNewestFirst) {
  std::chrono::system_clock::time_point t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};
  // The history asks this lambda for the time, and it holds t by reference, so moving t forward
  // sets the time of the next record.
  print::JobHistory history([&] { return t; });
  print::PreviewStore previews;
  http::Response res;
  handleGetJobs(history, previews, http::Request{}, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"data":[],"success":true})");

  print::JobOutcome first;
  first.id = "000000000001";
  first.state = "printed";
  first.images = 1;
  first.ms = 230;
  first.orderID = "A-1";
  first.printerName = "Front";
  first.printerType = "payment";
  first.outcome = spooler::Outcome::printed;
  history.record(first);
  t += std::chrono::seconds(3);
  // Copied from the first, so the order, printer and image count in the expected body are the same
  // for both jobs.
  print::JobOutcome second = first;
  second.id = "000000000002";
  second.state = "failed";
  second.error = "Printer Front is paused: paused";
  second.ms = 4;
  second.outcome = spooler::Outcome::notPrinted;
  history.record(second);
  // Two pages are kept for the first job only. The "pages" figure comes from the preview store,
  // not the job record: 2 for a job with one image, and 0 for the second job.
  ASSERT_TRUE(previews.keep(first.id, {{1}, {2}}));
  // The response from the earlier call is used again, so the handler has to replace the body, not
  // append to it.
  handleGetJobs(history, previews, http::Request{}, res);
  EXPECT_EQ(res.body,
            R"({"data":[{"error":"Printer Front is paused: paused","id":"000000000002","images":1,"ms":4,)"
            R"("order_id":"A-1","outcome":"not_printed","pages":0,"printer_name":"Front","printer_type":"payment",)"
            R"("state":"failed","time":"2026-12-16T00:00:03.000Z"},{"error":"","id":"000000000001","images":1,)"
            R"("ms":230,"order_id":"A-1","outcome":"printed","pages":2,"printer_name":"Front",)"
            R"("printer_type":"payment","state":"printed","time":"2026-12-16T00:00:00.000Z"}],"success":true})");
}

TEST_F(Endpoints, JobPreviewServesAKeptPage) {
  print::PreviewStore previews;
  ASSERT_TRUE(previews.keep("0000000000aa", {{'p', '1'}, {'p', '2'}}));
  struct Case {
    std::string path, query;
    int status;
    std::string body;
  };
  // Pages count from 1, and no page parameter means the first. Page 3 of a two-page job is well
  // formed but missing, hence 404; 0, -1 and 1x are not page numbers at all, hence 400. 1x also
  // shows that the whole text must be a number, not just its beginning.
  const std::vector<Case> cases = {
      {"/jobs/0000000000aa/preview.png", "", 200, "p1"},
      {"/jobs/0000000000aa/preview.png", "page=2", 200, "p2"},
      {"/jobs/0000000000aa/preview.png", "page=3", 404, R"({"error":"job \"0000000000aa\" has no page 3","success":false})"},
      {"/jobs/0000000000bb/preview.png", "page=1", 404, R"({"error":"no preview of job \"0000000000bb\"","success":false})"},
      {"/jobs/0000000000aa/preview.png", "page=0", 400, R"({"error":"invalid page \"0\"","success":false})"},
      {"/jobs/0000000000aa/preview.png", "page=1x", 400, R"({"error":"invalid page \"1x\"","success":false})"},
      {"/jobs/0000000000aa/preview.png", "page=-1", 400, R"({"error":"invalid page \"-1\"","success":false})"},
  };
  for (const Case& c : cases) {
    // Built by hand because the job's id is part of the path, which call() does not set.
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    req.rawQuery = c.query;
    http::Response res;
    handleJobPreview(previews, req, res);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(res.header("Content-Type"), "image/png");
      // The page may be cached for 86400 seconds, one day, but only by the browser itself and not
      // by a shared cache.
      EXPECT_EQ(res.header("Cache-Control"), "private, max-age=86400, immutable");
    }
  }
}

}  // namespace
}  // namespace quelta::api

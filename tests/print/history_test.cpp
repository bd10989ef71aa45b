// The job history: ids, the newest first, the last 100 kept, and the JSON form of GET /jobs.
#include "print/history.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace quelta::print {
namespace {

using namespace std::chrono_literals;

// Calls alternate between the two histories, so a clash within one or across both leaves the set
// smaller than 2000. regex_match tests the whole string, so a longer id or an uppercase digit
// fails too.
TEST(JobHistory, IdsAreTwelveHexDigitsAndUnique) {
  JobHistory a, b;
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    for (JobHistory* h : {&a, &b}) {
      std::string id = h->newId();
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
      ids.insert(id);
    }
  }
  EXPECT_EQ(ids.size(), 2000u) << "unique, also between two histories (processes) by their random start";
}

TEST(JobHistory, KeepsTheLast100NewestFirst) {
  std::chrono::system_clock::time_point t{};
  // The clock captures t by reference, so each step of t below moves the history's time without
  // waiting.
  JobHistory h([&] { return t; });
  std::vector<std::string> ids;
  // 105 records are five over the limit: A-0 to A-4 drop out, A-5 becomes the oldest kept, and
  // ids[4] is the last id that find no longer knows.
  for (int i = 0; i < 105; ++i) {
    t += 1s;
    JobOutcome o;
    o.id = h.newId();
    o.state = "printed";
    o.orderID = "A-" + std::to_string(i);
    ids.push_back(o.id);
    h.record(o);
  }
  auto all = h.newestFirst();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().orderID, "A-104");
  EXPECT_EQ(all.back().orderID, "A-5");
  EXPECT_EQ(all.front().time, t) << "stamped when recorded";
  EXPECT_EQ(h.find(ids[50])->orderID, "A-50");
  EXPECT_FALSE(h.find(ids[4])) << "dropped with the oldest";
}

TEST(JobHistory, JsonForm) {
  JobOutcome o;
  o.id = "0a1b2c3d4e5f";
  o.state = "withdrawn";
  o.error = "Printer Bếp did not print the job within 20s (no word from the spooler); the job was withdrawn";
  o.images = 2;
  o.ms = 20042;
  o.orderID = "A-17";
  o.printerName = "Bếp";
  o.printerType = "kitchen";
  o.time = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 6h + 58min + 15s + 42ms;
  // The comparison is byte for byte, so key order, the unescaped UTF-8 in the name and the
  // zero-padded milliseconds (42ms as .042Z) all count. The page count comes from the second
  // argument.
  EXPECT_EQ(encodeJson(jobOutcomeToJson(o, 3)),
            R"({"error":"Printer Bếp did not print the job within 20s (no word from the spooler); the job was )"
            R"(withdrawn","id":"0a1b2c3d4e5f","images":2,"ms":20042,"order_id":"A-17","outcome":"not_printed",)"
            R"("pages":3,"printer_name":"Bếp","printer_type":"kitchen","state":"withdrawn",)"
            R"("time":"2026-12-16T06:58:15.042Z"})");
}

TEST(JobHistory, JsonFormNamesTheOutcome) {
  struct Case {
    spooler::Outcome outcome;
    const char* name;
  } cases[] = {
      {spooler::Outcome::printed, "printed"},
      {spooler::Outcome::notPrinted, "not_printed"},
      {spooler::Outcome::mayPrint, "may_print"},
  };
  for (const auto& c : cases) {
    JobOutcome o;
    // The state stays the same in all three cases, so the differing names can only come from the
    // outcome field.
    o.state = "failed";
    o.outcome = c.outcome;
    EXPECT_EQ(jobOutcomeToJson(o)["outcome"], c.name);
  }
}

}  // namespace
}  // namespace quelta::print

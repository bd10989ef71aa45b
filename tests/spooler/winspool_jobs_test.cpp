// The raw-job rules over winspool calls, driven through a fake spooler that records
// every call and fails the ones a case asks for.
#include "spooler/windows/winspool_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace quelta::spooler::winspool {
namespace {

std::span<const std::byte> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

struct FakeSpooler {
  std::vector<std::string> log;           // calls in order
  std::map<std::string, uint32_t> fails;  // call name -> error code it answers
  std::vector<std::string> printers;      // what enumeration finds
  std::string lastOpenedName;
  std::string written;
  uint32_t reportWritten = 0xFFFFFFFF;  // the count WritePrinter reports; default: all
  Handle handle = reinterpret_cast<Handle>(static_cast<uintptr_t>(0x5150));

  uint32_t result(const std::string& call) {
    log.push_back(call);
    auto it = fails.find(call);
    return it == fails.end() ? 0 : it->second;
  }

  // The records are the names one after the other, each ended by NUL; the size they
  // need is what the probe reports.
  std::string records() const {
    std::string r;
    for (const auto& p : printers) r += p + '\0';
    return r;
  }

  std::shared_ptr<const Calls> calls() {
    auto c = std::make_shared<Calls>();
    c->enumPrinters = [this](std::span<std::byte> buf, uint32_t& needed, uint32_t& returned) {
      std::string recs = records();
      if (uint32_t code = result(cat("enum(", buf.size(), ")"))) {
        if (code == errorInsufficientBuffer) needed = static_cast<uint32_t>(recs.size());
        return code;
      }
      if (!printers.empty() && buf.size() < recs.size()) {
        needed = static_cast<uint32_t>(recs.size());
        return errorInsufficientBuffer;
      }
      std::memcpy(buf.data(), recs.data(), recs.size());
      returned = static_cast<uint32_t>(printers.size());
      return uint32_t{0};
    };
    c->printerNames = [](std::span<const std::byte> buf, uint32_t count) {
      std::vector<std::string> names;
      const char* p = reinterpret_cast<const char*>(buf.data());
      for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(p);
        p += names.back().size() + 1;
      }
      return names;
    };
    c->openPrinter = [this](const std::string& name, Handle& h) {
      lastOpenedName = name;
      uint32_t code = result("open");
      h = code ? nullptr : handle;
      return code;
    };
    c->startDocPrinter = [this](Handle h, const std::string& doc, const std::string& type) {
      EXPECT_EQ(h, handle);
      return result(cat("startDoc(", doc, ",", type, ")"));
    };
    c->startPagePrinter = [this](Handle h) {
      EXPECT_EQ(h, handle);
      return result("startPage");
    };
    c->writePrinter = [this](Handle h, std::span<const std::byte> bytes, uint32_t& n) {
      EXPECT_EQ(h, handle);
      uint32_t code = result("write");
      if (code) return code;
      written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      n = reportWritten == 0xFFFFFFFF ? static_cast<uint32_t>(bytes.size()) : reportWritten;
      return uint32_t{0};
    };
    c->endPagePrinter = [this](Handle h) {
      EXPECT_EQ(h, handle);
      return result("endPage");
    };
    c->endDocPrinter = [this](Handle h) {
      EXPECT_EQ(h, handle);
      return result("endDoc");
    };
    c->closePrinter = [this](Handle h) {
      EXPECT_EQ(h, handle);
      return result("close");
    };
    c->message = [](uint32_t code) { return cat("system message ", code, "."); };
    return c;
  }
};

using Calls_ = std::vector<std::string>;
const Calls_ openSteps = {"open", "startDoc(image-print,RAW)", "startPage"};

TEST(WinspoolList, ProbesWithOneByteThenReadsEveryRecordInSpoolerOrder) {
  FakeSpooler fake;
  // Unsorted, with a duplicate and a Vietnamese name: handed back exactly as listed.
  fake.printers = {"Zeta", "Máy in Bếp", "Alpha", "Alpha"};
  auto calls = fake.calls();
  auto names = listNames(*calls);
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_EQ(*names, fake.printers);
  EXPECT_EQ(fake.log, (Calls_{"enum(1)", cat("enum(", fake.records().size(), ")")}));
}

TEST(WinspoolList, ProbeThatSucceedsMeansNoPrinters) {
  FakeSpooler fake;
  auto names = listNames(*fake.calls());
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  EXPECT_EQ(fake.log, Calls_{"enum(1)"});
}

TEST(WinspoolList, FailuresAreTheSystemTextUnwrapped) {
  struct Case {
    const char* name;
    std::map<std::string, uint32_t> fails;
    size_t calls;
    std::string error;
  } cases[] = {
      {"probe fails otherwise", {{"enum(1)", 5}}, 1, "system message 5."},
      {"second call fails", {{"enum(5)", 1722}}, 2, "system message 1722."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    fake.printers = {"Bill"};  // 5 bytes of records: the second call asks for 5
    fake.fails = c.fails;
    auto names = listNames(*fake.calls());
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().text(), c.error);
    EXPECT_EQ(fake.log.size(), c.calls);
  }
}

TEST(WinspoolOpen, StartsRawDocumentAndPageAndClosesInOrder) {
  FakeSpooler fake;
  auto job = open(fake.calls(), "Máy in Bếp");
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(fake.lastOpenedName, "Máy in Bếp");
  EXPECT_EQ(fake.log, openSteps);
  EXPECT_EQ(viaOf(**job), "windows");

  std::string payload("\x1b@\x00\xff\r\n", 6);
  auto n = (*job)->write(asBytes(payload));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, payload.size());
  EXPECT_EQ(fake.written, payload);

  ASSERT_TRUE((*job)->close().has_value());
  Calls_ expected = openSteps;
  expected.insert(expected.end(), {"write", "endPage", "endDoc", "close"});
  EXPECT_EQ(fake.log, expected);
}

TEST(WinspoolOpen, FailedStepUndoesTheEarlierOnes) {
  struct Case {
    const char* name;
    std::map<std::string, uint32_t> fails;
    std::string error;
    Calls_ log;
  } cases[] = {
      {"unknown printer: the system text, no prefix",
       {{"open", 1801}},
       "system message 1801.",
       {"open"}},
      {"start document fails: printer closed",
       {{"startDoc(image-print,RAW)", 5}},
       "start document: system message 5.",
       {"open", "startDoc(image-print,RAW)", "close"}},
      {"start document fails and so does the close: the close is not reported",
       {{"startDoc(image-print,RAW)", 5}, {"close", 6}},
       "start document: system message 5.",
       {"open", "startDoc(image-print,RAW)", "close"}},
      {"start page fails: document ended, printer closed",
       {{"startPage", 1804}},
       "start page: system message 1804.",
       {"open", "startDoc(image-print,RAW)", "startPage", "endDoc", "close"}},
      {"start page fails and so do the clean-ups",
       {{"startPage", 1804}, {"endDoc", 6}, {"close", 6}},
       "start page: system message 1804.",
       {"open", "startDoc(image-print,RAW)", "startPage", "endDoc", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    fake.fails = c.fails;
    auto job = open(fake.calls(), "Kitchen");
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().text(), c.error);
    EXPECT_EQ(fake.log, c.log);
  }
}

TEST(WinspoolOpen, UnusableNamesFailBeforeTheSpoolerIsAsked) {
  const std::string names[] = {std::string("Kitchen\0Bar", 11), std::string(), "bad \xC3 utf8",
                               "\xED\xA0\x80 surrogate"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    FakeSpooler fake;
    auto job = open(fake.calls(), name);
    ASSERT_FALSE(job.has_value());
    EXPECT_NE(job.error().text().find("printer name"), std::string::npos) << job.error().text();
    EXPECT_TRUE(fake.log.empty());
  }
}

TEST(WinspoolClose, EveryStepRunsAndFailuresJoinInStepOrder) {
  struct Case {
    const char* name;
    std::map<std::string, uint32_t> fails;
    std::vector<std::string> lines;
  } cases[] = {
      {"end page fails", {{"endPage", 6}}, {"end page: system message 6."}},
      {"end document fails", {{"endDoc", 1804}}, {"end document: system message 1804."}},
      {"close printer fails", {{"close", 6}}, {"close printer: system message 6."}},
      {"end page and close fail",
       {{"endPage", 6}, {"close", 1}},
       {"end page: system message 6.", "close printer: system message 1."}},
      {"all three fail",
       {{"endPage", 6}, {"endDoc", 1804}, {"close", 1}},
       {"end page: system message 6.", "end document: system message 1804.",
        "close printer: system message 1."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    auto job = open(fake.calls(), "Kitchen");
    ASSERT_TRUE(job.has_value());
    fake.fails = c.fails;
    auto st = (*job)->close();
    ASSERT_FALSE(st.has_value());
    std::string text;
    for (const auto& l : c.lines) text += (text.empty() ? "" : "\n") + l;
    EXPECT_EQ(st.error().text(), text);
    // Each failure stays an error of its own inside the joined one.
    if (c.lines.size() > 1) {
      ASSERT_EQ(st.error().causes().size(), c.lines.size());
      for (size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(st.error().causes()[i].text(), c.lines[i]);
    }
    Calls_ expected = openSteps;
    expected.insert(expected.end(), {"endPage", "endDoc", "close"});
    EXPECT_EQ(fake.log, expected);
  }
}

TEST(WinspoolWrite, FailureIsTheSystemTextAndTheJobStillCloses) {
  FakeSpooler fake;
  auto job = open(fake.calls(), "Kitchen");
  ASSERT_TRUE(job.has_value());
  fake.fails = {{"write", 1722}};
  auto n = (*job)->write(asBytes("\x1b@"));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "system message 1722.");
  fake.fails.clear();
  EXPECT_TRUE((*job)->close().has_value());
  EXPECT_EQ(fake.log.back(), "close");
}

TEST(WinspoolWrite, AnswersTheCountTheSpoolerReports) {
  FakeSpooler fake;
  fake.reportWritten = 0;  // as Wine's spooler does, although it wrote the bytes
  auto job = open(fake.calls(), "Kitchen");
  ASSERT_TRUE(job.has_value());
  auto n = (*job)->write(asBytes("abc"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(fake.written, "abc");
  // An empty buffer is not handed to the spooler.
  auto none = (*job)->write({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "write"), 1);
}

TEST(WinspoolJob, ClosedJobTouchesNothingAndDroppedJobIsClosed) {
  FakeSpooler fake;
  {
    auto job = open(fake.calls(), "Kitchen");
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE((*job)->close().has_value());
    size_t calls = fake.log.size();
    EXPECT_FALSE((*job)->close().has_value());
    EXPECT_FALSE((*job)->write(asBytes("x")).has_value());
    EXPECT_EQ(fake.log.size(), calls);  // the stale handle is never used again
  }
  fake.log.clear();
  {
    auto job = open(fake.calls(), "Kitchen");
    ASSERT_TRUE(job.has_value());
  }  // dropped without close
  Calls_ expected = openSteps;
  expected.insert(expected.end(), {"endPage", "endDoc", "close"});
  EXPECT_EQ(fake.log, expected);
}

TEST(WinspoolErrors, CallThatLeftNoCodeCountsAsInvalidParameter) {
  FakeSpooler fake;
  EXPECT_EQ(callError(*fake.calls(), 0).text(), "system message 87.");
}

}  // namespace
}  // namespace quelta::spooler::winspool

// The raw-job rules over winspool calls, driven through a fake spooler that records
// every call and fails the ones a case asks for.
#include "spooler/windows/winspool_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/seam.h"

namespace quelta::spooler::winspool {
namespace {

// Drives the listing, open/write/close, status, progress, withdrawal and pending-job functions
// against a scripted in-memory spooler, so each case checks both the answer and the order of calls
// that led to it. A test fills in the fake's state, takes a call table from it and passes that
// table to the function under test; the table's closures log each spooler call, then answer from
// the scripted failures or the state. The closures hold a plain pointer to the fake, so the fake
// has to outlive the table and any job opened through it, whose destructor may still make calls.
// One case goes further up and runs sendRaw with its opener and withdrawal hook pointed at the
// fake.
std::span<const std::byte> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Stands in for the spooler's side of the call table. Answers come from three places, in this
// order: a code scripted in fails, then the state fields such as printers, jobs and printer, then
// success. The fake does not link its calls to one another: starting a document adds nothing to
// jobs, so a case that asks about job 41 has to put it there itself.
struct FakeSpooler {
  std::vector<std::string> log;           // calls in order
  std::map<std::string, uint32_t> fails;  // call name -> error code it answers
  std::vector<std::string> printers;      // what enumeration finds
  std::string lastOpenedName;
  std::string written;
  // 0xFFFFFFFF is a marker rather than a count: it makes the write closure report the size of the
  // buffer it was given. A different value is reported as it stands, while the bytes are still
  // appended to written, so the reported and the stored amounts can be made to disagree.
  uint32_t reportWritten = 0xFFFFFFFF;  // the count WritePrinter reports; default: all
  uint32_t nextJobId = 41;              // what StartDocPrinter answers
  PrinterInfo printer;                  // what GetPrinter answers
  std::map<uint32_t, JobInfo> jobs;     // what GetJob and EnumJobs find, by id
  // Used only when the job is in the jobs map and setJob has no scripted failure. A non-zero
  // answer leaves the job in the map, as a refused delete would.
  uint32_t deleteAnswer = 0;            // what SetJob(DELETE) answers for a held job
  // Separate from jobs: getJob and setJob look in jobs alone, enumJobs looks here alone. A job
  // placed in one is not found through the other.
  std::map<std::string, std::vector<JobInfo>> queues;  // EnumJobs per printer, when set
  std::optional<std::string> probeAnswer;              // what the port probe answers
  std::vector<DeviceAddress> probed;
  std::set<std::string> unknown;  // names whose open fails as unknown
  // One fixed, non-null value shared by all opens. It is only compared, never dereferenced; the
  // closures check that the code under test hands back this value and not a null or stale one.
  Handle handle = reinterpret_cast<Handle>(static_cast<uintptr_t>(0x5150));

  // Logs the call before deciding its answer, so failed calls appear in the log too. The lookup
  // key is the whole logged text, arguments included: scripting "getJob(41)" fails that id only,
  // and a key of plain "getJob" would match nothing. A scripted failure stays in force until the
  // test changes fails. Zero means success.
  uint32_t result(const std::string& call) {
    log.push_back(call);
    auto it = fails.find(call);
    return it == fails.end() ? 0 : it->second;
  }

  // The records are the names one after the other, each ended by NUL; the size they
  // need is what the probe reports.
  std::string records() const {
    // The NUL is added as a character, so it counts towards the size: "Bill" gives 5 bytes, and
    // "Alpha" listed twice gives 12. Sizes are in bytes, so a name with accented letters takes
    // more than its letter count.
    std::string r;
    for (const auto& p : printers) r += p + '\0';
    return r;
  }

  // Builds a fresh table on each call, but all tables from one fake share its log and state
  // through the captured pointer. Arguments that matter to a test are made part of the log text,
  // which lets one comparison of the log check both the order and the arguments.
  std::shared_ptr<const Calls> calls() {
    auto c = std::make_shared<Calls>();
    c->enumPrinters = [this](std::span<std::byte> buf, uint32_t& needed, uint32_t& returned) {
      std::string recs = records();
      // The buffer size is in the log text, so the probe and the real read can be failed
      // separately. A scripted code is looked at before the size check: "enum(1)" failing with 5
      // gives 5 even though one byte would also have been too small. The needed size is filled in
      // only for the insufficient-buffer code.
      if (uint32_t code = result(cat("enum(", buf.size(), ")"))) {
        if (code == errorInsufficientBuffer) needed = static_cast<uint32_t>(recs.size());
        return code;
      }
      // With no printers this branch is skipped and the one-byte probe succeeds with a count of
      // zero. With a named printer the records take at least two bytes, so the same probe ends
      // here and learns the size to ask for.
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
      // Walks the records by their terminators: reading a name stops at its NUL, and the step of
      // size plus one lands on the next name. The count alone ends the loop, so it has to match
      // what the enumeration wrote into the buffer.
      const char* p = reinterpret_cast<const char*>(buf.data());
      for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(p);
        p += names.back().size() + 1;
      }
      return names;
    };
    c->openPrinter = [this](const std::string& name, Handle& h) {
      // Recorded before the outcome is known, so it changes on a failed open as well. enumJobs
      // relies on it to choose a queue.
      lastOpenedName = name;
      uint32_t code = result("open");
      // A scripted code for "open" wins over the unknown set. The set is for cases where one
      // printer out of several cannot be opened, since "open" is logged without the name and a
      // scripted failure would hit them all.
      if (!code && unknown.count(name)) code = errorInvalidPrinterName;
      h = code ? nullptr : handle;
      return code;
    };
    c->startDocPrinter = [this](Handle h, const std::string& doc, const std::string& type,
                                uint32_t& jobId) {
      EXPECT_EQ(h, handle);
      uint32_t code = result(cat("startDoc(", doc, ",", type, ")"));
      // The id is cleared on failure, so code that used it after a failed start would ask about
      // job 0 rather than job 41.
      jobId = code ? 0 : nextJobId;
      return code;
    };
    c->startPagePrinter = [this](Handle h) {
      EXPECT_EQ(h, handle);
      return result("startPage");
    };
    c->writePrinter = [this](Handle h, std::span<const std::byte> bytes, uint32_t& n) {
      EXPECT_EQ(h, handle);
      uint32_t code = result("write");
      // A failed write stores nothing, so written holds only the bytes of successful calls, joined
      // in call order.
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
    c->getPrinter = [this](Handle h, PrinterInfo& info) {
      EXPECT_EQ(h, handle);
      uint32_t code = result("getPrinter");
      if (!code) info = printer;
      return code;
    };
    c->getJob = [this](Handle h, uint32_t id, JobInfo& info) {
      EXPECT_EQ(h, handle);
      if (uint32_t code = result(cat("getJob(", id, ")"))) return code;
      auto it = jobs.find(id);
      // An id the fake does not hold is answered with the invalid-parameter code, which is how the
      // progress and withdrawal code learns that a job has left the queue. Scripted failures come
      // first, so a case can also make a held job unreadable.
      if (it == jobs.end()) return errorInvalidParameter;
      info = it->second;
      return uint32_t{0};
    };
    c->setJob = [this](Handle h, uint32_t id, uint32_t command) {
      EXPECT_EQ(h, handle);
      if (uint32_t code = result(cat("setJob(", id, ",", command, ")"))) return code;
      if (!jobs.count(id)) return errorInvalidParameter;
      // Only a successful delete removes the job; a test can therefore check the map to see
      // whether the document is still queued. With a deleteAnswer set, the job stays and that code
      // is returned.
      if (command == jobControlDelete && deleteAnswer == 0) jobs.erase(id);
      return deleteAnswer;
    };
    c->enumJobs = [this](Handle h, std::vector<JobInfo>& out) {
      EXPECT_EQ(h, handle);
      if (uint32_t code = result(cat("enumJobs(", lastOpenedName, ")"))) return code;
      // All printers share one handle, so the queue is picked by the name opened last. This holds
      // as long as the code asks for a printer's jobs before opening the next printer. A printer
      // without an entry gets an empty queue.
      out = queues[lastOpenedName];
      return uint32_t{0};
    };
    c->probe = [this](const DeviceAddress& address, std::chrono::milliseconds limit) {
      // The time limit is checked here for all cases that probe, so they need not repeat it. No
      // value as the answer means the device responded; a string is the reason it did not, and
      // ends up among the status reasons.
      EXPECT_EQ(limit, probeLimit);
      probed.push_back(address);
      return probeAnswer;
    };
    // Puts the code number into the text, so an expected "system message 1722." proves which
    // failure was reported when several calls fail in one case.
    c->message = [](uint32_t code) { return cat("system message ", code, "."); };
    return c;
  }
};

using Calls_ = std::vector<std::string>;
// The log after a successful open of a job. Tests copy it and append the calls they expect
// afterwards, so a change in the opening sequence is made here once.
const Calls_ openSteps = {"open", "startDoc(image-print,RAW)", "startPage"};

// The second call must ask for exactly the size the first one reported: the expected log is
// computed from the same records the fake measures.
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

// The calls count tells the two cases apart: a probe that fails with something other than the
// insufficient-buffer code must end the listing after one call, while a failure of the sized read
// is seen after two. In both the text carries no prefix naming the step.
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
  EXPECT_EQ(jobIdOf(**job), 41u);  // the number StartDocPrinter gave the document

  // The length is given explicitly because the payload holds a NUL: ESC, @, 0x00, 0xFF, CR, LF
  // make 6 bytes, and a plain literal would stop after two. The comparison with written then shows
  // that neither the NUL nor the line ending is altered on the way.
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

// Cleaning up covers only the steps that succeeded, in reverse order: a failed page start ends the
// document and closes the printer without ending a page, and a failed document start only closes.
// The error reported is that of the step that failed first; errors from the clean-up are dropped,
// so the caller sees the cause. A failed open has nothing to undo and gets no step prefix.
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

// These names hold an embedded NUL, or bytes that are not valid UTF-8: a lead byte followed by a
// space, and an encoded surrogate half. They are refused by a check of the name itself, which the
// empty log proves. Passed on, "Kitchen\0Bar" could be read as "Kitchen" by a call that takes a
// NUL-terminated name, and the job would go to another printer.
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

// Closing does not stop at the first failure: a page that will not end must not leave the document
// or the printer open. With all three steps failing, the result is three lines in the order page,
// document, printer, and the log still shows each step once.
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
    // Set only after the open succeeded. The same "close" entry would otherwise also apply to a
    // clean-up during opening.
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

// A failed write leaves the job open rather than closing it behind the caller's back, so close
// still has a document to end and is expected to succeed. The error text has no step prefix,
// unlike the errors of starting or closing.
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

// The returned count is passed through as reported and not corrected to the buffer size: 3 bytes
// go in, 0 comes back. A caller therefore cannot take a low count by itself as proof that bytes
// were lost.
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

// After a close, another close or write gives an error without reaching the spooler, seen by the
// log keeping its length. A job destroyed while still open runs the same three closing steps as an
// explicit close, in the same order, but has no way to report their failures.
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
  // Cleared once the first job is out of scope, so the final comparison covers the second job's
  // calls alone.
  fake.log.clear();
  {
    auto job = open(fake.calls(), "Kitchen");
    ASSERT_TRUE(job.has_value());
  }  // dropped without close
  Calls_ expected = openSteps;
  expected.insert(expected.end(), {"endPage", "endDoc", "close"});
  EXPECT_EQ(fake.log, expected);
}

// A call that failed without a code says nothing of what happened: not the system's message
// for some code it never gave.
TEST(WinspoolErrors, CallThatLeftNoCodeIsNoWord) {
  FakeSpooler fake;
  for (uint32_t code : {uint32_t{0}, errorNoWord})
    EXPECT_EQ(callError(*fake.calls(), code).text(), "the spooler call failed without an error code") << code;
  EXPECT_EQ(callError(*fake.calls(), errorInvalidParameter).text(), "system message 87.");
}

// --- The printer's state ----------------------------------------------------------------

using Words = std::vector<std::string>;
namespace ps = printerStatus;

// Several flags may be set at once, and the strongest decides: offline, then error, then paused,
// then busy, then ready. The reasons keep all the keywords and follow that same ranking, so paused
// with paper out and an open door gives "paper-out", "door-open", "paused". Waiting jobs alone
// make a printer busy but add no keyword, and notices such as low toner add a keyword without
// changing the state.
TEST(WinspoolStatus, FlagsAndAttributesMakeTheStateAndItsKeywords) {
  struct Case {
    const char* name;
    uint32_t status, attributes, jobs;
    PrinterState state;
    Words reasons;
  } cases[] = {
      {"idle", 0, 0, 0, PrinterState::ready, {}},
      {"jobs waiting", 0, 0, 3, PrinterState::busy, {}},
      {"printing", ps::printing, 0, 1, PrinterState::busy, {"printing"}},
      {"busy", ps::busy, 0, 0, PrinterState::busy, {"busy"}},
      {"processing", ps::processing, 0, 0, PrinterState::busy, {"processing"}},
      {"paused", ps::paused, 0, 0, PrinterState::paused, {"paused"}},
      {"paused with jobs", ps::paused, 0, 2, PrinterState::paused, {"paused"}},
      {"use printer offline", 0, printerAttributeWorkOffline, 0, PrinterState::offline, {"work-offline"}},
      {"offline", ps::offline, 0, 0, PrinterState::offline, {"offline"}},
      {"not available", ps::notAvailable, 0, 0, PrinterState::offline, {"not-available"}},
      {"server unknown", ps::serverUnknown, 0, 0, PrinterState::offline, {"server-unknown"}},
      {"server offline", ps::serverOffline, 0, 0, PrinterState::offline, {"server-offline"}},
      {"error", ps::error, 0, 0, PrinterState::error, {"error"}},
      {"paper out", ps::paperOut, 0, 0, PrinterState::error, {"paper-out"}},
      {"paper jam", ps::paperJam, 0, 0, PrinterState::error, {"paper-jam"}},
      {"paper problem", ps::paperProblem, 0, 0, PrinterState::error, {"paper-problem"}},
      {"door open", ps::doorOpen, 0, 0, PrinterState::error, {"door-open"}},
      {"no toner", ps::noToner, 0, 0, PrinterState::error, {"no-toner"}},
      {"output bin full", ps::outputBinFull, 0, 0, PrinterState::error, {"output-bin-full"}},
      {"user intervention", ps::userIntervention, 0, 0, PrinterState::error, {"user-intervention"}},
      {"out of memory", ps::outOfMemory, 0, 0, PrinterState::error, {"out-of-memory"}},
      {"being deleted", ps::pendingDeletion, 0, 0, PrinterState::error, {"pending-deletion"}},
      {"notices only", ps::tonerLow | ps::powerSave, 0, 0, PrinterState::ready, {"toner-low", "power-save"}},
      {"error over paused", ps::paused | ps::paperOut | ps::doorOpen, 0, 1, PrinterState::error,
       {"paper-out", "door-open", "paused"}},
      {"offline over everything", ps::paused | ps::error | ps::printing, printerAttributeWorkOffline, 4,
       PrinterState::offline, {"work-offline", "error", "paused", "printing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    fake.printer = {"Kitchen", "USB001", c.status, c.attributes, c.jobs};
    auto st = status(*fake.calls(), "Kitchen");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    // Compared through their names so that a failing case prints readable words instead of enum
    // values.
    EXPECT_EQ(stateName(st->state), stateName(c.state));
    EXPECT_EQ(st->reasons, c.reasons);
    EXPECT_EQ(st->pendingJobs, c.jobs);
    EXPECT_EQ(fake.lastOpenedName, "Kitchen");
    EXPECT_EQ(fake.log, (Calls_{"open", "getPrinter", "close"}));
    EXPECT_TRUE(fake.probed.empty());  // a USB port is not probed
  }
}

// The invalid-name code settles the matter by itself, even with the printer listed. With another
// code the list of printers decides: code 6 with only "Bar" listed means that "Kitchen" is
// missing, but with "Kitchen" listed too the code is a real error and is passed on. Missing is a
// successful answer, not an error.
TEST(WinspoolStatus, UnknownPrinterIsMissingAndOtherOpenFailuresAreErrors) {
  struct Case {
    const char* name;
    uint32_t openFails;
    Words listed;
    std::optional<std::string> error;  // nothing: missing
  } cases[] = {
      {"invalid printer name", errorInvalidPrinterName, {"Kitchen"}, std::nullopt},
      // Wine answers ERROR_INVALID_HANDLE for a name it does not know.
      {"other code, name not listed", 6, {"Bar"}, std::nullopt},
      {"other code, name listed", 6, {"Bar", "Kitchen"}, "system message 6."},
      {"access denied, name listed", 5, {"Kitchen"}, "system message 5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    fake.fails = {{"open", c.openFails}};
    fake.printers = c.listed;
    auto st = status(*fake.calls(), "Kitchen");
    if (c.error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), *c.error);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(*st, (PrinterStatus{PrinterState::missing, {}, 0}));
    }
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "getPrinter"), 0);
    // A failed open gives no handle, so neither a status query nor a close may follow.
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "close"), 0);
  }
}

// The error gets a "printer status" prefix, which separates it from a failed open, whose text is
// bare. The printer was opened, so it has to be closed on this path as well.
TEST(WinspoolStatus, GetPrinterFailureIsAnErrorAndThePrinterIsClosed) {
  FakeSpooler fake;
  fake.fails = {{"getPrinter", 1722}};
  auto st = status(*fake.calls(), "Kitchen");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "printer status: system message 1722.");
  EXPECT_EQ(fake.log, (Calls_{"open", "getPrinter", "close"}));
}

// A port name that yields an address leads to a probe after the spooler was asked. A reason from
// the probe makes the printer offline and is added after the spooler's own keywords, so paused and
// unreachable becomes offline with "paused", "unreachable". When the device answers, the spooler's
// state stands.
TEST(WinspoolStatus, NetworkPortThatDoesNotAnswerMakesThePrinterOffline) {
  struct Case {
    const char* name;
    uint32_t status;
    std::optional<std::string> probe;
    PrinterState state;
    Words reasons;
  } cases[] = {
      {"answers", 0, std::nullopt, PrinterState::ready, {}},
      {"refuses", 0, "connection-refused", PrinterState::offline, {"connection-refused"}},
      {"no answer", 0, "no-answer", PrinterState::offline, {"no-answer"}},
      {"paused and unreachable", ps::paused, "unreachable", PrinterState::offline, {"paused", "unreachable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    fake.printer = {"Kitchen", "IP_192.168.1.50", c.status, 0, 0};
    fake.probeAnswer = c.probe;
    auto st = status(*fake.calls(), "Kitchen");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(stateName(st->state), stateName(c.state));
    EXPECT_EQ(st->reasons, c.reasons);
    EXPECT_EQ(fake.probed, (std::vector<DeviceAddress>{{"192.168.1.50", 9100}}));
    EXPECT_EQ(fake.log.back(), "close");
  }
}

// While the port sends a job the printer is not probed: a printer that serves one
// connection at a time would refuse the probe, and a working printer would look offline.
TEST(WinspoolStatus, PrinterBusyWithAJobIsNotProbed) {
  for (uint32_t flag : {ps::printing, ps::busy, ps::processing}) {
    SCOPED_TRACE(flag);
    FakeSpooler fake;
    fake.printer = {"Kitchen", "IP_192.168.1.50", flag, 0, 1};
    // Chosen so that a probe made by mistake would show twice: in the probed list and as an
    // offline state instead of busy.
    fake.probeAnswer = "connection-refused";
    auto st = status(*fake.calls(), "Kitchen");
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(stateName(st->state), "busy");
    EXPECT_TRUE(fake.probed.empty());
  }
  // Jobs merely waiting in the queue do not hold the printer's connection: it is probed.
  FakeSpooler waiting;
  waiting.printer = {"Kitchen", "IP_192.168.1.50", 0, 0, 2};
  waiting.probeAnswer = "connection-refused";
  auto st = status(*waiting.calls(), "Kitchen");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(stateName(st->state), "offline");
  EXPECT_EQ(waiting.probed.size(), 1u);
}

// The probe entry is optional. Emptying it in a copy of the table leaves the other closures
// working on the same fake, and a network port is then judged by the spooler's flags alone. The
// scripted refusal would turn the state to offline if the probe were still reached.
TEST(WinspoolStatus, TableWithoutAProbeTakesTheSpoolersWord) {
  FakeSpooler fake;
  fake.printer = {"Kitchen", "IP_192.168.1.50", 0, 0, 0};
  fake.probeAnswer = "connection-refused";
  auto calls = std::make_shared<Calls>(*fake.calls());
  calls->probe = nullptr;
  auto st = status(*calls, "Kitchen");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(*st, (PrinterStatus{PrinterState::ready, {}, 0}));
  EXPECT_TRUE(fake.probed.empty());
}

TEST(WinspoolPort, AddressesOfStandardTcpIpPortNames) {
  struct Case {
    std::string port;
    std::optional<DeviceAddress> address;
  } cases[] = {
      {"IP_192.168.1.50", DeviceAddress{"192.168.1.50", 9100}},
      {"192.168.1.50", DeviceAddress{"192.168.1.50", 9100}},
      {"192.168.1.50:9101", DeviceAddress{"192.168.1.50", 9101}},
      {"IP_10.0.0.7_1", DeviceAddress{"10.0.0.7", 9100}},
      {"10.0.0.7_2", DeviceAddress{"10.0.0.7", 9100}},
      {"IP_kitchen-printer.local", DeviceAddress{"kitchen-printer.local", 9100}},
      {"IP_10.0.0.7:515", DeviceAddress{"10.0.0.7", 515}},
      {"IP_10.0.0.7, IP_10.0.0.8", DeviceAddress{"10.0.0.7", 9100}},  // pooled: the first
      {"USB001", std::nullopt},
      {"LPT1:", std::nullopt},
      {"FILE:", std::nullopt},
      {"nul:", std::nullopt},
      {"COM3:", std::nullopt},
      {"PORTPROMPT:", std::nullopt},
      {"CUPS:Kitchen", std::nullopt},
      {"WSD-4f1c9a2e-0000-4b6e-9c1e-7a0d2f5b3c11", std::nullopt},
      {"kitchen", std::nullopt},  // a bare name is not taken for a host
      {"IP_", std::nullopt},
      {"300.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"192.168.001.050", std::nullopt},
      {"IP_192.168.001.050", std::nullopt},
      {"IP_[fe80::1]", std::nullopt},
      {"192.168.1.50:0", std::nullopt},
      {"192.168.1.50:70000", std::nullopt},
      {"192.168.1.50:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(portAddress(c.port), c.address);
  }
  // A URL port is read as a device URI.
  for (std::string url : {"http://10.0.0.9:631/ipp/print", "ipp://kitchen.local/ipp"})
    EXPECT_EQ(portAddress(url), networkAddress(url)) << url;
}

// --- A job after its document was closed ------------------------------------------------

namespace js = jobStatus;

// The default document name is the one open gives its documents, so a job made without a name
// counts as our own when pending jobs are collected. Cases that test the filter pass another name.
JobInfo job(uint32_t id, uint32_t status, std::string text = "", std::string document = "image-print") {
  JobInfo j;
  j.id = id;
  j.status = status;
  j.statusText = std::move(text);
  j.document = std::move(document);
  return j;
}

// Error flags win over printed, so error with printed is failed. Printed or complete wins over
// deleting, since a finished job is also removed: printed with deleting is taken, but deleting
// alone is failed. A job the spooler no longer holds is taken. The status text, when present,
// replaces the flag's keyword as the reason, and a taken job has none.
TEST(WinspoolProgress, JobStatusMakesThePhase) {
  struct Case {
    const char* name;
    std::optional<JobInfo> held;  // nothing: the spooler no longer holds it
    JobPhase phase;
    std::string reason;
  } cases[] = {
      {"gone", std::nullopt, JobPhase::taken, ""},
      {"printed", job(41, js::printed), JobPhase::taken, ""},
      {"complete", job(41, js::complete), JobPhase::taken, ""},
      {"printed and being removed", job(41, js::printed | js::deleting), JobPhase::taken, ""},
      {"spooled", job(41, 0), JobPhase::waiting, ""},
      {"printing", job(41, js::printing), JobPhase::waiting, "printing"},
      {"paused", job(41, js::paused), JobPhase::waiting, "paused"},
      {"monitor's words while waiting", job(41, js::printing, "Sending to printer"), JobPhase::waiting,
       "Sending to printer"},
      {"error", job(41, js::error | js::printing), JobPhase::failed, "error"},
      {"error with the monitor's words", job(41, js::error, "Printer is out of paper"), JobPhase::failed,
       "Printer is out of paper"},
      {"offline", job(41, js::offline), JobPhase::failed, "offline"},
      {"paper out", job(41, js::paperOut), JobPhase::failed, "paper-out"},
      {"blocked", job(41, js::blockedDevq), JobPhase::failed, "blocked"},
      {"user intervention", job(41, js::userIntervention), JobPhase::failed, "user-intervention"},
      {"error although printed", job(41, js::error | js::printed), JobPhase::failed, "error"},
      {"deleted before printing", job(41, js::deleting), JobPhase::failed, "deleting"},
      {"deleted", job(41, js::deleted), JobPhase::failed, "deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    // Leaving the map empty makes getJob answer with the invalid-parameter code, which is the
    // "gone" case.
    if (c.held) fake.jobs[41] = *c.held;
    auto p = jobProgress(*fake.calls(), "Kitchen", 41);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(static_cast<int>(p->phase), static_cast<int>(c.phase));
    EXPECT_EQ(p->reason, c.reason);
    EXPECT_EQ(fake.log, (Calls_{"open", "getJob(41)", "close"}));
  }
}

// Progress keeps nothing between calls: the second answer rests on the queue alone, not on having
// seen the job printing before. An id that was never queued would read as taken too, so callers
// must pass the id that the document was given.
TEST(WinspoolProgress, JobThatVanishesFromTheQueueIsTaken) {
  FakeSpooler fake;
  fake.jobs[41] = job(41, js::printing);
  auto calls = fake.calls();
  auto first = jobProgress(*calls, "Kitchen", 41);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->phase, JobPhase::waiting);
  fake.jobs.erase(41);  // the port monitor handed it over and the spooler dropped it
  auto second = jobProgress(*calls, "Kitchen", 41);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->phase, JobPhase::taken);
}

// Only the invalid-parameter code may be read as the job having gone. Other failures of the query
// become errors with a "job 41" prefix, since reading them as taken would claim a print nobody
// confirmed. The handle is closed again in these cases, while a failed open leaves nothing to
// close.
TEST(WinspoolProgress, SpoolerThatCannotBeAskedIsAnError) {
  struct Case {
    const char* name;
    std::map<std::string, uint32_t> fails;
    std::string error;
    Calls_ log;
  } cases[] = {
      {"open fails", {{"open", errorInvalidPrinterName}}, "system message 1801.", {"open"}},
      {"GetJob fails otherwise", {{"getJob(41)", 5}}, "job 41: system message 5.", {"open", "getJob(41)", "close"}},
      // Wine, for a job it handed to CUPS: not "gone, so printed", but no answer.
      {"GetJob fails without a code", {{"getJob(41)", errorNoWord}},
       "job 41: the spooler call failed without an error code", {"open", "getJob(41)", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    fake.fails = c.fails;
    auto p = jobProgress(*fake.calls(), "Kitchen", 41);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), c.error);
    EXPECT_EQ(fake.log, c.log);
  }
}

// The job is read before it is deleted, because the flags from before the delete decide the
// answer: printing or an error flag means that the printer may already have part of it, so a
// successful delete is still too late. Only a job without such flags counts as withdrawn. A delete
// answered with the invalid-parameter code means that the job finished in between and is taken. If
// the read fails, the delete is still tried, but the read's error is returned.
TEST(WinspoolWithdraw, DeletesAJobNotYetTakenAndLeavesATakenOneAlone) {
  struct Case {
    const char* name;
    std::optional<JobInfo> held;
    uint32_t deleteAnswer;
    std::map<std::string, uint32_t> fails;
    Result<Withdrawal> answer;
    Calls_ log;
  } cases[] = {
      {"gone already", std::nullopt, 0, {}, Withdrawal::taken, {"open", "getJob(41)", "close"}},
      {"printed already", job(41, js::printed | js::deleting), 0, {}, Withdrawal::taken, {"open", "getJob(41)", "close"}},
      {"being sent: deleted too late", job(41, js::printing), 0, {}, Withdrawal::tooLate,
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      {"waiting: deleted", job(41, js::spooling), 0, {}, Withdrawal::withdrawn,
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      {"paused before it started: deleted", job(41, js::paused | js::spooling), 0, {}, Withdrawal::withdrawn,
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      // The spooler flags the job it was sending when the port fails.
      {"failed while being sent: deleted too late", job(41, js::error | js::offline), 0, {}, Withdrawal::tooLate,
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      {"completes while being deleted", job(41, js::printing), errorInvalidParameter, {}, Withdrawal::taken,
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      // Deleted so it cannot print later, but nobody knows what the printer had of it.
      {"GetJob fails: deleted, yet unknown", job(41, 0), 0, {{"getJob(41)", 5}},
       std::unexpected(Error("job 41: system message 5.")), {"open", "getJob(41)", "setJob(41,5)", "close"}},
      {"GetJob fails without a code: deleted, yet unknown", job(41, 0), 0, {{"getJob(41)", errorNoWord}},
       std::unexpected(Error("job 41: the spooler call failed without an error code")),
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      {"delete refused", job(41, 0), 5, {}, std::unexpected(Error("delete job 41: system message 5.")),
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      {"delete fails without a code", job(41, 0), 0, {{"setJob(41,5)", errorNoWord}},
       std::unexpected(Error("delete job 41: the spooler call failed without an error code")),
       {"open", "getJob(41)", "setJob(41,5)", "close"}},
      {"printer cannot be opened", job(41, 0), 0, {{"open", 5}}, std::unexpected(Error("system message 5.")),
       {"open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    if (c.held) fake.jobs[41] = *c.held;
    fake.deleteAnswer = c.deleteAnswer;
    fake.fails = c.fails;
    auto w = withdrawJob(*fake.calls(), "Kitchen", 41);
    ASSERT_EQ(w.has_value(), c.answer.has_value()) << (w ? "" : w.error().text());
    // Success and error were checked to match just above, so reading the expected value or the
    // expected error here is valid.
    if (w) EXPECT_EQ(*w, *c.answer);
    else EXPECT_EQ(w.error().text(), c.answer.error().text());
    EXPECT_EQ(fake.log, c.log);
  }
}

// A document the spooler did not get whole would print what it got: sendRaw deletes it by
// the id StartDocPrinterW gave it, and says nothing prints only when the spooler had not
// begun sending it to the printer.
TEST(WinspoolSend, ADocumentNotWrittenWholeIsDeletedByItsId) {
  struct Case {
    const char* name;
    const char* failing;            // the call that fails: a write, or the end of the document
    std::optional<uint32_t> flags;  // the job's flags when asked; none: GetJobW fails without a code
    Outcome paper;
  } cases[] = {
      {"write fails, the job still spooling", "write", js::spooling, Outcome::notPrinted},
      {"end document fails, the job waiting", "endDoc", 0u, Outcome::notPrinted},
      {"write fails while the port sends what it has", "write", js::spooling | js::printing, Outcome::mayPrint},
      {"the spooler gives no word on the job", "endDoc", std::nullopt, Outcome::mayPrint},
  };
  // Two buffers make the document more than one write; a scripted "write" failure hits the first
  // of them.
  const std::vector<std::vector<std::uint8_t>> buffers = {{0x1B, 0x40}, {0x0A}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpooler fake;
    auto calls = fake.calls();
    // The id has to match nextJobId, 41, which the fake gives the document at its start. When the
    // flags are absent, the job is stored with none and the query itself is made to fail on the
    // next line.
    fake.jobs[41] = job(41, c.flags.value_or(0));
    if (!c.flags) fake.fails["getJob(41)"] = errorNoWord;
    fake.fails[c.failing] = 1722;
    // Sends sendRaw's open through the fake's table for this one case. The closures refer to the
    // local table, which is declared earlier and so outlives both overrides.
    seams::Override<decltype(openSpooler)> opener(
        openSpooler, [&](const std::string& name) -> Result<std::unique_ptr<Job>> { return open(calls, name); });
    // Only the withdrawal hook is filled in, as that is the one this case exercises. It connects
    // sendRaw to the real withdrawal rules, so the outcome depends on the scripted job flags:
    // spooling alone gives withdrawn and nothing prints, spooling with printing gives too late and
    // the job may print.
    seams::Override<Tracking> track(
        tracking, Tracking{{}, {}, [&](const std::string& name, std::uint32_t id) { return withdrawJob(*calls, name, id); },
                           {}});
    auto sent = sendRaw("Kitchen", buffers);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().outcome, c.paper);
    EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "setJob(41,5)"), 1) << "not deleted by its id";
    EXPECT_EQ(fake.jobs.count(41), 0u) << "the document is still queued";
  }
}

// Collects over all printers in listing order, then in queue order. From Kitchen's four jobs 3 and
// 6 remain: 4 has a foreign document name and 5 is already printed. Job 7 on Bar is kept despite
// its error flags, since it has not been printed. A printer that cannot be opened or asked is
// skipped and does not spoil the result for the others.
TEST(WinspoolPending, OwnDocumentsNotYetPrintedOnEveryPrinter) {
  FakeSpooler fake;
  fake.printers = {"Kitchen", "Removed", "Bar", "Label"};
  fake.unknown = {"Removed"};
  using namespace std::chrono;
  // Whole-second offsets from a fixed base keep the submission times distinct, so a time attached
  // to the wrong job would show in the comparison.
  auto at = [](int s) { return system_clock::time_point(seconds(1'765'000'000 + s)); };
  auto dated = [&](JobInfo j, int s) {
    j.submitted = at(s);
    return j;
  };
  fake.queues["Kitchen"] = {dated(job(3, js::printing), 10), dated(job(4, 0, "", "Invoice.pdf"), 11),
                            dated(job(5, js::printed), 12), dated(job(6, 0), 13)};
  fake.queues["Bar"] = {dated(job(7, js::error | js::offline), 20)};
  fake.fails = {{"enumJobs(Label)", 5}};  // asked and refused: passed over
  auto pending = ownPendingJobs(*fake.calls());
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  ASSERT_EQ(pending->size(), 3u);
  std::vector<std::tuple<std::string, uint32_t, system_clock::time_point>> got;
  // Flattened to tuples, which have equality built in, so printer, id, time and order are checked
  // in one comparison.
  for (const auto& p : *pending) got.emplace_back(p.printer, p.id, p.submitted);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, uint32_t, system_clock::time_point>>{
                     {"Kitchen", 3, at(10)}, {"Kitchen", 6, at(13)}, {"Bar", 7, at(20)}}));
  // Every printer opened is closed again.
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "open"), 4);
  // One fewer than the four attempts to open: "Removed" failed to open and has no handle to close,
  // whereas "Label" was opened, refused the query and must still be closed.
  EXPECT_EQ(std::count(fake.log.begin(), fake.log.end(), "close"), 3);
}

// Unlike a single printer that fails, a failed enumeration leaves no basis for an answer: an empty
// list would say that nothing is pending. The listing's error is handed on without a prefix.
TEST(WinspoolPending, SpoolerThatCannotListPrintersIsAnError) {
  FakeSpooler fake;
  fake.fails = {{"enum(1)", 1722}};
  auto pending = ownPendingJobs(*fake.calls());
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().text(), "system message 1722.");
}

}  // namespace
}  // namespace quelta::spooler::winspool

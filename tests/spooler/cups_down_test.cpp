// The CUPS backend with no scheduler to answer: asking for printers is an error, not an
// empty list, nothing can be opened, and no question about a printer or job is answered.
// Port 1 on the loopback has no listener.
#include <gtest/gtest.h>

#include <cstdlib>

#include "spooler/spooler.h"

namespace quelta::spooler {
namespace {

class CupsDown : public ::testing::Test {
 protected:
  // libcups reads CUPS_SERVER at its first use in a thread; each case runs in a process
  // of its own under ctest, and this is the first use.
  void SetUp() override { setenv("CUPS_SERVER", "127.0.0.1:1", 1); }
};

TEST_F(CupsDown, ListingIsAnError) {
  auto names = listNames();
  ASSERT_FALSE(names.has_value()) << "listed " << names->size() << " printers";
  EXPECT_EQ(names.error().text(), "CUPS at 127.0.0.1:1 is not reachable");
}

TEST_F(CupsDown, OpenFailsWithNoJob) {
  auto job = open("Kitchen");
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().text(), "CUPS at 127.0.0.1:1 is not reachable");
}

// A scheduler that cannot be asked is an error for every question, never an answer
// (not "missing", not "failed"), and comes within the short limits of each question.
TEST_F(CupsDown, QuestionsAboutPrintersAndJobsAreErrors) {
  const std::string down = "CUPS at 127.0.0.1:1 is not reachable";
  auto st = status("Kitchen");
  ASSERT_FALSE(st.has_value()) << "a status came back: " << stateName(st->state);
  EXPECT_EQ(st.error().text(), down);
  auto progress = jobProgress("Kitchen", 7);
  ASSERT_FALSE(progress.has_value());
  EXPECT_EQ(progress.error().text(), down);
  auto withdrawn = withdrawJob("Kitchen", 7);
  ASSERT_FALSE(withdrawn.has_value());
  EXPECT_EQ(withdrawn.error().text(), down);
  auto pending = ownPendingJobs();
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().text(), down);
}

}  // namespace
}  // namespace quelta::spooler

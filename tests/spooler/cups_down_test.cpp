// The CUPS backend with no scheduler to answer: asking for printers is an error, not an
// empty list, and nothing can be opened. Port 1 on the loopback has no listener.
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

}  // namespace
}  // namespace quelta::spooler

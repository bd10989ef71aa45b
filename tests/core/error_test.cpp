/*
 * Checks that an error is recognised by identity and not by its text, however often it is wrapped
 * with a step name or joined with others, and that Result carries either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quelta {
namespace {

const Error errSentinel("printer type is not configured");

TEST(Error, SentinelIdentitySurvivesWrappingAndJoining) {
  Error wrapped = Error::wrap("resolve", Error::wrap("lookup", errSentinel));
  EXPECT_EQ(wrapped.text(), "resolve: lookup: printer type is not configured");
  EXPECT_TRUE(wrapped.is(errSentinel));

  Error joined = Error::join({Error("end page: x"), wrapped});
  EXPECT_TRUE(joined.is(errSentinel));
  EXPECT_EQ(joined.text(), "end page: x\nresolve: lookup: printer type is not configured");
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error lookalike("printer type is not configured");
  EXPECT_FALSE(lookalike.is(errSentinel));
  EXPECT_FALSE(Error::wrap("x", lookalike).is(errSentinel));
  // A copy keeps the identity, unlike the lookalike above, which was built anew from the same
  // words.
  Error copy = errSentinel;
  EXPECT_TRUE(copy.is(errSentinel));
}

TEST(Error, JoinKeepsStepOrderAndSingleStaysItself) {
  Error a("end page: a"), b("end document: b"), c("close printer: c");
  Error all = Error::join({a, b, c});
  EXPECT_EQ(all.text(), "end page: a\nend document: b\nclose printer: c");
  EXPECT_TRUE(all.is(a));
  EXPECT_TRUE(all.is(b));
  EXPECT_TRUE(all.is(c));
  // Joining one error adds no layer, hence sameAs and not just is.
  EXPECT_TRUE(Error::join({b}).sameAs(b));
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  // failWrap adds the step in front and keeps the sentinel inside, so a caller can still test for
  // the cause.
  auto bad = []() -> Result<int> { return failWrap("start document", errSentinel); }();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "start document: printer type is not configured");
  EXPECT_TRUE(bad.error().is(errSentinel));
}

}  // namespace
}  // namespace quelta

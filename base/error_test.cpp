/*
 * Checks the joined text of a chain, the search for a kind through its causes, and the helpers
 * that give failed Results.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapChainsCausesLikeGoPercentW) {
  Error root("connection refused", "dial");
  Error mid = Error::Wrap("opening channel \"x\" on the node at http://127.0.0.1:7480", root);
  Error top = Error::Wrap("asking the agent", mid);
  EXPECT_EQ(top.Text(),
            "asking the agent: opening channel \"x\" on the node at http://127.0.0.1:7480: connection refused");
  EXPECT_EQ(top.Message(), "asking the agent");
  // The kind sits two causes down; top and mid carry none.
  EXPECT_TRUE(top.Is("dial"));
  EXPECT_FALSE(top.Is("stale"));
  // top and mid have an empty kind, which must not count as a match for an empty query.
  EXPECT_FALSE(top.Is(""));
}

TEST(Error, FormattedHelpersGiveFailedResults) {
  Result<int> r = Errorf("bad value {}", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad value 3");
  Result<int> w = Wrapf(r.error(), "reading {}", "x.json");
  EXPECT_EQ(w.error().Text(), "reading x.json: bad value 3");
  EXPECT_EQ(fmt::format("{}", w.error()), "reading x.json: bad value 3");
}

TEST(Error, EmptyContextDoesNotAddSeparator) {
  EXPECT_EQ(Error::Wrap("", Error("inner")).Text(), "inner");
}

}  // namespace
}  // namespace base

#include "engine/duckexec/pool.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::duckexec {
namespace {

// Which borrower marked the handle, or "" for one nobody has used.
std::string Mark(DB& db) {
  auto rows = db.QueryString("SELECT who FROM mark", true);
  return rows ? *rows : "";
}

void SetMark(DB& db, const std::string& who) {
  ASSERT_TRUE(db.Exec({"CREATE TABLE mark AS SELECT '" + who + "' AS who"}));
}

void Return(base::Result<Pool::Lease>& lease) { auto ending = std::move(*lease); }

TEST(Pool, KeepsUpToItsBoundAndLendsEachHandleToOneBorrower) {
  Pool pool(1);
  auto a = pool.Borrow();
  auto b = pool.Borrow();
  ASSERT_TRUE(a && b);
  SetMark(**a, "a");
  SetMark(**b, "b");  // a handle of its own: no "already exists"
  EXPECT_EQ((*a)->QueryString("SELECT current_setting('threads') AS threads", true).value(), "[{\"threads\":1}]\n");
  Return(b);  // kept
  Return(a);  // closed: the pool is full

  auto again = pool.Borrow();
  auto fresh = pool.Borrow();
  ASSERT_TRUE(again && fresh);
  EXPECT_EQ(Mark(**again), "[{\"who\":\"b\"}]\n");
  EXPECT_EQ(Mark(**fresh), "");

  again->Discard();
  SetMark(**fresh, "c");
  Return(fresh);
  Return(again);  // nothing to return
  auto third = pool.Borrow();
  auto fourth = pool.Borrow();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(Mark(**third), "[{\"who\":\"c\"}]\n");
  EXPECT_EQ(Mark(**fourth), "");
}

}  // namespace
}  // namespace kestrune::duckexec

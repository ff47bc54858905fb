#include "engine/repo/replica_caches.h"

#include <gtest/gtest.h>

namespace kestrune::repo {
namespace {

// A vector is served only at the log height it was computed at, and one whose
// computation a reset overtook is not kept: it may lack what the reset was for.
TEST(VectorCache, KeepsOnlyWhatNoResetOvertook) {
  const ops::VersionVector v1{{"a", 1}}, v2{{"a", 2}};
  VectorCache c;
  std::uint64_t gen = 0;
  EXPECT_FALSE(c.Get(5, gen));
  c.Put(v1, 5, gen);
  EXPECT_EQ(c.Get(5, gen), v1);
  EXPECT_FALSE(c.Get(6, gen)) << "the log grew";

  std::uint64_t before = 0;
  ASSERT_FALSE(c.Get(6, before));
  c.Reset();  // while the vector at 6 was being computed
  c.Put(v1, 6, before);
  std::uint64_t after = 0;
  EXPECT_FALSE(c.Get(6, after)) << "a computation the reset overtook is dropped";
  c.Put(v2, 6, after);
  EXPECT_EQ(c.Get(6, after), v2);

  EXPECT_EQ(c.LastHanded(), ops::VersionVector{});
  c.SetLastHanded(v2);
  EXPECT_EQ(c.LastHanded(), v2);
}

}  // namespace
}  // namespace kestrune::repo

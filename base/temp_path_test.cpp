/*
 * Looks at the disk after scopes end and after moves, releases and replacements, to check that a
 * path is removed by its last owner and by no other.
 */
#include "base/temp_path.h"

#include <filesystem>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;

static_assert(!std::is_copy_constructible_v<TempPath> && !std::is_copy_assignable_v<TempPath>,
              "a copy would remove the path while the other still uses it");

TEST(TempPath, AFolderGoesWithWhatItHolds) {
  zelt::testkit::TempDir in("temp-path");
  std::string made;
  {
    auto t = TempPath::MakeDir("up-", in.Path());
    ASSERT_TRUE(t) << t.error().Text();
    made = t->Path();
    EXPECT_TRUE(made.starts_with(in.Join("up-"))) << made;
    EXPECT_EQ(made.size(), in.Join("up-").size() + 6);
    // A nested file makes the removal at the end of the scope deal with a folder that is not
    // empty.
    ASSERT_TRUE(MkdirAll(t->Join("a")));
    ASSERT_TRUE(WriteFile(t->Join("a/b"), "x"));
    EXPECT_TRUE(fs::exists(t->Join("a/b")));
  }
  EXPECT_FALSE(fs::exists(made));
  // A missing parent is an error; it is not created on the way.
  EXPECT_FALSE(TempPath::MakeDir("x-", in.Join("missing/below")));
}

// Moving hands the removal over: only the last owner removes, once.
TEST(TempPath, MovedReleasedAndReplaced) {
  zelt::testkit::TempDir in("temp-path");
  const std::string a = in.Join("a"), b = in.Join("b"), c = in.Join("c");
  for (const auto& p : {a, b, c}) ASSERT_TRUE(WriteFile(p, "x"));

  std::vector<TempPath> held;
  held.emplace_back(a);
  // Had the move left the path in the old element, destroying that element would delete a.
  held.emplace_back(b);  // the vector moves the first as it grows
  EXPECT_TRUE(fs::exists(a));
  TempPath moved = std::move(held[0]);
  EXPECT_EQ(held[0].Path(), "");
  // Destroys the emptied first element and the owner of b, so only b disappears.
  held.clear();
  EXPECT_TRUE(fs::exists(a)) << "the moved-from owner removes nothing";
  EXPECT_FALSE(fs::exists(b));

  moved = TempPath(c);
  EXPECT_FALSE(fs::exists(a)) << "an owner given another path removes its own first";
  EXPECT_EQ(moved.Release(), c);
  // After Release there is nothing for this assignment to remove first.
  moved = TempPath();
  EXPECT_TRUE(fs::exists(c)) << "a released path stays";
  TempPath gone(in.Join("never-made"));  // nothing there: no failure
}

}  // namespace
}  // namespace base

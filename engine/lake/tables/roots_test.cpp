/*
 * Checks the root helpers against tables of inputs and expected results, printing the root on a
 * mismatch so that the broken row can be told. The setup tests compare the statements by exact
 * text and order, so a new wording of the SQL has to be made here too. They go through ScopedEnv
 * because LIRSO_STORE_INIT decides what storeLoad returns.
 */
#include "engine/lake/tables/roots_internal.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/scoped_env.h"

namespace kestrune::lake {
namespace {

using zelt::testkit::ScopedEnv;

TEST(Roots, IsURIAndValidStoreRoot) {
  struct Case {
    std::string root;
    bool uri;
    bool valid;
  };
  // Only a leading "/" makes a path absolute, so the drive paths are neither URI nor valid, and
  // "://bucket" fails because nothing stands before the separator. The padded rows are valid
  // because ValidStoreRoot trims first.
  const Case cases[] = {
      {"s3://bucket", true, true},
      {"s3://bucket/data/", true, true},
      {"gs://b/p", true, true},
      {"abfss://c@acct.dfs.core.windows.net/p", true, true},
      {"file:///data/x", false, false},
      {"C:\\data\\x", false, false},
      {"C:/data/x", false, false},
      {"://bucket", false, false},
      {"/data/x", false, true},
      {"  /data/x  ", false, true},
      {"  s3://b ", true, true},
      {"data/x", false, false},
      {"", false, false},
      {"   ", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsURI(c.root), c.uri) << c.root;
    EXPECT_EQ(ValidStoreRoot(c.root), c.valid) << c.root;
  }
}

TEST(Roots, InsideRoot) {
  struct Case {
    std::string path, root;
    bool inside;
  };
  const Case cases[] = {
      {"/data/x/y", "/data/x/", true},
      {"/data/x/y/", "/data/x", true},
      {"/data/x/", "/data/x", true},
      {"/data/x", "/data/x//", true},
      {"/data/x/y/z", "/data/x", true},
      {"/data/xy", "/data/x", false},
      {"/data/xy/z", "/data/x/", false},
      {"/data", "/data/x", false},
      {"/a", "/", true},
      {"s3://b/p/m.parquet", "s3://b/p/", true},
      {"s3://b/pq/m.parquet", "s3://b/p", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InsideRoot(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(Roots, StoreDatasetRoot) {
  // In "a/b/../../../c" two ".." cancel b and a, and the third stays in front because a relative
  // path has nothing left to cancel.
  const std::pair<std::string, std::string> cases[] = {
      {"s3://b/p/", "s3://b/p"},
      {"s3://b/p//", "s3://b/p/"},  // one "/" only
      {"s3://b/./p/../q", "s3://b/./p/../q"},  // a URI is not cleaned
      {"/data//x/./y/../z/", "/data/x/z"},  // a local path is cleaned
      {"a/b/../../../c", "../c"},
      {"file:///data//x/", "file:/data/x"},  // a local path, so cleaned
  };
  for (const auto& [root, want] : cases) EXPECT_EQ(StoreDatasetRoot(root), want) << root;
}

TEST(Roots, StoreLoad) {
  struct Case {
    std::string root;
    std::string ext;     // the extension's name
    std::string secret;  // the secret's type
  };
  const Case cases[] = {
      {"az://c/p", "azure", "azure"},
      {"azure://c/p", "azure", "azure"},
      {"abfss://c@a.dfs.core.windows.net/p", "azure", "azure"},
      {"abfs://c@a.dfs.core.windows.net/p", "azure", "azure"},
      {"gs://b/p", "httpfs", "gcs"},
      {"s3://b/p", "httpfs", "s3"},
      {"https://host/p", "httpfs", "s3"},
  };
  // An unset variable and a blank one must both give the generated secret, since the value is
  // trimmed before it is tested.
  for (std::optional<std::string> init : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    ScopedEnv env("LIRSO_STORE_INIT", init);
    for (const Case& c : cases) {
      const std::string ext = "INSTALL " + c.ext + "; LOAD " + c.ext + ";";
      EXPECT_EQ(storeExtStmts(c.root), ext) << c.root;
      const std::vector<std::string> want = {
          ".output /dev/null", ext,
          "CREATE SECRET IF NOT EXISTS lirso_store (TYPE " + c.secret + ", PROVIDER credential_chain);", ".output"};
      EXPECT_EQ(storeLoad(c.root), want) << c.root;
    }
    EXPECT_TRUE(storeLoad("/data/x").empty());
    EXPECT_TRUE(storeLoad("file:///data/x").empty());
  }
}

TEST(Roots, StoreInitTakesTheSecretsPlace) {
  ScopedEnv env("LIRSO_STORE_INIT", "\n CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 'v');\t");
  for (const std::string root : {"s3://b/p", "gs://b/p", "abfss://c@a/p"}) {
    const auto got = storeLoad(root);
    // ASSERT leaves the test here, as the indexing below would run past the end of a shorter
    // vector.
    ASSERT_EQ(got.size(), 4u) << root;
    EXPECT_EQ(got[0], ".output /dev/null");
    EXPECT_EQ(got[1], storeExtStmts(root));
    EXPECT_EQ(got[2], "CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 'v');");
    EXPECT_EQ(got[3], ".output");
  }
  EXPECT_TRUE(storeLoad("/data/x").empty());
}

}  // namespace
}  // namespace kestrune::lake

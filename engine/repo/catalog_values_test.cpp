#include "engine/repo/catalog_values_internal.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

namespace kestrune::repo {
namespace {

TEST(CatalogValues, EngineFileName) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"sales.table", true},
      {"main.docs.collection", true},
      {"member.parquet", true},
      {"_lirso_stores.roots", true},
      {"_lirso_kafka_offsets.orders", true},
      {"_lirso_stores", false},
      {"_lirso_kafka_offsets", false},
      {"xlirso_stores.y", false},
      {"notes.txt", false},
      {"SALES.TABLE", false},
      {"table", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineFileName(c.name), c.want) << c.name;
}

TEST(CatalogValues, LooksLikeJSON) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"[1]", true}, {"{}", true},      {"\"x\"", true}, {"-1", true},     {"7", true},
      {"true", true}, {"false", true},  {"null", true},  {"nullable", false}, {"", false},
      {" {}", false}, {"hello", false}, {"True", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeJSON(c.text), c.want) << c.text;
}

TEST(CatalogValues, IsTextMime) {
  EXPECT_TRUE(IsTextMime("text/plain"));
  EXPECT_TRUE(IsTextMime("text/csv"));
  EXPECT_TRUE(IsTextMime("application/json"));
  EXPECT_TRUE(IsTextMime("application/xml"));
  EXPECT_TRUE(IsTextMime("image/svg+xml"));
  EXPECT_FALSE(IsTextMime("application/pdf"));
  EXPECT_FALSE(IsTextMime("image/png"));
}

TEST(CatalogValues, ControlCharRunSparesTabAndLineFeed) {
  std::string s = std::string("a\x01\x02") + '\0' + "b\tc\nd\x0b\x1f" + "e\x7f";
  RE2::GlobalReplace(&s, ControlCharRun(), " ");
  EXPECT_EQ(s, "a b\tc\nd e\x7f");
}

TEST(CatalogValues, TxnOpTypes) {
  for (const char* t : {"file_add", "file_rm", "meta_set", "meta_del", "tag_add", "tag_rm", "rel_add", "rel_rm"}) {
    EXPECT_TRUE(IsTxnOpType(t)) << t;
  }
  for (const char* t : {"txn", "store-share", "", "FILE_ADD"}) EXPECT_FALSE(IsTxnOpType(t)) << t;
}

TEST(CatalogValues, GuessMime) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"notes.txt", "text/plain"},      {"photo.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},         {"md", "text/markdown"},
      {"README", "application/octet-stream"}, {"archive.tar.gz", "application/octet-stream"},
      {"data.csv", "text/csv"},         {"page.Html", "text/html"},
      {"x.svg", "image/svg+xml"},       {"song.mp3", "audio/mpeg"},
      {"name.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(guessMime(c.name), c.want) << c.name;
}

TEST(CatalogValues, AnyNonEmptyValueTurnsASwitchOn) {
  EXPECT_FALSE(SwitchOn(std::nullopt));
  EXPECT_FALSE(SwitchOn(std::string()));
  EXPECT_TRUE(SwitchOn(std::string("0")));
  EXPECT_TRUE(SwitchOn(std::string("false")));
  EXPECT_TRUE(SwitchOn(std::string("1")));
}

}  // namespace
}  // namespace kestrune::repo

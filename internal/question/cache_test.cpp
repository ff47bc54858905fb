#include "internal/question/cache.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "internal/question/question.h"
#include "tests/support/temp_dir.h"

namespace zelt::question {
namespace {

namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  void WriteAnswers(const std::string& contents) {
    ASSERT_TRUE(base::MkdirAll(fs::path(path_).parent_path().string()));
    ASSERT_TRUE(base::WriteFile(path_, contents));
  }

  zelt::testkit::TempDir tmp_{"zelt-cache"};
  const std::string dir_ = tmp_.Path();
  const std::string path_ = dir_ + "/screens/answers.json";
};

TEST_F(CacheTest, LookupIgnoresCasePunctuationAndLabel) {
  Cache cache(path_);
  cache.Remember("Question 4: What is the capital of France?", "Paris", "Paris.", "m1");
  auto hit = cache.Lookup("what is the capital of France");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->Answer, "Paris");
  EXPECT_EQ(hit->Version, 1);
  EXPECT_FALSE(cache.Lookup("What is the capital of Spain?").has_value());
  EXPECT_FALSE(cache.Lookup("").has_value());
}

TEST_F(CacheTest, LaterAnswerReplacesEarlier) {
  Cache cache(path_);
  cache.Remember("Name the largest ocean on Earth", "Atlantic", "r1", "m1");
  cache.Remember("Name the largest ocean on Earth", "Pacific", "r2", "m2");
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(cache.Lookup("Name the largest ocean on Earth")->Answer, "Pacific");
}

TEST_F(CacheTest, NothingToSaveWritesNothing) {
  Cache cache(path_);
  cache.Remember("Name the largest ocean on Earth", "", "raw", "m");
  cache.Remember("", "Pacific", "raw", "m");
  EXPECT_EQ(cache.Len(), 0u);
  ASSERT_TRUE(cache.Save());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(CacheTest, SurvivesRestartInItsFileFormat) {
  base::Time at;
  std::string fp = Fingerprint("Name the largest ocean on Earth");
  {
    Cache cache(path_);
    cache.Remember("Name the largest ocean on Earth", "Pacific", "The Pacific \"ocean\".", "claude-x");
    at = cache.Lookup("Name the largest ocean on Earth")->At;
    ASSERT_TRUE(cache.Save());
  }
  EXPECT_EQ(*base::ReadFile(path_),
            "{\"" + fp + "\":{\"version\":1,\"answer\":\"Pacific\",\"raw\":\"The Pacific \\\"ocean\\\".\","
            "\"model\":\"claude-x\",\"at\":\"" + base::FormatRFC3339Nano(at) + "\"}}");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));

  Cache reloaded(path_);
  EXPECT_EQ(reloaded.Len(), 1u);
  auto hit = reloaded.Lookup("name the largest ocean on earth!");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->Answer, "Pacific");
  EXPECT_EQ(hit->Raw, "The Pacific \"ocean\".");
  EXPECT_EQ(hit->Model, "claude-x");
  EXPECT_EQ(hit->At, at);
  // Loading is not a change: nothing is rewritten.
  fs::remove(path_);
  ASSERT_TRUE(reloaded.Save());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(CacheTest, UnusableFilesLoadEmptyAndAreReplacedOnSave) {
  const std::string good = R"({"version":1,"answer":"Paris","raw":"","model":"","at":"2026-03-05T13:02:09Z"})";
  const struct {
    std::string name;
    std::string contents;
  } cases[] = {
      {"not json", "{\"abc\": "},
      {"not an object", "[1, 2]"},
      {"entries of another version", R"({"aaaaaaaaaaaaaaaa":{"version":2,"answer":"x"}})"},
      {"a version that is text", R"({"a":)" + good + R"(,"b":{"version":"1","answer":"x"}})"},
      {"a version that is not whole", R"({"a":)" + good + R"(,"b":{"version":1.0,"answer":"x"}})"},
      {"an answer that is a number", R"({"a":)" + good + R"(,"b":{"version":1,"answer":5}})"},
      {"a time that is not a time", R"({"a":)" + good + R"(,"b":{"version":1,"answer":"x","at":"soon"}})"},
      {"an entry that is a list", R"({"a":)" + good + R"(,"b":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAnswers(c.contents);
    Cache cache(path_);
    EXPECT_EQ(cache.Len(), 0u);
    cache.Remember("Name the largest ocean on Earth", "Pacific", "raw", "m");
    ASSERT_TRUE(cache.Save());
    Cache reloaded(path_);
    EXPECT_EQ(reloaded.Len(), 1u);
    EXPECT_TRUE(reloaded.Lookup("Name the largest ocean on Earth").has_value());
  }
}

TEST_F(CacheTest, LoadKeepsOnlyUsableEntries) {
  WriteAnswers(R"({
    "aaaaaaaaaaaaaaaa": {"VERSION": 1, "Answer": "kept", "colour": [1], "at": null},
    "bbbbbbbbbbbbbbbb": {"version": 1, "answer": ""},
    "cccccccccccccccc": {"version": 3, "answer": "newer format"},
    "dddddddddddddddd": null
  })");
  Cache cache(path_);
  EXPECT_EQ(cache.Len(), 1u);
}

TEST_F(CacheTest, MissingOrUnreadableFileGivesEmptyCache) {
  EXPECT_EQ(Cache(path_).Len(), 0u);
  ASSERT_TRUE(base::MkdirAll(path_));  // a folder where the file should be
  EXPECT_EQ(Cache(path_).Len(), 0u);
}

TEST_F(CacheTest, FailedSaveKeepsAnswersPending) {
  const struct {
    std::string name;
    std::function<void(const std::string& path)> block, unblock;
  } cases[] = {
      {"folder cannot be made",
       [](const std::string& p) { ASSERT_TRUE(base::WriteFile(fs::path(p).parent_path().string(), "x")); },
       [](const std::string& p) { fs::remove(fs::path(p).parent_path()); }},
      {"temporary file cannot be written",
       [](const std::string& p) { ASSERT_TRUE(base::MkdirAll(p + ".tmp")); },
       [](const std::string& p) { fs::remove(p + ".tmp"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path_).parent_path());
    Cache cache(path_);
    cache.Remember("Name the largest ocean on Earth", "Pacific", "raw", "m");
    c.block(path_);
    EXPECT_FALSE(cache.Save());
    c.unblock(path_);
    ASSERT_TRUE(cache.Save());
    Cache reloaded(path_);
    ASSERT_TRUE(reloaded.Lookup("Name the largest ocean on Earth").has_value());
    EXPECT_EQ(reloaded.Lookup("Name the largest ocean on Earth")->Answer, "Pacific");
  }
}

TEST_F(CacheTest, AnswerCutInsideACharacterStillSavesValidJson) {
  Cache cache(path_);
  cache.Remember("Which drink is served in a bowl in France?", "caf\xC3", "caf\xC3", "m");
  ASSERT_TRUE(cache.Save());
  auto doc = nlohmann::json::parse(*base::ReadFile(path_), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  Cache reloaded(path_);
  EXPECT_EQ(reloaded.Lookup("Which drink is served in a bowl in France?")->Answer, "caf\uFFFD");
}

TEST_F(CacheTest, MemoryOnlyCacheWritesNothing) {
  Cache cache("");
  cache.Remember("Name the largest ocean on Earth", "Pacific", "raw", "m");
  EXPECT_EQ(cache.Lookup("Name the largest ocean on Earth")->Answer, "Pacific");
  EXPECT_TRUE(cache.Save());
}

}  // namespace
}  // namespace zelt::question

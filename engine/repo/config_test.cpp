#include "engine/repo/config.h"

#include <gtest/gtest.h>

namespace kestrune::repo {
namespace {

TEST(StoreConfig, ParsesFieldsAndKeepsEveryKeyRaw) {
  auto c = ParseConfig(R"({
    "nodeId": "abc", "publicKey": "pk", "privateKey": "sk",
    "nodeName": "laptop", "library": "corvale", "appliedOpsVersion": 3,
    "encryptionKey": "k1==",
    "custom": { "list": [1, 2.50, {"b": null}], "s": "a \"quoted\" }" }
  })");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->NodeID, "abc");
  EXPECT_EQ(c->PublicKey, "pk");
  EXPECT_EQ(c->PrivateKey, "sk");
  EXPECT_EQ(c->NodeName, "laptop");
  EXPECT_EQ(c->Library, "corvale");
  EXPECT_EQ(c->AppliedOpsVersion, 3);
  EXPECT_EQ(c->raw.size(), 8u);
  EXPECT_EQ(c->raw.at("encryptionKey"), R"("k1==")");
  // A value's own text, number spelling included, is what a rewrite writes back.
  EXPECT_EQ(c->raw.at("custom"), R"({"list":[1,2.50,{"b":null}],"s":"a \"quoted\" }"})");
}

TEST(StoreConfig, AByteOrderMarkIsSkipped) {
  auto c = ParseConfig("\xEF\xBB\xBF{\"library\": \"x\"}");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->raw.at("library"), R"("x")");
}

TEST(StoreConfig, MissingFieldsAreEmpty) {
  auto c = ParseConfig(R"({"library": "x", "nodeName": null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Library, "x");
  EXPECT_EQ(c->NodeName, "");
  EXPECT_EQ(c->AppliedOpsVersion, 0);
}

TEST(StoreConfig, BadFilesFailWithoutQuotingTheirContents) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"privateKey": "00aa11bb22cc", oops})", "invalid JSON in config.json at byte"},
      {R"({"privateKey": "00aa11bb22cc"})" "trailing", "invalid JSON in config.json at byte"},
      {R"({"appliedOpsVersion": 1e999})", "invalid JSON in config.json: a number out of range"},
      {R"(["00aa11bb22cc"])", "json: cannot unmarshal array into the config object"},
      {R"({"nodeId": 5})", "json: cannot unmarshal number into config field nodeId of type string"},
      {R"({"appliedOpsVersion": "3"})",
       "json: cannot unmarshal string into config field appliedOpsVersion of type int"},
      {R"({"appliedOpsVersion": 2.5})",
       "json: cannot unmarshal number into config field appliedOpsVersion of type int"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("00aa11bb22cc"), std::string::npos) << r.error().Text();
  }
}

TEST(StoreConfig, EncodesSortedAndIndentedByTwoSpaces) {
  const std::map<std::string, std::string, std::less<>> raw{
      {"nodeName", R"("n")"},
      {"appliedOpsVersion", "3"},
      {"history", R"(["a","b"])"},
      {"empty", "{}"},
      {"none", "[]"},
      {"nested", R"({"x":{"y":1}})"},
  };
  EXPECT_EQ(EncodeConfig(raw),
            "{\n"
            "  \"appliedOpsVersion\": 3,\n"
            "  \"empty\": {},\n"
            "  \"history\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"x\": {\n"
            "      \"y\": 1\n"
            "    }\n"
            "  },\n"
            "  \"nodeName\": \"n\",\n"
            "  \"none\": []\n"
            "}");
  auto back = ParseConfig(EncodeConfig(raw));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->raw, raw);
  EXPECT_EQ(EncodeConfig({}), "{}");
}

}  // namespace
}  // namespace kestrune::repo

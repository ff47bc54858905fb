#include "base/json_fields.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FieldReader, MatchesKeysAndTypesAsTheDecoderDoes) {
  struct Case {
    const char* json;
    std::int64_t n;       // what Int("n") leaves, from 7
    std::string s;        // what String("s") leaves, from "old"
    std::string err;      // the first failure, "" for none
  } cases[] = {
      {R"({"n": 3, "s": "x"})", 3, "x", ""},
      {R"({"N": 4, "S": "y"})", 4, "y", ""},                  // without regard to case
      {R"({"N": 4, "n": 5})", 5, "old", ""},                  // an exact match first
      {R"({"n": null, "s": null})", 7, "old", ""},            // null leaves the field
      {R"({"n": 2.0})", 2, "old", ""},
      {R"({"n": 2.5})", 7, "old", "json: cannot unmarshal number into field \"n\" of type int64"},
      {R"({"n": "many"})", 7, "old", "json: cannot unmarshal string into field \"n\" of type int64"},
      {R"({"s": ["a"]})", 7, "old", "json: cannot unmarshal array into field \"s\" of type string"},
      {R"([1, 2])", 7, "old", ""},                            // not an object: nothing is found
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.json);
    FieldReader r(j);
    std::int64_t n = 7;
    std::string s = "old";
    r.Int("n", n);
    r.String("s", s);
    EXPECT_EQ(n, c.n) << c.json;
    EXPECT_EQ(s, c.s) << c.json;
    EXPECT_EQ(r.Err() ? r.Err()->Message() : "", c.err) << c.json;
  }
}

}  // namespace
}  // namespace base

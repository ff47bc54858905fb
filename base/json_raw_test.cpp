/*
 * Checks the raw scanner on grammar, slicing, choice of the array, nesting and truncated input.
 * Many inputs are first copied into an ExactBuffer, so that a read past the end leaves the heap
 * block. The views returned by ScanRawObject point into that buffer, so each test keeps it alive
 * while it inspects them. kPut is a deliberately awkward body shared by the slicing test and the
 * truncation test.
 */
#include "base/json_raw.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// A copy of text in a heap block of exactly its size, so that a read past
// the end is caught by the address sanitizer.
class ExactBuffer {
 public:
  // The copy has no terminating NUL, so code that relied on one would read outside the block.
  explicit ExactBuffer(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
  }
  std::string_view View() const { return {bytes_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// Copies the views into strings so that they can be compared with the expected lists and printed
// on failure.
std::vector<std::string> Strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

TEST(ValidJSON, FollowsTheGrammar) {
  const char* valid[] = {
      "0", "-0", "12", "-1.5e+10", "1E5", "0.25e-3", "1e0", "\"\"", "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00aFz\"",
      "true", "false", "null", "[]", "{}", " [ 1 , [ ] , { } ] ", "{\"a\":{\"b\":[true,\"}\"]}}",
      "\"\xff\xfe\"",  // bytes above 0x7F are not checked
      "\t\r\n 1 \n",
  };
  // Form feed and vertical tab appear here because JSON does not count them as white space. Rows
  // such as "1 2" and "[1]]" begin with a complete value and fail only because something is left
  // after it.
  const char* invalid[] = {
      "", " ", "01", "-", "-a", "1.", ".5", "1e", "1e+", "+1", "0x1", "1 2", "NaN", "Infinity",
      "tru", "nul", "truex", "\"", "\"a", "\"\\\"", "\"\\u12\"", "\"\\u12g4\"", "\"\\a\"", "\"\x01\"",
      "\"tab\tin\"", "[", "[1", "[1,]", "[,1]", "{", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{a:1}",
      "{\"a\":1,}", "{1:1}", "[}", "{]", "]", "}", "[1]]", "\f1", "1\v",
  };
  for (const char* t : valid) EXPECT_TRUE(ValidJSON(t)) << t;
  for (const char* t : invalid) EXPECT_FALSE(ValidJSON(t)) << t;
  // The explicit length keeps the NUL in the view; a plain literal would end before it and leave a
  // valid 1.
  EXPECT_FALSE(ValidJSON(std::string_view("1\0", 2)));
}

TEST(ValidJSON, NestingIsBoundedWithoutRecursion) {
  // Alternates arrays and objects so that both count towards the bound: depth 3 gives [{"k":[0]}].
  // The closing loop runs downwards to shut the innermost container first.
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += "0";
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  EXPECT_TRUE(ValidJSON(nested(kMaxJSONDepth)));
  EXPECT_FALSE(ValidJSON(nested(kMaxJSONDepth + 1)));
  // 64 MiB of opening brackets. The scan gives up at the first bracket beyond the bound, so
  // neither the stack nor the list of closers grows with the input.
  EXPECT_FALSE(ValidJSON(std::string(64 << 20, '[')));
}

// A put body with white space everywhere it may be, strings that hold
// brackets and escaped quotes, and nesting inside the elements.
constexpr std::string_view kPut =
    " {\n  \"collection\" : \"c\\\"[\" ,\n  \"docs\" :\t[ {\"a\": [1, {\"b\": \"]}\\\\\"}], \"s\":\"\\u00e9\\n\"} ,"
    "\r\n  [ ] , \"x\" ,-0.5e+2,null , {\"t\":true}\n ] ,\n \"n\": 1 }\n";

TEST(ScanRawObject, SlicesAreTheExactBytes) {
  ExactBuffer buf(kPut);
  auto got = ScanRawObject(buf.View(), "docs");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->Elements);
  EXPECT_EQ(Strings(*got->Elements),
            (std::vector<std::string>{R"({"a": [1, {"b": "]}\\"}], "s":"\u00e9\n"})", "[ ]", R"("x")", "-0.5e+2",
                                      "null", R"({"t":true})"}));
  // Equal text alone would not show that the elements are views; the pointers must also lie inside
  // the caller's buffer.
  for (auto e : *got->Elements) {
    EXPECT_GE(e.data(), buf.View().data());
    EXPECT_LE(e.data() + e.size(), buf.View().data() + buf.View().size());
  }
  // The array's member is listed along with the others, its value running from bracket to bracket,
  // so the elements are reachable both as a whole and one by one.
  ASSERT_EQ(got->Members.size(), 3u);
  EXPECT_EQ(got->Members[0].Key, "collection");
  // Values keep their quotes and escapes; only keys are decoded.
  EXPECT_EQ(got->Members[0].Value, R"("c\"[")");
  EXPECT_EQ(got->Members[1].Key, "docs");
  EXPECT_EQ(got->Members[1].Value.front(), '[');
  EXPECT_EQ(got->Members[1].Value.back(), ']');
  EXPECT_EQ(got->Members[2].Key, "n");
  EXPECT_EQ(got->Members[2].Value, "1");
}

TEST(ScanRawObject, WhichArrayIsTaken) {
  // In want, nullopt means that no array was taken, while an empty vector means that an empty
  // array was found; the two must stay distinct.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> want;
    KeyMatch match = KeyMatch::kExact;
  } cases[] = {
      {"empty array", R"({"docs":[]})", std::vector<std::string>{}},
      {"empty object", "{ }", std::nullopt},
      {"key absent", R"({"doc":[1],"docsx":[2]})", std::nullopt},
      {"not an array", R"({"docs":{"a":[1]}})", std::nullopt},
      {"null", R"({"docs":null})", std::nullopt},
      {"only the top level counts", R"({"x":{"docs":[1]}})", std::nullopt},
      {"repeated: the last wins", R"({"docs":[1],"docs":[2,3]})", std::vector<std::string>{"2", "3"}},
      {"repeated: a last non-array wins", R"({"docs":[1],"docs":"x"})", std::nullopt},
      {"repeated: a last array wins", R"({"docs":"x","docs":[4]})", std::vector<std::string>{"4"}},
      {"an escaped key", R"({"d\u006fcs":[5]})", std::vector<std::string>{"5"}},
      {"case counts when exact", R"({"Docs":[6]})", std::nullopt},
      {"case folded", R"({"Docs":[6]})", std::vector<std::string>{"6"}, KeyMatch::kFoldASCII},
      {"folded: the last in the text wins", R"({"DOCS":[7],"docs":[8],"dOcs":[9]})", std::vector<std::string>{"9"},
       KeyMatch::kFoldASCII},
  };
  for (const auto& c : cases) {
    // Declared before the result, so the buffer is destroyed after the views into it.
    ExactBuffer buf(c.body);
    auto got = ScanRawObject(buf.View(), "docs", c.match);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->Elements.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(Strings(*got->Elements), *c.want) << c.name;
    }
  }
}

TEST(ScanRawObject, RefusesWhatIsNotOneObject) {
  const char* bad[] = {
      "", "   ", "[]", "\"{}\"", "null", "1", "{}{}", "{} x", "{\"docs\":[1,]}", "{\"docs\":[1 2]}",
      "{\"docs\":[01]}", "{\"docs\":[\"\\q\"]}", "{\"docs\":[1],}", "{\"a\":1 \"b\":2}", "{\"a\"::1}",
      "{\"docs\":[{]}", "{\"docs\":[[}]}", "{\"docs\":[\"\x1f\"]}",
  };
  for (const char* b : bad) {
    ExactBuffer buf(b);
    auto got = ScanRawObject(buf.View(), "docs");
    ASSERT_FALSE(got) << b;
    EXPECT_TRUE(got.error().Text().starts_with("invalid JSON at byte offset ")) << got.error().Text();
  }
  // The offset counts bytes from 0: the five bytes {"a": come first, and the cursor stays on the t
  // of the misspelt word.
  EXPECT_EQ(ScanRawObject("{\"a\":tru}", "docs").error().Text(), "invalid JSON at byte offset 5");
}

TEST(ScanRawObject, EveryCutOfABodyFailsCleanly) {
  for (std::size_t n = 0; n < kPut.size(); ++n) {
    ExactBuffer buf(kPut.substr(0, n));
    // True when the part cut off is only white space. Since kPut ends in a brace and a line feed,
    // that holds only for the cut that drops the final line feed; every shorter prefix must fail.
    const bool whole = kPut.substr(n).find_first_not_of(" \n") == std::string_view::npos;
    EXPECT_EQ(ScanRawObject(buf.View(), "docs").has_value(), whole) << n;
    EXPECT_EQ(ValidJSON(buf.View()), whole) << n;
  }
}

TEST(ScanRawObject, NestingInsideElementsIsBounded) {
  auto body = [](std::size_t element_depth) {
    return "{\"docs\":[" + std::string(element_depth, '[') + std::string(element_depth, ']') + "]}";
  };
  // The object and the array already hold two levels.
  EXPECT_TRUE(ScanRawObject(body(kMaxJSONDepth - 2), "docs"));
  EXPECT_FALSE(ScanRawObject(body(kMaxJSONDepth - 1), "docs"));
  // Members other than the chosen array are bounded as well: the outer object takes one level, so
  // kMaxJSONDepth arrays under "x" are one too many.
  EXPECT_FALSE(ScanRawObject("{\"x\":" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}", "docs"));
}

// Both "Collection" and "collection" match the folded lookup, and the later one in the text is
// returned. The value compared is raw, so the expected "b" includes its quotes.
TEST(ScanRawObject, KeysDecodeForFindFold) {
  auto got = ScanRawObject(R"({"Collection":"a","k\u00e9\n":2,"bad\ud800":3,"collection":"b","x":1})", "docs");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Members.size(), 5u);
  EXPECT_EQ(got->Members[1].Key, "k\u00e9\n");
  EXPECT_EQ(got->Members[2].Key, "bad\uFFFD");
  const RawMember* c = FindFold(got->Members, "COLLECTION");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Value, "\"b\"");
  EXPECT_EQ(FindFold(got->Members, "documents"), nullptr);
}

}  // namespace
}  // namespace base

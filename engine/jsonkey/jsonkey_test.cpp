/*
 * Tests the key scanner in three ways: tables of documents with their exact answers, random
 * objects compared with what nlohmann reads from them, and damaged texts for which the answers
 * must stay inside the buffer. The tables of TopLevelValue go through Check, which asks
 * TopLevelValue and StringValue about the same bytes. Gen writes the random objects, and TopKeys,
 * a listener on nlohmann's parser, works out the expected count and first value. Exact holds a
 * text without a spare byte behind it, so that an overrun shows up under the address sanitizer.
 * The generators have fixed seeds, so a failing document comes back on the next run.
 */
#include "engine/jsonkey/jsonkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::jsonkey {
namespace {

using nlohmann::json;

// One document and key with the answers of both functions. An absent key has an empty value and
// count 0; text is nullopt also when the key occurs twice or its value is no decodable string.
struct Case {
  std::string doc;
  std::string key;
  std::string value;                 // TopLevelValue's bytes
  std::size_t count;                 // TopLevelValue's count
  std::optional<std::string> text;   // StringValue
};

// The text in a heap block of exactly its size, so that the address sanitizer
// catches a read of even one byte past it.
class Exact {
 public:
  // The copy has no terminating zero. Views taken from it, and the Occurrences found in them, are
  // good only while this object lives.
  explicit Exact(std::string_view s) : buf_(new char[s.size()]), n_(s.size()) {
    std::copy(s.begin(), s.end(), buf_.get());
  }
  std::string_view View() const { return {buf_.get(), n_}; }
  // Lets a test overwrite bytes in place; the size stays as it was.
  char* Data() { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t n_;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.doc + " key " + c.key);
  // Named, not a temporary, because o.Value points into its buffer and is compared after the call
  // has returned.
  const Exact doc(c.doc);
  const Occurrences o = TopLevelValue(doc.View(), c.key);
  EXPECT_EQ(o.Value, c.value);
  EXPECT_EQ(o.Count, c.count);
  EXPECT_EQ(StringValue(doc.View(), c.key), c.text);
}

TEST(TopLevelValue, FindsTheKeyOfACompactObject) {
  const Case cases[] = {
      {R"({"a":1,"_id":"x1"})", "_id", R"("x1")", 1, "x1"},
      {R"({"_id":7})", "_id", "7", 1, std::nullopt},
      {R"({"_id":"a","_id":"b"})", "_id", R"("a")", 2, std::nullopt},
      {R"({"_id":"a","\u005fid":"b"})", "_id", R"("a")", 2, std::nullopt},
      {R"({"\u005fid":"u"})", "_id", R"("u")", 1, "u"},
      {R"({"\u005F\u0069\u0064":"u"})", "_id", R"("u")", 1, "u"},
      {R"({"x":{"_id":"n"}})", "_id", "", 0, std::nullopt},
      {R"({"x":[{"_id":"n"}],"y":"{\"_id\":1}"})", "_id", "", 0, std::nullopt},
      {"{}", "_id", "", 0, std::nullopt},
      {R"({"_i":1,"_idx":2,"id":3})", "_id", "", 0, std::nullopt},
      {R"({"\u005fi":1,"_\u0069dx":2,"\u005f":3})", "_id", "", 0, std::nullopt},
      // Brackets and quotes inside strings do not end anything early.
      {R"({"a":"}","b":"]\"}","c":["}",{"d":"]["}],"_id":"ok"})", "_id", R"("ok")", 1, "ok"},
      {R"({"a":"x\\","_id":"after an escaped backslash"})", "_id", R"("after an escaped backslash")", 1,
       "after an escaped backslash"},
      {R"({"a\"_id":1,"_id":2})", "_id", "2", 1, std::nullopt},
      // Every kind of value comes back as its exact bytes.
      {R"({"_id":{"a":[1,{"b":"]"}]},"z":0})", "_id", R"({"a":[1,{"b":"]"}]})", 1, std::nullopt},
      {R"({"_id":[1,[2,[3]]]})", "_id", "[1,[2,[3]]]", 1, std::nullopt},
      {R"({"_id":-1.5e+3,"z":0})", "_id", "-1.5e+3", 1, std::nullopt},
      {R"({"_id":true})", "_id", "true", 1, std::nullopt},
      {R"({"_id":null,"z":0})", "_id", "null", 1, std::nullopt},
      {R"({"_id":""})", "_id", R"("")", 1, ""},
      {R"({"_id":"a\"b\\c\/d\b\f\n\r\t"})", "_id", R"("a\"b\\c\/d\b\f\n\r\t")", 1, "a\"b\\c/d\b\f\n\r\t"},
      {R"({"_id":"\u00e9\u4E2D\ud83d\ude00 é中"})", "_id", R"("\u00e9\u4E2D\ud83d\ude00 é中")", 1,
       "é中😀 é中"},
      // Other keys, decoded before they are compared.
      {R"({"q\"":1})", "q\"", "1", 1, std::nullopt},
      {R"({"q\u0022":"v"})", "q\"", R"("v")", 1, "v"},
      {R"({"中":"v"})", "中", R"("v")", 1, "v"},
      {R"({"\ud83d\ude00":"v"})", "😀", R"("v")", 1, "v"},
      {R"({"":"empty"})", "", R"("empty")", 1, "empty"},
  };
  for (const Case& c : cases) Check(c);
}

// An undecodable key is passed over and the scan goes on to the next member. The last row seeks
// U+FFFD followed by "_id": a decoder that put the replacement character in place of the lone
// surrogate would wrongly match it.
TEST(TopLevelValue, AKeyThatDoesNotDecodeMatchesNothing) {
  const Case cases[] = {
      {R"({"\x_id":1,"_id":2})", "_id", "2", 1, std::nullopt},
      {R"({"\u005_id":1,"_id":"v"})", "_id", R"("v")", 1, "v"},
      {R"({"\ud800_id":1})", "\xef\xbf\xbd_id", "", 0, std::nullopt},
  };
  for (const Case& c : cases) Check(c);
}

// Comparing a key's raw bytes first would take a key whose escape decodes to
// something else for a sought key holding the same backslash sequence.
TEST(TopLevelValue, ASoughtKeyWithABackslashIsComparedWithTheDecodedKey) {
  const std::string key = "a\\nb";  // a, backslash, n, b
  // In the first row the raw key has the same four bytes as the sought one but decodes to three,
  // with a line feed in the middle. In the second, the doubled backslash decodes to the single one
  // that is sought.
  const Case cases[] = {
      {R"({"a\nb":1})", key, "", 0, std::nullopt},
      {R"({"a\\nb":"v"})", key, R"("v")", 1, "v"},
      {R"({"a\nb":1,"a\\nb":2})", key, "2", 1, std::nullopt},
      {R"({"a\nb":"lf"})", "a\nb", R"("lf")", 1, "lf"},
  };
  for (const Case& c : cases) Check(c);
}

// TopLevelValue does not decode values, so it still counts each of these keys once; the refusal
// comes from StringValue. The texts cover lone surrogates, unknown and cut-off escapes, raw
// control bytes, an unclosed string and malformed UTF-8.
TEST(StringValue, RefusesAStringThatDoesNotDecode) {
  const char* docs[] = {
      R"({"_id":"\ud800"})",        R"({"_id":"\udc00x"})",  R"({"_id":"\ud800\u0041"})",
      R"({"_id":"\ud800\"})",       R"({"_id":"\x"})",       R"({"_id":"\u12g4"})",
      R"({"_id":"\u12"})",          "{\"_id\":\"a\tb\"}",    "{\"_id\":\"\x01\"}",
      "{\"_id\":\"\xff\"}",         "{\"_id\":\"\xed\xa0\x80\"}", "{\"_id\":\"\xc0\xaf\"}",
      "{\"_id\":\"\xe4\xb8\"}",
  };
  for (const char* doc : docs) {
    EXPECT_EQ(TopLevelValue(doc, "_id").Count, 1u) << doc;
    EXPECT_EQ(StringValue(doc, "_id"), std::nullopt) << doc;
  }
  // A real U+FFFD in the text is valid. The decoder reports it with the same rune as an error but
  // with width 3, and just width 1 is refused.
  EXPECT_EQ(StringValue("{\"_id\":\"\xef\xbf\xbd\"}", "_id"), "\xef\xbf\xbd");
}

// Text that a compaction would never write: the scan stops where the bytes
// stop looking like an object and keeps what it found before.
TEST(TopLevelValue, TextThatIsNotACompactObject) {
  // An unclosed value runs to the end of the text and still counts. The row that ends in a
  // backslash and a quote has a value with a quote at both ends, yet StringValue refuses it,
  // because the inside ends in half an escape. In the row with an unclosed nested object, that
  // object swallows the "_id" behind it.
  const Case cases[] = {
      {"", "_id", "", 0, std::nullopt},
      {"{", "_id", "", 0, std::nullopt},
      {R"({")", "_id", "", 0, std::nullopt},
      {R"({"_id)", "_id", "", 0, std::nullopt},
      {R"({"_id")", "_id", "", 0, std::nullopt},
      {R"({"_id":)", "_id", "", 0, std::nullopt},
      {R"({"_id":"ab)", "_id", R"("ab)", 1, std::nullopt},
      {R"({"_id":"ab\")", "_id", R"("ab\")", 1, std::nullopt},
      {R"({"_id":12)", "_id", "12", 1, std::nullopt},
      {R"({"_id":{"a":[1)", "_id", R"({"a":[1)", 1, std::nullopt},
      {R"({"a":"},"_id":1})", "_id", "", 0, std::nullopt},
      {R"({"a":{"b":1,"_id":2})", "_id", "", 0, std::nullopt},
      {R"({"_id":1,"_id")", "_id", "1", 1, std::nullopt},
      {R"({"_id":,"b":1})", "_id", "", 0, std::nullopt},
      {R"({"_id"12})", "_id", "", 0, std::nullopt},
      {R"({"_id":"\ud800")", "_id", R"("\ud800")", 1, std::nullopt},
      {R"({"_id":"\ud800\")", "_id", R"("\ud800\")", 1, std::nullopt},
      {R"({"a":"x""_id":1})", "_id", "", 0, std::nullopt},
      {R"({"a":1}{"_id":2})", "_id", "", 0, std::nullopt},
      {R"({"a":1,}")", "_id", "", 0, std::nullopt},
      {R"(["_id",1])", "_id", "", 0, std::nullopt},
      {R"(["_id":1])", "_id", "", 0, std::nullopt},
      {R"( {"_id":1})", "_id", "", 0, std::nullopt},
      {R"({"a":1, "_id":2})", "_id", "", 0, std::nullopt},
  };
  for (const Case& c : cases) Check(c);
}

// The rows with backslashes turn on parity: two before a quote leave it closing the string, at 5,
// while three escape it, so the next quote ends the string, at 7. An unclosed value or a start
// past the end gives the size, and ",1" gives its own start, which TopLevelValue takes for a
// missing value.
TEST(SkipValue, EndsJustPastTheValue) {
  struct SkipCase {
    std::string doc;
    std::size_t start;
    std::size_t want;
  } cases[] = {
      {R"("ab",1)", 0, 4},
      {R"("a\"b",1)", 0, 6},
      {R"("a\\",1)", 0, 5},
      {R"("a\\\"",1)", 0, 7},
      {R"("unterminated)", 0, 13},
      {R"([1,{"a":"]"},2],3)", 0, 15},
      {R"({"a":"}"}])", 0, 9},
      {"[}]", 0, 2},  // the kinds are not matched
      {"[{]", 0, 3},
      {"[[1]", 0, 4},
      {"123]", 0, 3},
      {"true}", 0, 4},
      {"null", 0, 4},
      {",1", 0, 0},
      {R"(x:[1,2])", 2, 7},
      {"[1]", 3, 3},
      {"[1]", 99, 3},
      {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SkipValue(c.doc, c.start), c.want) << c.doc << " from " << c.start;
}

// --- Against nlohmann on generated objects ---

// Compact JSON objects full of what can trip a scanner: keys spelt with
// escapes, duplicates, brackets and quotes inside strings, nested values.
class Gen {
 public:
  explicit Gen(unsigned seed) : rnd_(seed) {}

  // Gives 0 to max_members members. A third of the keys are random text and the rest come from
  // kKeys, where four of the entries spell "_id", so duplicates in different spellings turn up
  // often.
  std::string Object(int max_members) {
    std::string out = "{";
    const int n = Below(max_members + 1);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += Below(3) == 0 ? StringBody() : Pick(kKeys);
      out += "\":";
      Value(out, 0);
    }
    return out + "}";
  }

 private:
  // These are the raw insides of JSON strings, written between quotes as they stand. A new entry
  // must already be escaped, or nlohmann rejects the document and the comparison test stops.
  static constexpr const char* kKeys[] = {
      "_id", R"(\u005fid)", R"(_\u0069d)", R"(\u005F\u0069\u0064)", "_i", "_idx", R"(\u005fi)", R"(_\u0069dx)",
      "id", "a", "}", R"(q\")", R"(q\u0022)", R"(a\\nb)", R"(a\nb)", R"(\\_id)", R"(\ud83d\ude00)", "中", "",
  };
  // Each piece holds whole escapes, so that pieces joined in any order still make a valid string.
  static constexpr const char* kPieces[] = {
      "x", "abc", "}", "]", "{", "[", ",", ":", R"(\")", R"(\\)", R"(\/)", R"(\n)", R"(\u00e9)",
      R"(\ud83d\ude00)", "é", "中", R"(\\\")", R"(\\\\)", R"(\u005c)", R"(\u0022)", "_id", " ",
  };
  // The long integer does not fit 64 bits, so nlohmann reads it as a floating-point number, both
  // in the document and in the value cut out of it.
  static constexpr const char* kScalars[] = {"0", "-12.5e3", "1E+2", "123456789012345678901", "true", "false",
                                             "null"};

  // Gives 0 to n - 1; n must be positive. A plain remainder is used because the standard fixes the
  // output of mt19937 but not that of its distributions, so a seed means the same objects with
  // every library.
  int Below(int n) { return static_cast<int>(rnd_() % static_cast<unsigned>(n)); }
  template <std::size_t N>
  const char* Pick(const char* const (&from)[N]) { return from[Below(N)]; }

  std::string StringBody() {
    std::string s;
    for (int k = Below(5); k > 0; --k) s += Pick(kPieces);
    return s;
  }

  void Value(std::string& out, int depth) {
    // Kinds are 0 object, 1 array, 2 string, and 3 or 4 scalar. From depth 3 on the formula yields
    // just 2 or 3, which ends the recursion: Below(3) of 0, 1, 2 gives 2, 3, 2.
    const int kind = depth < 3 ? Below(5) : 2 + Below(3) % 2;
    if (kind == 0 || kind == 1) {
      const bool object = kind == 0;
      out += object ? '{' : '[';
      for (int i = 0, n = Below(4); i < n; ++i) {
        if (i > 0) out += ',';
        if (object) out += '"' + (Below(2) ? std::string(Pick(kKeys)) : StringBody()) + "\":";
        Value(out, depth + 1);
      }
      out += object ? '}' : ']';
    } else if (kind == 2) {
      out += '"' + StringBody() + '"';
    } else {
      out += Pick(kScalars);
    }
  }

  std::mt19937 rnd_;
};

// Counts the top-level keys equal to one key and keeps the first one's value.
class TopKeys : public nlohmann::json_sax<json> {
 public:
  // Listens to parser events because a parsed json object holds one value per key, so duplicates
  // could not be counted from it.
  explicit TopKeys(std::string key) : key_(std::move(key)) {}
  std::size_t Count = 0;
  json First;

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // depth_ is 1 directly inside the outer object, so nested keys do not count. Count++ runs just
    // for a match, and the first match alone starts the capture; later ones are counted and their
    // values ignored.
    if (depth_ == 1 && k == key_ && Count++ == 0) capturing_ = true;
    pending_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Stores v as First, or inside the innermost open container, and returns where it now lives.
  // Appending to an array can move its elements, but the pointers in stack_ hold: a container gets
  // no new element while a child of it is open.
  json* Place(json v) {
    if (stack_.empty()) {
      First = std::move(v);
      return &First;
    }
    json& top = *stack_.back();
    if (top.is_object()) return &(top[pending_] = std::move(v));
    top.push_back(std::move(v));
    return &top.back();
  }
  // A scalar that is itself the sought value ends the capture at once, since no container is open;
  // one inside a captured container does not.
  bool Put(json v) {
    if (capturing_) {
      Place(std::move(v));
      if (stack_.empty()) capturing_ = false;
    }
    return true;
  }
  bool Open(json v) {
    // The outer object arrives before any key has matched, so it raises the depth without being
    // stored.
    if (capturing_) stack_.push_back(Place(std::move(v)));
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    if (capturing_) {
      stack_.pop_back();
      // An empty stack means the captured container itself has closed, so the members after it are
      // not recorded.
      if (stack_.empty()) capturing_ = false;
    }
    return true;
  }

  std::string key_;
  int depth_ = 0;
  bool capturing_ = false;
  std::string pending_;
  std::vector<json*> stack_;
};

// Decoded forms of keys that Gen writes, several of them in more than one spelling.
const char* const kSought[] = {"_id", "q\"", "a\\nb", "a\nb", "中", "😀", "}", ""};

TEST(TopLevelValue, AgreesWithNlohmannOnGeneratedObjects) {
  Gen gen(27);
  for (int round = 0; round < 3000; ++round) {
    const std::string doc = gen.Object(8);
    // The whole object is a single value, so skipping it must end exactly at the end of the text.
    ASSERT_EQ(SkipValue(doc, 0), doc.size()) << doc;
    for (const char* key : kSought) {
      TopKeys sax(key);
      ASSERT_TRUE(json::sax_parse(doc, &sax)) << doc;
      SCOPED_TRACE(doc + " key " + key);
      const Occurrences o = TopLevelValue(doc, key);
      ASSERT_EQ(o.Count, sax.Count);
      if (o.Count > 0) {
        // Compares parsed values, not bytes; a value cut at the wrong place would fail to parse or
        // come out different.
        EXPECT_EQ(json::parse(o.Value), sax.First);
      }
      if (o.Count == 1 && sax.First.is_string()) {
        EXPECT_EQ(StringValue(doc, key), sax.First.get<std::string>());
      } else {
        EXPECT_EQ(StringValue(doc, key), std::nullopt);
      }
    }
  }
}

void ExpectInside(std::string_view doc, std::string_view value) {
  // A missing key gives a default view, whose null pointer has no place in the document to compare
  // with.
  if (value.empty()) return;
  EXPECT_GE(value.data(), doc.data());
  EXPECT_LE(value.data() + value.size(), doc.data() + doc.size());
}

// Every call on text b, with the answers kept within b.
void Exercise(std::string_view b, std::size_t at) {
  for (const char* key : {"_id", "q\""}) {
    ExpectInside(b, TopLevelValue(b, key).Value);
    (void)StringValue(b, key);
  }
  // at + 1 may be the size itself, where SkipValue must return the size; hence the lower bound
  // takes the smaller of start and size.
  for (std::size_t start : {std::size_t{0}, at, at + 1}) {
    const std::size_t end = SkipValue(b, start);
    EXPECT_LE(end, b.size());
    EXPECT_GE(end, std::min(start, b.size()));
  }
}

TEST(TopLevelValue, EveryPrefixAndOneByteChangeStaysInsideTheText) {
  // Bytes that open, close or separate, that make or break an escape, and that are invalid or
  // incomplete as UTF-8.
  const char kChanges[] = {'"', '\\', '{', '}', '[', ']', ',', ':', 'u', '0', '\0', '\x80', '\xed', '\xff'};
  Gen gen(2704);
  for (int round = 0; round < 60; ++round) {
    const std::string doc = gen.Object(5);
    const Occurrences whole = TopLevelValue(doc, "_id");
    for (std::size_t n = 0; n <= doc.size(); ++n) {
      const Exact prefix(std::string_view(doc).substr(0, n));
      const std::string_view b = prefix.View();
      // Starts at the last byte kept and at the end just behind it; an empty prefix uses 0,
      // because n - 1 would wrap around.
      Exercise(b, n == 0 ? 0 : n - 1);
      // A cut only ever loses occurrences, and a kept value is the start of
      // the whole text's value.
      const Occurrences o = TopLevelValue(b, "_id");
      ASSERT_LE(o.Count, whole.Count) << b;
      if (o.Count > 0) {
        // Offsets are compared, not pointers, since the prefix is a copy in a buffer of its own.
        EXPECT_EQ(o.Value.data() - b.data(), whole.Value.data() - doc.data()) << b;
        EXPECT_TRUE(whole.Value.starts_with(o.Value)) << b;
      }
    }
    for (std::size_t at = 0; at < doc.size(); ++at)
      for (char c : kChanges) {
        // A fresh copy each time, so that exactly one position is touched. The change may turn the
        // text into something else, so just the bounds are checked here, not the answers.
        Exact changed(doc);
        changed.Data()[at] = c;
        Exercise(changed.View(), at);
      }
  }
}

}  // namespace
}  // namespace kestrune::jsonkey

/*
 * Checks the encoder and decoder against tables of exact bytes and exact error texts, then the
 * nesting limit, then agreement with libtorrent through a Python script. Successful decodes are
 * also encoded and decoded once more, to show that the tree survives. The libtorrent test
 * exchanges hexadecimal text with the script, one output line for each value sent and one more for
 * a value of the script's own.
 */
#include "engine/bencode/bencode.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"

namespace kestrune::bencode {
namespace {

TEST(Bencode, EncodeTable) {
  struct Case {
    const char* name;
    Value in;
    // Also null, together with err, in the row with a zero byte: a C string would end at that
    // byte, so the loop compares that row by itself.
    const char* want;  // null: err below
    const char* err;
  } cases[] = {
      {"keys in byte order", Dict{{"b", 1}, {"a", 2}}, "d1:ai2e1:bi1ee", nullptr},
      {"upper case sorts first", Dict{{"a", 1}, {"B", 2}, {"\xff", 3}}, "d1:Bi2e1:ai1e1:\xffi3ee", nullptr},
      {"absent value leaves no key", Dict{{"a", Value()}, {"b", "x"}}, "d1:b1:xe", nullptr},
      {"empty map", Dict{}, "de", nullptr},
      {"empty list", List{}, "le", nullptr},
      {"integral float", -4.0, "i-4e", nullptr},
      {"large integral float", 4294967296.0, "i4294967296e", nullptr},
      {"integers", List{0, -1, std::int64_t{INT64_MIN}, std::int64_t{INT64_MAX}},
       "li0ei-1ei-9223372036854775808ei9223372036854775807ee", nullptr},
      {"bytes", std::string("a\0b", 3), nullptr, nullptr},
      {"nested", Dict{{"m", Dict{{"lirso_sync", 1}}}, {"v", "kestrune 0.1"}},
       "d1:md10:lirso_synci1ee1:v12:kestrune 0.1e", nullptr},
      {"fraction", 2.5, nullptr, "bencode: non-integer number 2.5"},
      {"fraction deep in a dict", Dict{{"a", List{1, 0.25}}}, nullptr, "bencode: non-integer number 0.25"},
      {"float past int64", 0x1p63, nullptr, "bencode: non-integer number 9.223372036854776e+18"},
      {"boolean", true, nullptr, "bencode: cannot encode bool"},
      {"absent in a list", List{1, Value()}, nullptr, "bencode: cannot encode <nil>"},
      {"absent alone", Value(), nullptr, "bencode: cannot encode <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Encode(c.in);
    // The order of the branches matters: a row with an error is settled first, then one with
    // wanted text, and the row with neither falls to the last branch.
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    } else if (c.want) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      // The explicit length of 5 covers the digit, the colon and three bytes of content, and keeps
      // the literal from being cut at its zero byte.
      EXPECT_EQ(*got, std::string("3:a\0b", 5));
    }
  }
}

TEST(Bencode, DecodeTable) {
  struct Case {
    // A std::string rather than a C string, so that a row can carry zero bytes by giving its
    // length.
    std::string in;
    // Left absent in the rows that expect an error, where it is not compared.
    Value want;
    const char* err;  // null: want
  } cases[] = {
      {"4:spam", "spam", nullptr},
      {"5:spam", {}, "bencode: string overruns buffer"},
      {"0:", "", nullptr},
      {std::string("3:\x00\xff\x80", 5), std::string("\x00\xff\x80", 3), nullptr},
      {"04:spam", "spam", nullptr},
      {"4x:spam", "spam", nullptr},  // digits are read up to the first other byte
      {"4spam", {}, "bencode: bad string length"},
      {"9223372036854775807:x", {}, "bencode: string overruns buffer"},
      {"9223372036854775808:x", {}, "bencode: number \"9223372036854775808\" out of range"},
      {"99999999999999999999999:x", {}, "bencode: number \"99999999999999999999999\" out of range"},
      {"i-0e", 0, nullptr},
      {"i007e", 7, nullptr},
      {"i+5e", 5, nullptr},
      {"i12abce", 12, nullptr},
      {"i-9223372036854775808e", std::int64_t{INT64_MIN}, nullptr},
      {"i9223372036854775808e", {}, "bencode: number \"9223372036854775808\" out of range"},
      {"ie", {}, "bencode: number \"\" has no digits"},
      {"i-e", {}, "bencode: number \"-\" has no digits"},
      {"i42", {}, "bencode: unterminated int"},
      {"le", List{}, nullptr},
      {"de", Dict{}, nullptr},
      {"li1e4:spamlee", List{1, "spam", List{}}, nullptr},
      {"d1:b1:x1:ai1e1:bi2ee", Dict{{"a", 1}, {"b", 2}}, nullptr},  // unsorted, last repeat wins
      {"di1e1:ae", {}, "bencode: non-string dict key"},
      {"dle1:ae", {}, "bencode: non-string dict key"},
      {"d1:a", {}, "bencode: truncated"},
      {"d1:ai1e", {}, "bencode: truncated"},
      {"li1e", {}, "bencode: truncated"},
      {"l", {}, "bencode: truncated"},
      {"", {}, "bencode: truncated"},
      {"i1ex", {}, "bencode: 1 trailing bytes"},
      {"dei0e0:", {}, "bencode: 5 trailing bytes"},
      {"x", {}, "bencode: bad type byte 'x'"},
      {"l\x01" "e", {}, "bencode: bad type byte '\\x01'"},
      {"\xe9", {}, "bencode: bad type byte '\xc3\xa9'"},
      {"\x85", {}, "bencode: bad type byte '\\u0085'"},
      {"'", {}, "bencode: bad type byte '\\''"},
      {"d1:ad1:bi1x", {}, "bencode: unterminated int"},  // a nested failure is not wrapped
  };
  for (const auto& c : cases) {
    // The hexadecimal form comes first because many inputs hold bytes that do not print.
    SCOPED_TRACE(util::ToHex(c.in) + " " + c.in);
    auto got = Decode(c.in);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      auto again = Encode(*got);
      ASSERT_TRUE(again);
      // Trees are compared, not bytes, because lenient input is not written back as it came: i007e
      // decodes to 7 and encodes as i7e, and unordered keys come out sorted.
      EXPECT_EQ(Decode(*again), *got);
    }
  }
}

TEST(Bencode, NestingIsCappedWithoutExhaustingTheStack) {
  auto nested = [](int depth, char open) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), 'e');
  };
  // The limit itself must still be accepted, so a comparison that is off by one fails either here
  // or in the loop below.
  ASSERT_TRUE(Decode(nested(kMaxDepth, 'l')));
  for (char open : {'l', 'd'}) {
    std::string deep = open == 'l' ? nested(kMaxDepth + 1, 'l') : "";
    // A dictionary needs a key before each nested value, so bare openers would fail for another
    // reason. Here 513 copies of d1:k each hold the next, the innermost holds i0e, and 513 ends
    // close them, which leaves depth as the only thing wrong.
    if (open == 'd') {
      for (int i = 0; i <= kMaxDepth; ++i) deep += "d1:k";
      deep += "i0e" + std::string(kMaxDepth + 1, 'e');
    }
    auto got = Decode(deep);
    ASSERT_FALSE(got) << open;
    EXPECT_EQ(got.error().Text(), "bencode: nesting deeper than 512 levels");
  }
  // Far deeper than any stack would hold if the decoder followed it.
  auto huge = Decode(std::string(32 << 20, 'l'));
  ASSERT_FALSE(huge);
  // The input has no closing byte at all, so a truncation error here would mean that the decoder
  // had gone through all 32 MiB before stopping.
  EXPECT_EQ(huge.error().Text(), "bencode: nesting deeper than 512 levels");
}

class BencodeAgainstLibtorrent : public ::testing::Test {
 protected:
  // Runs before the test body, so the need for libtorrent is dealt with before the script is
  // started.
  void SetUp() override {
    ZELT_NEED(zelt::testkit::Libtorrent());
  }
};

TEST_F(BencodeAgainstLibtorrent, OurBytesRoundTripThroughItAndItsDecodeHere) {
  // Some values do not come back as equal trees: 3.0 is written as i3e and the absent entry c is
  // left out. The comparison with the script's output is therefore made on encoded bytes.
  const Value values[] = {
      Dict{{"m", Dict{{"lirso_sync", 1}, {"ut_pex", 2}}}, {"v", "kestrune 0.1"}, {"p", 6881}},
      // libtorrent reads -2^63 as 0, so the smallest integer here is one above it.
      List{std::int64_t{INT64_MIN + 1}, std::int64_t{INT64_MAX}, 0, -1, "", std::string("\x00\xff", 2)},
      Dict{{"b", List{Dict{}, List{}}}, {"a", Dict{{"\x01", "x"}, {"Z", 3.0}}}, {"c", Value()}},
      std::string(1000, 'q'),
  };
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(BENCODE_TEST_DIR) + "/libtorrent_bencode.py"};
  std::vector<std::string> encoded;
  for (const Value& v : values) {
    auto e = Encode(v);
    ASSERT_TRUE(e) << e.error().Text();
    encoded.push_back(*e);
    // Hexadecimal because a program argument ends at its first zero byte, and the second value
    // contains one.
    argv.push_back(util::ToHex(*e));
  }
  auto run = zelt::testkit::RunProgram(argv);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  // The script must answer in the order of its arguments; a missing line fails the test at once
  // rather than comparing a stale one.
  for (const std::string& ours : encoded) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, util::ToHex(ours));
  }
  // The line after the echoed values holds bytes that the script encoded from its own data, which
  // tests decoding of input this encoder did not produce.
  ASSERT_TRUE(std::getline(lines, line));
  auto theirs = util::FromHex(line);
  ASSERT_TRUE(theirs);
  auto decoded = Decode(*theirs);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  const Value want = Dict{{"zeta", 1},
                          {"alpha", List{"x", -2, Dict{}}},
                          {"mid", Dict{{"b", ""}, {"a", std::string("\x00\xff", 2)}}},
                          {"Zed", List{}}};
  EXPECT_EQ(*decoded, want);
  // Byte equality holds only if both sides sort keys alike: in byte order Zed comes before alpha,
  // mid and zeta, since upper case precedes lower case.
  EXPECT_EQ(Encode(*decoded), *theirs);
}

}  // namespace
}  // namespace kestrune::bencode

#include <gtest/gtest.h>

#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace kestrune::util {
namespace {

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string hex = ToHex(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(FromHex(hex), all);
  EXPECT_EQ(FromHex("ABcd"), std::string("\xab\xcd"));
}

TEST(Hex, RejectsOddLengthAndNonDigits) {
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
  EXPECT_FALSE(FromHex("0x"));
}

TEST(Hex, IsHashAcceptsOnly64LowerCaseDigits) {
  const std::string ok(64, 'a');
  struct Case {
    std::string s;
    bool want;
  } cases[] = {
      {ok, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},
      {"../" + std::string(61, 'a'), false},
      {std::string(62, 'a') + "/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHash(c.s), c.want) << c.s;
}

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  struct Case {
    std::string plain, text;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.plain);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64, RejectsMalformedText) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g=", "Zm9-"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrune::util

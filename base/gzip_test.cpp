/*
 * Checks compression and decompression against each other, then the limit, then damaged input.
 * Most inputs are made with Gzip itself, so the later tests depend on the first one holding.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Gzip, RoundTripsAtTheFastestLevel) {
  for (const std::string& text : {std::string(), std::string("[1,2,3]"), std::string(300000, 'a')}) {
    auto gz = Gzip(text);
    ASSERT_TRUE(gz);
    // A gzip header alone takes 10 bytes, so even the empty text gives more, and index 8 below is
    // within bounds.
    ASSERT_GT(gz->size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[8]), 4) << "XFL of the fastest level";
    for (OverLimit over : {OverLimit::kCut, OverLimit::kFail}) {
      // The limit equals the text's length, which must pass in both modes: reaching the limit is
      // not exceeding it.
      auto back = Gunzip(*gz, text.size(), over);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(*back, text);
    }
  }
}

// The limit bounds what comes out; whether passing it fails is the caller's
// choice. Concatenated members read as one text.
TEST(Gunzip, TheLimitCutsOrFails) {
  // Longer than Gunzip's 64 KiB buffer, so the whole text would take several rounds, while the
  // limit of 1000 is passed within the first.
  const std::string big(200000, 'a');
  const std::string two = *Gzip("abc") + *Gzip("def");
  const struct {
    const char* name;
    std::string gz;
    std::size_t limit;
    OverLimit over;
    std::string want;  // the text, or the failure when fails
    bool fails;
  } cases[] = {
      {"members up to the limit", two, 6, OverLimit::kFail, "abcdef", false},
      {"members under the limit", two, 100, OverLimit::kCut, "abcdef", false},
      {"members past the limit", two, 5, OverLimit::kFail, "gzip: more than 5 bytes of text", true},
      {"members cut", two, 5, OverLimit::kCut, "abcde", false},
      {"a long stream cut", *Gzip(big), 1000, OverLimit::kCut, big.substr(0, 1000), false},
      {"a long stream past the limit", *Gzip(big), 1000, OverLimit::kFail, "gzip: more than 1000 bytes of text",
       true},
      {"nothing wanted", two, 0, OverLimit::kCut, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Gunzip(c.gz, c.limit, c.over);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Gunzip, BadInputFails) {
  const std::string good = *Gzip("the text of a stream long enough to cut");
  std::string bad_crc = good;
  // The stream ends with a 4-byte checksum and a 4-byte length, so the sixth byte from the end
  // belongs to the checksum and the compressed data stays intact.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  const struct {
    const char* name;
    std::string gz;
    std::string want;  // the whole failure, or its start when it ends in "…"
  } cases[] = {
      {"empty", "", "gzip: empty input"},
      {"not gzip", "{\"vector\":{}}", "gzip: …"},
      {"cut short", good.substr(0, good.size() - 6), "gzip: unexpected end of stream"},
      {"bad checksum", bad_crc, "gzip: …"},
      {"trailing junk", good + "junk", "gzip: …"},
  };
  for (const auto& c : cases) {
    // The limit of 1 << 20 is far above the text's length, so even kCut reads on to the trailer
    // and must notice the damage.
    for (OverLimit over : {OverLimit::kCut, OverLimit::kFail}) {
      SCOPED_TRACE(c.name);
      auto got = Gunzip(c.gz, 1 << 20, over);
      ASSERT_FALSE(got);
      const std::string msg = got.error().Text();
      if (c.want.ends_with("…")) {
        // The ellipsis takes three bytes in UTF-8, hence the 3; what is left is the prefix to
        // match, as the rest of the wording comes from zlib.
        EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << msg;
      } else {
        EXPECT_EQ(msg, c.want);
      }
    }
  }
}

}  // namespace
}  // namespace base

/*
 * Runs DetectContentType over a table of short samples, one expected type each, and then checks
 * where it stops looking. The samples cover both signature tables, the HTML and MP4 checks and the
 * two fallbacks.
 */
#include "base/http/sniff.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  const std::string png_head = "\x89PNG\r\n\x1a\n"s;
  struct Case {
    const char* name;
    // Samples holding zero bytes need the s suffix, or the string would end at the first one. In
    // the mp4 row the box length is 0x18, or 24, exactly the size of the sample, and the brand at
    // offset 8 matches.
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"png of 300 bytes", png_head + std::string(292, '\0'), "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"gif89a", "GIF89a\x01\x00\x01\x00"s, "image/gif"},
      {"gif87a", "GIF87a"s, "image/gif"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"bmp", "BM\x3a\x00"s, "image/bmp"},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"html after blanks, any case", " \r\n<hTmL><body>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"a tag needs its end", "<htmlx>", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"utf-8 bom", "\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"zip", "PK\x03\x04rest"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"plain text", "just some words\n", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03 not text"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
  }
}

TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string text(kSniffLen, 'a');
  // The control byte is at index 512, just past the limit, and must go unseen.
  EXPECT_EQ(DetectContentType(text + "\x01"s), "text/plain; charset=utf-8");
  // With one 'a' fewer it moves to index 511, the last byte looked at, and turns the answer to
  // binary.
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x01"s), "application/octet-stream");
}

}  // namespace
}  // namespace base::http

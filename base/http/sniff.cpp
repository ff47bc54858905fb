/*
 * Names the type of some bytes by trying a fixed series of checks, where the first match decides.
 * HTML tags come first, then one table of masked signatures, the MP4 box and a second table. Bytes
 * that match none of them are split into text and binary by a scan for control characters. The
 * checks work on views of the caller's data and share nothing but constant tables, so calls do not
 * affect one another.
 */
#include "base/http/sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace base::http {
namespace {

using Bytes = std::string_view;

// The vertical tab, 0x0b, is left out on purpose of this set: IsBinary counts it as binary.
bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// The standard's "binary data byte"; text has none of them.
bool IsBinary(unsigned char c) {
  // The gaps let through tab, line feed, form feed, carriage return and escape (0x1b). Bytes from
  // 0x80 up pass as well, so UTF-8 and other non-ASCII text is not taken for binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

Bytes SkipWhitespace(Bytes d) {
  // Input that is all blanks runs i up to the size, and substr then gives an empty view.
  std::size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// A pattern compared under a mask, optionally after leading whitespace.
struct Masked {
  // Must be at least as long as pattern, since Matches indexes both by the pattern's length.
  Bytes mask;
  // Where the mask is 0x00 the pattern byte must be 0x00 too: the data byte is masked and the
  // pattern is not, so any other value could never match.
  Bytes pattern;
  bool skip_ws = false;
  const char* type;
};

bool Matches(const Masked& m, Bytes d) {
  if (m.skip_ws) d = SkipWhitespace(d);
  // Masked-out bytes still count towards the length. The UTF-16 rows compare two bytes but need
  // four, so a bare FF FE does not match and ends up as plain UTF-8 text.
  if (d.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag that opens a document: matched without regard to case and
// ended by a blank or '>'.
bool MatchesHTML(Bytes tag, Bytes d) {
  d = SkipWhitespace(d);
  // The extra byte is for the character that ends the tag; input that stops right after "<b" is no
  // match.
  if (d.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter, because it would also change other characters: the '1' of "<H1" would become 0x11.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xdf;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  unsigned char end = static_cast<unsigned char>(d[tag.size()]);
  return end == ' ' || end == '>';
}

// An MP4 file: an "ftyp" box whose brands include one starting "mp4".
bool MatchesMP4(Bytes d) {
  if (d.size() < 12) return false;
  // The box length is big-endian. Each byte goes through unsigned char first, or one from 0x80 up
  // could be sign-extended and spoil the higher bits.
  std::uint32_t box = (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
                      (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) | std::uint32_t(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the data, which the caller has already cut to kSniffLen; a
  // longer box is not recognised. This check also keeps the loop's reads in bounds.
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. For a box of 24 bytes the loop looks at offsets 8, 16 and 20.
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

// Letters must be upper case here, as MatchesHTML folds only the data. The order is free: all give
// the same type, and the required end character keeps "<B" from matching "<BODY".
constexpr std::array<Bytes, 17> kHTMLTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,             "<STYLE"sv, "<TITLE"sv, "<B"sv,    "<BODY"sv,    "<BR"sv, "<P"sv,  "<!--"sv,
};

// The sv suffix keeps the zero bytes inside the literals, where a plain C string would end at the
// first. Some literals are split, as in "\x00" "AIFF", because a hex escape would otherwise take
// in the A that follows.
const Masked kSignatures[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
};

// Checked after MP4; the rest of the standard's table.
const Masked kLaterSignatures[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00LP"sv,
     false, "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Cutting here bounds the work of every check below, the final scan included.
  data = data.substr(0, std::min(data.size(), kSniffLen));
  for (Bytes tag : kHTMLTags) {
    if (MatchesHTML(tag, data)) return "text/html; charset=utf-8";
  }
  for (const auto& s : kSignatures) {
    if (Matches(s, data)) return s.type;
  }
  // Has its own function because the brand may stand at several offsets, which one mask and
  // pattern cannot express.
  if (MatchesMP4(data)) return "video/mp4";
  for (const auto& s : kLaterSignatures) {
    if (Matches(s, data)) return s.type;
  }
  // Also true for empty data, which is therefore reported as text.
  if (std::none_of(data.begin(), data.end(), [](char c) { return IsBinary(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace base::http

/*
 * Checks the cell widths of single code points and of whole strings, with expected values written
 * out by hand so that an edit to the range tables shows up here.
 */
#include <gtest/gtest.h>

#include "engine/duckexec/box_internal.h"

namespace kestrune::duckexec::detail {
namespace {

// Most values sit on or just beside a boundary: 0x36F is the last of a zero-width range and 0x370
// the first code point after it.
TEST(Width, RuneWidthAtTheEdgesOfEachClass) {
  struct Case {
    char32_t r;
    int want;
  } cases[] = {
      {0, 0},        {0x1F, 0},     {' ', 1},      {'a', 1},      {0x7E, 1},     {0x7F, 0},
      {0x9F, 0},     {0xA0, 1},     {0xB7, 1},     {0x2FF, 1},    {0x300, 0},    {0x36F, 0},
      {0x370, 1},    {0x5BE, 1},    {0x5BF, 0},    {0x5C0, 1},    {0x93C, 0},    {0xA71, 0},
      {0xA72, 1},    {0x1AB0, 0},   {0x1DFF, 0},   {0x200A, 1},   {0x200B, 0},   {0x200D, 0},
      {0x200E, 1},   {0x20F0, 0},   {0x20F1, 1},   {0xFE0F, 0},   {0xFE2F, 0},   {0xFEFF, 0},
      {0x10FF, 1},   {0x1100, 2},   {0x115F, 2},   {0x1160, 1},   {0x3000, 2},   {0x3400, 2},
      {0x4E2D, 2},   {0x9FFF, 2},   {0xAC00, 2},   {0xD7A3, 2},   {0xD7A4, 1},   {0xFF01, 2},
      {0xFF60, 2},   {0xFF61, 1},   {0xFFFD, 1},   {0x1F600, 2},  {0x20000, 2},  {0x2FFFD, 2},
      {0x3FFFD, 2},  {0x3FFFE, 1},  {0x10FFFF, 1},
  };
  // The cast is needed because C++20 does not let a char32_t be written to a char stream.
  for (const auto& c : cases) EXPECT_EQ(runeWidth(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
}

// Widths add up per code point: the tab counts 0, so "tab\there" is 3 + 0 + 4 = 7, and two
// fullwidth letters with "!" make 2 + 2 + 1 = 5.
TEST(Width, TextWidthDecodesUTF8AndCountsInvalidBytesAsOne) {
  struct Case {
    std::string s;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"NULL", 4},
      {"中文字", 6},
      {"e\xcc\x81", 1},         // e and a combining acute accent
      {"ｈｉ!", 5},             // fullwidth letters
      {"\xff", 1},
      {"a\xe4\xb8", 3},         // a cut-off character: two invalid bytes
      {"tab\there", 7},
      {"·", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(textWidth(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace kestrune::duckexec::detail

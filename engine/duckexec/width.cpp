/*
 * Measures text in display cells. textWidth walks the UTF-8 bytes and adds up what runeWidth gives
 * for each code point: 0, 1 or 2, found by searching two range tables that are checked at compile
 * time.
 */
#include <algorithm>
#include <iterator>

#include "base/utf8.h"
#include "engine/duckexec/box_internal.h"

namespace kestrune::duckexec::detail {
namespace {

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks that take no cell of their own.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x0816, 0x0819}, {0x081B, 0x0823},
    {0x0825, 0x0827}, {0x0829, 0x082D}, {0x0900, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C},
    {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0981},
    {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x09E2, 0x09E3}, {0x0A01, 0x0A02},
    {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A70, 0x0A71},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};
// A range lost or added by accident stops the build; a deliberate change has to update the count.
static_assert(std::size(kZeroWidth) == 45);

constexpr Range kWide[] = {
#include "engine/duckexec/east_asian_width.inc"
};

// Ranges must ascend without sharing a code point, or the search in In could pick the wrong one.
template <std::size_t N>
constexpr bool SortedApart(const Range (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].first > table[i].last || (i > 0 && table[i - 1].last >= table[i].first)) return false;
  }
  return true;
}
static_assert(SortedApart(kZeroWidth) && SortedApart(kWide), "ranges are searched by halving");

template <std::size_t N>
bool In(const Range (&table)[N], char32_t r) {
  // Finds the first range that starts after r, so only the one before it can hold r. For 0x05C0
  // that is {0x05BF, 0x05BF}, which ends too early, so the answer is no.
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const Range& x) { return v < x.first; });
  return it != std::begin(table) && r <= std::prev(it)->last;
}

}  // namespace

int runeWidth(char32_t r) {
  if (r < 32 || (r >= 127 && r <= 159)) return 0;
  if (r == 0x200B || r == 0x200C || r == 0x200D || r == 0xFEFF) return 0;
  // Asked before the wide table, so a mark listed in both would count 0.
  if (In(kZeroWidth, r)) return 0;
  return In(kWide, r) ? 2 : 1;
}

std::size_t textWidth(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII needs no decoding; the rule matches runeWidth for these values.
    if (b < 0x80) {
      w += (b >= 32 && b != 127) ? 1 : 0;
      ++i;
      continue;
    }
    // DecodeRune sets n to the bytes it consumed, which must be at least 1 for the loop to
    // advance.
    std::size_t n;
    w += static_cast<std::size_t>(runeWidth(base::DecodeRune(s.substr(i), &n)));
    i += n;
  }
  return w;
}

}  // namespace kestrune::duckexec::detail

#pragma once
// The pieces of box text: type names, row sampling, display widths and the
// layout helpers that Box is made of.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/duckexec/box.h"

namespace kestrune::duckexec::detail {

// A result of at most kWholeRows rows is shown whole; a longer one as its
// first kHeadRows and last kTailRows.
inline constexpr std::size_t kWholeRows = 43;
inline constexpr std::size_t kHeadRows = 20;
inline constexpr std::size_t kTailRows = 20;

// The type id of an SQL type name: lists by their "[]", the integer names and
// their aliases; kInvalid for every other name.
Type sqlTypeID(std::string_view name);

// The SQL name of a type id when DESCRIBE cannot tell; VARCHAR for ids
// without one.
std::string_view defaultSQLTypeName(Type id);

// The caller's query with its n columns cast to VARCHAR and renamed by
// position, closed on a new line as CastSQL does.
std::string boxCastSQL(std::string_view sql, std::size_t n);

// The display width of one character: 0, 1, or 2 for East Asian Wide and
// Fullwidth characters.
int runeWidth(char32_t r);
// The display width of a UTF-8 text; an invalid byte counts as U+FFFD.
std::size_t textWidth(std::string_view s);

enum class Align { kLeft, kRight, kCentre };

// Appends text padded with spaces to width display cells.
void pad(std::string& out, std::string_view text, std::size_t width, Align a);

// One cell of an elision row for a column width wide: a dot at the middle of
// the narrower of the last head cell and the first tail cell.
std::string dotCell(std::size_t width, Align a, std::string_view last_head, std::string_view first_tail);

// A rule: left, then per column width+2 "─", joined by mid, then right.
void layoutLine(std::string& out, std::span<const std::size_t> widths, std::string_view left,
                std::string_view mid, std::string_view right);

// "│ cell │ cell │" with each cell padded to its column's width.
void writeRowAligned(std::string& out, std::span<const std::string> cells, std::span<const std::size_t> widths,
                     std::span<const Align> aligns);

// The footer's texts.
struct Footer {
  std::string Rows;     // "12 rows"
  std::string Columns;  // "3 columns"
  std::string Shown;    // "40 shown", empty unless elided
  bool Elided = false;
  std::size_t LeastWidth = 0;  // the narrowest box that shows the footer
};
Footer computeFooter(std::size_t columns, std::size_t shown, std::int64_t total);

// The footer lines of a box width wide.
void writeFooter(std::string& out, std::size_t width, std::int64_t total, std::size_t columns, const Footer& f);

// A sampled result.
struct Sample {
  std::vector<BoxRow> Head;
  std::vector<BoxRow> Tail;  // empty when nothing was left out
  std::int64_t Total = 0;
};

// Keeps what a box of a result of any size shows, one row at a time.
class Sampler {
 public:
  // Takes row; gives back a row that is no longer kept (or an empty one),
  // whose storage the caller may reuse for the next.
  BoxRow Add(BoxRow row);
  Sample Finish() &&;

 private:
  std::vector<BoxRow> first_;  // up to kWholeRows
  std::deque<BoxRow> last_;    // the latest kTailRows once past kWholeRows
  std::int64_t total_ = 0;
};

}  // namespace kestrune::duckexec::detail

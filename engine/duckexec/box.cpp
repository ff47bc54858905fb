/*
 * Builds the text of a result box from rows of text cells. Rows pass one by one through a Sampler,
 * which keeps the start and end of a long result; Box then fixes the footer's texts, measures the
 * columns in display cells, perhaps widens the first one for the footer, and appends rules,
 * header, rows, dots and footer to one string. The functions share no state: widths and alignments
 * are worked out once in Box and handed down.
 */
#include "engine/duckexec/box.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/duckexec/box_internal.h"
#include "engine/duckexec/json_rows_internal.h"

namespace kestrune::duckexec {
namespace detail {
namespace {

constexpr std::string_view kDot = "·";

void Spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

void Repeat(std::string& out, std::string_view s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out += s;
}

std::string_view Cell(const BoxRow& row, std::size_t i) {
  return i < row.size() ? std::string_view(row[i]) : std::string_view();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Copies exactly one cell per width, filling short rows with empty cells and dropping surplus
// ones. writeRowAligned loops over the cells and indexes widths and aligns without a check, so the
// three must have the same length.
void WriteRow(std::string& out, const BoxRow& row, std::span<const std::size_t> widths,
              std::span<const Align> aligns) {
  std::vector<std::string> cells;
  cells.reserve(widths.size());
  for (std::size_t i = 0; i < widths.size(); ++i) cells.emplace_back(Cell(row, i));
  writeRowAligned(out, cells, widths, aligns);
}

}  // namespace

Type sqlTypeID(std::string_view name) {
  if (name.ends_with("[]")) return Type::kList;
  // The number in an alias counts bytes, not bits: INT8 is kBigInt and so shows as int64, while
  // INT1 is kTinyInt.
  static constexpr std::pair<std::string_view, Type> kNames[] = {
      {"INT", Type::kInteger},      {"INT4", Type::kInteger},       {"INTEGER", Type::kInteger},
      {"SIGNED", Type::kInteger},   {"INT1", Type::kTinyInt},       {"TINYINT", Type::kTinyInt},
      {"INT2", Type::kSmallInt},    {"SHORT", Type::kSmallInt},     {"SMALLINT", Type::kSmallInt},
      {"INT8", Type::kBigInt},      {"LONG", Type::kBigInt},        {"BIGINT", Type::kBigInt},
      {"UTINYINT", Type::kUTinyInt}, {"USMALLINT", Type::kUSmallInt}, {"UINTEGER", Type::kUInteger},
      {"UBIGINT", Type::kUBigInt},  {"HUGEINT", Type::kHugeInt},    {"UHUGEINT", Type::kUHugeInt},
  };
  const std::string key = Upper(base::TrimSpace(name));
  for (const auto& [n, id] : kNames) {
    if (n == key) return id;
  }
  return Type::kInvalid;
}

std::string_view defaultSQLTypeName(Type id) {
  switch (id) {
    case Type::kBoolean: return "BOOLEAN";
    case Type::kTinyInt: return "TINYINT";
    case Type::kSmallInt: return "SMALLINT";
    case Type::kInteger: return "INTEGER";
    case Type::kBigInt: return "BIGINT";
    case Type::kUTinyInt: return "UTINYINT";
    case Type::kUSmallInt: return "USMALLINT";
    case Type::kUInteger: return "UINTEGER";
    case Type::kUBigInt: return "UBIGINT";
    case Type::kFloat: return "FLOAT";
    case Type::kDouble: return "DOUBLE";
    case Type::kTimestamp: return "TIMESTAMP";
    case Type::kDate: return "DATE";
    case Type::kTime: return "TIME";
    case Type::kInterval: return "INTERVAL";
    case Type::kHugeInt: return "HUGEINT";
    case Type::kBlob: return "BLOB";
    case Type::kDecimal: return "DECIMAL";
    case Type::kUUID: return "UUID";
    case Type::kTimestampTZ: return "TIMESTAMP WITH TIME ZONE";
    case Type::kUHugeInt: return "UHUGEINT";
    default: return "VARCHAR";
  }
}

std::string boxCastSQL(std::string_view sql, std::size_t n) {
  const std::vector<std::string_view> targets(n, "VARCHAR");
  return WrapCasts(sql, targets);
}

void pad(std::string& out, std::string_view text, std::size_t width, Align a) {
  const std::size_t w = textWidth(text);
  // Text wider than the column is appended whole; without the test the unsigned subtraction would
  // wrap to a huge count of spaces.
  const std::size_t missing = width > w ? width - w : 0;
  // An odd space goes after centred text: 3 missing cells become 1 before and 2 after.
  const std::size_t before = a == Align::kRight ? missing : a == Align::kCentre ? missing / 2 : 0;
  Spaces(out, before);
  out += text;
  Spaces(out, missing - before);
}

std::string dotCell(std::size_t width, Align a, std::string_view last_head, std::string_view first_tail) {
  const std::size_t m = std::min(width, textWidth(last_head));
  const std::size_t u = std::min(width, textWidth(first_tail));
  // A neighbour without width is ignored in favour of the other, so c is 0 when neither has any.
  // Both were capped at the column's width, so the dot stays inside it.
  const std::size_t c = m == 0 ? u : u == 0 ? m : std::min(m, u);
  std::string out;
  if (c == 0) {
    pad(out, kDot, width, Align::kCentre);
    return out;
  }
  std::string dot;
  if (c > 1) {
    std::size_t before = (c - 1) / 2;
    std::size_t after = c - 1 - before;
    // With c at 4 there is 1 space before and 2 after; right alignment mirrors that to 2 and 1.
    // The padding to the column's width then goes on the same side as it does for the cells.
    if (a == Align::kRight) std::swap(before, after);
    Spaces(dot, before);
    dot += kDot;
    Spaces(dot, after);
  } else {
    dot = kDot;
  }
  pad(out, dot, width, a);
  return out;
}

void layoutLine(std::string& out, std::span<const std::size_t> widths, std::string_view left,
                std::string_view mid, std::string_view right) {
  out += left;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i) out += mid;
    // The 2 extra strokes stand over the space that writeRowAligned puts on each side of a cell.
    Repeat(out, "─", widths[i] + 2);
  }
  out += right;
  out += '\n';
}

void writeRowAligned(std::string& out, std::span<const std::string> cells, std::span<const std::size_t> widths,
                     std::span<const Align> aligns) {
  out += "│";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out += ' ';
    pad(out, cells[i], widths[i], aligns[i]);
    out += " │";
  }
  out += '\n';
}

Footer computeFooter(std::size_t columns, std::size_t shown, std::int64_t total) {
  Footer f;
  f.Rows = fmt::format("{} rows", total);
  f.Columns = fmt::format("{} column{}", columns, columns > 1 ? "s" : "");
  f.Elided = static_cast<std::int64_t>(shown) < total;
  if (f.Elided) f.Shown = fmt::format("{} shown", shown);
  // The 4 covers both borders with a space beside each, the 2 the parentheses around Shown: "100
  // rows" and "40 shown" need 4 + max(8, 8 + 2) = 14. These texts are ASCII, so byte counts are
  // display widths.
  f.LeastWidth = 4 + std::max(f.Rows.size(), f.Shown.size() + 2);
  return f;
}

void writeFooter(std::string& out, std::size_t width, std::int64_t total, std::size_t columns, const Footer& f) {
  const auto W = static_cast<std::int64_t>(width);
  const auto R = static_cast<std::int64_t>(f.Rows.size());
  const auto C = static_cast<std::int64_t>(f.Columns.size());
  const auto S = static_cast<std::int64_t>(f.Shown.size());
  // The 6 is the 4 margin cells and at least 2 spaces between the counts. A total of 1 to 9 gets
  // no footer at all, and a single column leaves the column count out.
  const bool side = W >= R + C + 6 && total >= 10 && columns > 1;
  if (!side && !(width >= f.LeastWidth && (total == 0 || total >= 10))) return;
  std::int64_t free = W - 4 - R - (side ? C : 0);
  std::string shown;
  // S + 3 is Shown with its leading space and parentheses. When they don't fit beside the row
  // count, they go on a line of their own below.
  if (f.Elided && free >= S + 3) {
    shown = " (" + f.Shown + ")";
    free -= S + 3;
  }
  free = std::max<std::int64_t>(free, 0);
  out += "  ";
  if (side) {
    out += f.Rows;
    out += shown;
    Spaces(out, static_cast<std::size_t>(free));
    out += f.Columns;
  } else {
    Spaces(out, static_cast<std::size_t>(free / 2));
    out += f.Rows;
    out += shown;
    Spaces(out, static_cast<std::size_t>(free - free / 2));
  }
  out += '\n';
  if (f.Elided && shown.empty()) {
    const std::string part = "(" + f.Shown + ")";
    const std::int64_t h = std::max<std::int64_t>(W - 2 - static_cast<std::int64_t>(textWidth(part)), 0);
    // With the counts at the sides the text starts at the third cell, right under the row count;
    // otherwise it is centred.
    const std::int64_t l = std::min<std::int64_t>(side ? 1 : h / 2, h);
    out += ' ';
    Spaces(out, static_cast<std::size_t>(l));
    out += part;
    Spaces(out, static_cast<std::size_t>(h - l));
    out += '\n';
  }
}

BoxRow Sampler::Add(BoxRow row) {
  ++total_;
  if (first_.size() < kWholeRows) {
    first_.push_back(std::move(row));
    return {};
  }
  // Runs once, when row 44 arrives: last_ starts as a copy of rows 24 to 43, takes row 44 and
  // gives up row 24, which leaves 25 to 44. From then on it holds 20 rows between calls, and being
  // non-empty tells Finish that rows were left out.
  if (last_.empty()) last_.assign(first_.end() - kTailRows, first_.end());
  last_.push_back(std::move(row));
  BoxRow gone = std::move(last_.front());
  last_.pop_front();
  return gone;
}

Sample Sampler::Finish() && {
  Sample s;
  s.Total = total_;
  if (last_.empty()) {
    s.Head = std::move(first_);
    return s;
  }
  // Rows 21 to 43 leave the head here; those among the last 20 live on in last_.
  first_.resize(kHeadRows);
  s.Head = std::move(first_);
  s.Tail.assign(std::make_move_iterator(last_.begin()), std::make_move_iterator(last_.end()));
  return s;
}

}  // namespace detail

using detail::Align;

std::string Box(std::span<const BoxCol> columns, std::span<const BoxRow> head, std::span<const BoxRow> tail,
                std::int64_t total) {
  const std::size_t n = columns.size();
  const detail::Footer footer = detail::computeFooter(n, head.size() + tail.size(), total);

  std::vector<std::size_t> widths(n);
  std::vector<Align> aligns(n);
  for (std::size_t i = 0; i < n; ++i) {
    widths[i] = std::max(detail::textWidth(columns[i].Name), detail::textWidth(columns[i].Type));
    for (const auto rows : {head, tail}) {
      for (const BoxRow& r : rows) widths[i] = std::max(widths[i], detail::textWidth(detail::Cell(r, i)));
    }
    aligns[i] = columns[i].Right ? Align::kRight : Align::kLeft;
  }
  // One cell for the left border, then per column its width, two spaces and a border: a lone
  // column of width 3 makes a box of 7.
  std::size_t width = 1;
  for (std::size_t w : widths) width += w + 3;
  // A whole result with rows is not widened and may go without a footer, but a cut or empty one
  // must show its count. The first column takes the difference: 3 + (14 - 7) = 10 cells.
  if ((footer.Elided || total == 0) && width < footer.LeastWidth && n > 0) {
    widths[0] += footer.LeastWidth - width;
    width = footer.LeastWidth;
  }

  std::string out;
  detail::layoutLine(out, widths, "┌", "┬", "┐");
  const std::vector<Align> centred(n, Align::kCentre);
  BoxRow names, types;
  for (const BoxCol& c : columns) {
    names.push_back(c.Name);
    types.push_back(c.Type);
  }
  detail::WriteRow(out, names, widths, centred);
  detail::WriteRow(out, types, widths, centred);
  if (!head.empty()) detail::layoutLine(out, widths, "├", "┼", "┤");
  for (const BoxRow& r : head) detail::WriteRow(out, r, widths, aligns);
  if (!tail.empty()) {
    BoxRow dots;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view h = head.empty() ? std::string_view() : detail::Cell(head.back(), i);
      dots.push_back(detail::dotCell(widths[i], aligns[i], h, detail::Cell(tail.front(), i)));
    }
    for (int k = 0; k < 3; ++k) detail::WriteRow(out, dots, widths, aligns);
    for (const BoxRow& r : tail) detail::WriteRow(out, r, widths, aligns);
  }
  detail::layoutLine(out, widths, "└", "┴", "┘");
  detail::writeFooter(out, width, total, n, footer);
  return out;
}

std::string ExplainRows(std::span<const BoxRow> rows) {
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"physical_plan", "       Physical Plan       "},
      {"logical_plan", " Unoptimized Logical Plan  "},
      {"logical_opt", "  Optimized Logical Plan   "},
  };
  std::string out;
  for (const BoxRow& r : rows) {
    if (r.size() != 2) continue;
    for (const auto& [key, title] : kTitles) {
      // A key without a title still gets its value printed below, just without a frame. Titles
      // must be 27 cells wide to meet the right border.
      if (r[0] != key) continue;
      out += "\n┌";
      detail::Repeat(out, "─", 29);
      out += "┐\n│┌";
      detail::Repeat(out, "─", 27);
      out += "┐│\n││";
      out += title;
      out += "││\n│└";
      detail::Repeat(out, "─", 27);
      out += "┘│\n└";
      detail::Repeat(out, "─", 29);
      out += "┘\n";
    }
    out += r[1];
  }
  return out;
}

std::string RenderTypeName(Type id, std::string_view name) {
  switch (id) {
    case Type::kTinyInt: return "int8";
    case Type::kSmallInt: return "int16";
    case Type::kInteger: return "int32";
    case Type::kBigInt: return "int64";
    case Type::kUTinyInt: return "uint8";
    case Type::kUSmallInt: return "uint16";
    case Type::kUInteger: return "uint32";
    case Type::kUBigInt: return "uint64";
    case Type::kHugeInt: return "int128";
    case Type::kUHugeInt: return "uint128";
    default: break;
  }
  // "INTEGER[][]" loses one pair of brackets per call: "INTEGER[]" is again a list, "INTEGER"
  // gives int32, and the two pairs are put back as int32[][]. An element name that sqlTypeID does
  // not know comes back in lower case.
  if (id == Type::kList && name.size() > 1 && name.ends_with("[]")) {
    const std::string_view element = name.substr(0, name.size() - 2);
    return RenderTypeName(detail::sqlTypeID(element), element) + "[]";
  }
  return base::ToLower(name);
}

}  // namespace kestrune::duckexec

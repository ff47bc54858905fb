/*
 * Tests the pruning functions in two ways. Tables of cases pin down the parsers, the text
 * splitters and the bounds test one input at a time. The randomized part then writes Parquet
 * members with DuckDB, collects their bounds, draws WHERE texts near those bounds and compares the
 * pruning decision with the rows that DuckDB selects from each member. Lake carries the state of
 * that part: the members with their statistics, and the values from which literals are drawn.
 */
#include "engine/lake/tables/prune_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/sql_stats_internal.h"
#include "tests/support/temp_dir.h"

namespace kestrune::lake {

// Found by GoogleTest through the argument's namespace, so it has to stand in kestrune::lake and
// outside the unnamed namespace below.
void PrintTo(const Conjunct& c, std::ostream* os) {
  *os << fmt::format("{{{} {} Val={} Vals=[{}] StrVals=[{}] Str={:?} IsStr={}}}", c.Col, c.Op, c.Val,
                     fmt::join(c.Vals, ","), fmt::join(c.StrVals, ","), c.Str, c.IsStr);
}

void PrintTo(const clausePos& c, std::ostream* os) { *os << c.kw << "@" << c.at; }

namespace {

// Builds the conjunct expected for a numeric or time condition. The fields not set keep their
// defaults, and they matter, because the comparison of conjuncts covers each field.
Conjunct Num(std::string col, std::string op, double v) {
  Conjunct c;
  c.Col = col;
  c.Op = op;
  c.Val = v;
  return c;
}
// Val stays 0 as the parser leaves it for a text condition.
Conjunct Text(std::string col, std::string op, std::string s) {
  Conjunct c = Num(col, op, 0);
  c.Str = s;
  c.IsStr = true;
  return c;
}
// Takes a finished conjunct and adds the qualifier, written without quotes, since the parser
// strips them.
Conjunct Qualified(std::string qual, Conjunct c) {
  c.Qual = std::move(qual);
  return c;
}
// The parser fills Vals alone for a numeric list, so Val is expected to be 0 and StrVals empty.
Conjunct NumIn(std::string col, std::vector<double> vals) {
  Conjunct c = Num(col, "in", 0);
  c.Vals = vals;
  return c;
}
Conjunct TextIn(std::string col, std::vector<std::string> vals) {
  Conjunct c = Num(col, "in", 0);
  c.StrVals = vals;
  return c;
}

constexpr double kJan1 = 1704067200;          // 2024-01-01 00:00:00 UTC
constexpr double kJan2 = kJan1 + 86400;       // 2024-01-02
// 3 * 3600 + 4 * 60 + 5 = 11045 seconds into the day.
constexpr double kJan2At030405 = kJan2 + 11045;

// An empty want covers two outcomes that look alike to the caller: parsing stopped at "or", or no
// part could be read.
struct ConjunctsCase {
  std::string where;
  std::vector<Conjunct> want;
};

// Order counts in want, since the conjuncts come out in text order. A case with several parts also
// shows that an unreadable one leaves its neighbours alone: in "x = 1 and y" the first condition
// survives.
TEST(PruneConjuncts, ParseConjuncts) {
  const ConjunctsCase cases[] = {
      {"", {}},
      {"a > 5 AND b = 'x'", {Num("a", ">", 5), Text("b", "=", "x")}},
      {"a > 5 AND (b = 1 AND c = 2)", {Num("a", ">", 5)}},
      // Any "or" letters stop pruning, in a keyword, a word or a quoted text.
      {"x = 1 OR y = 2", {}},
      {"x = 1 oR y = 2", {}},
      {"color = 'red'", {}},
      {"order_id = 7", {}},
      {"a = 1 AND b = 'Oregon'", {}},
      {"t >= timestamp '2024-01-02 03:04:05'", {Num("t", ">=", kJan2At030405)}},
      {"t >= date 'soon'", {}},
      {"name = 'soon'", {Text("name", "=", "soon")}},
      {"k IN (1, 2, 3)", {NumIn("k", {1, 2, 3})}},
      {"k IN ('a', 'b')", {TextIn("k", {"a", "b"})}},
      {"k IN (1, 'a')", {}},
      {"k NOT IN (1)", {}},
      {"k in ('a', 'not in')", {}},
      {"k IN ()", {}},
      {"k in (1,\n  2)", {NumIn("k", {1, 2})}},
      {"k IN(4)", {NumIn("k", {4})}},
      // Qualifiers and double quotes around the column.
      {R"(t."k" <= -2.5)", {Qualified("t", Num("k", "<=", -2.5))}},
      {R"("t"."k" = 3 AND "j" > 1)", {Qualified("t", Num("k", "=", 3)), Num("j", ">", 1)}},
      {"s.k IN (1, 2) AND c.n = 'x'", {Qualified("s", NumIn("k", {1, 2})), Qualified("c", Text("n", "=", "x"))}},
      {"a.b.c = 1", {}},
      // Operators longest first, with or without white space.
      {"a>=1 AND a<=2 AND a<3 AND a>0 AND a=1",
       {Num("a", ">=", 1), Num("a", "<=", 2), Num("a", "<", 3), Num("a", ">", 0), Num("a", "=", 1)}},
      {"a != 5", {}},
      {"a <> 5", {}},
      {"a < = 5", {}},
      // Only plain decimal numbers.
      {"a > 1e3", {}},
      {"a > +1", {}},
      {"a > .5", {}},
      {"a > 5.", {}},
      {"a > " + std::string(400, '9'), {}},
      {"id > 9223372036854775001", {Num("id", ">", 9223372036854775001.0)}},
      // Quoted literals: times, texts, and what is ignored.
      {"t < '2024-01-01 00:00:00.5'", {Num("t", "<", kJan1 + 0.5)}},
      {"t < TIMESTAMP'2024-01-02T03:04:05.25'", {Num("t", "<", kJan2At030405 + 0.25)}},
      {"d = DATE '2024-01-02'", {Num("d", "=", kJan2)}},
      {"s = '2023-02-29'", {Text("s", "=", "2023-02-29")}},
      {"s = date '2023-02-29'", {}},
      {"s = ''", {}},
      {"s = 'it''s'", {}},
      {"s >= 'Abc'", {Text("s", ">=", "Abc")}},
      // Splitting at "and" between white space, outside quotes and parentheses.
      {"a = 1\tAnD\nb = 2", {Num("a", "=", 1), Num("b", "=", 2)}},
      {"band = 1 and brand = 2", {Num("band", "=", 1), Num("brand", "=", 2)}},
      {"s = 'x and y' and a = 1", {Text("s", "=", "x and y"), Num("a", "=", 1)}},
      {"a = 1 AND", {}},
      {"a = 1 and and b = 2", {Num("a", "=", 1), Num("b", "=", 2)}},
      {"x = 1 and y", {Num("x", "=", 1)}},
      {"  a = 1  ", {Num("a", "=", 1)}},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the rest; the streamed text tells
  // which it was.
  for (const ConjunctsCase& c : cases) EXPECT_EQ(ParseConjuncts(c.where), c.want) << c.where;
}

// inner is what stands between the parentheses; nullopt means that the whole list is refused.
struct InListCase {
  std::string inner;
  std::optional<Conjunct> want;
};

TEST(PruneConjuncts, ParseInList) {
  const InListCase cases[] = {
      {"1, 2, 3", NumIn("k", {1, 2, 3})},
      {"1e3, -2.5, +4, .5, 6., 2E-1", NumIn("k", {1000, -2.5, 4, 0.5, 6, 0.2})},
      {"9223372036854775001", NumIn("k", {9223372036854775001.0})},
      {"'a', 'b'", TextIn("k", {"a", "b"})},
      {"'it''s', ''", TextIn("k", {"it's", ""})},
      {"'a,b', 'c'", TextIn("k", {"a,b", "c"})},
      {" , 7 ,", NumIn("k", {7})},
      {"", std::nullopt},
      {" , ", std::nullopt},
      {"1, 'a'", std::nullopt},
      {"'a', b", std::nullopt},
      {"'", std::nullopt},
      {"(1), 2", std::nullopt},
      {"1 2", std::nullopt},
      {"1e", std::nullopt},
      // Decimal numbers only: no special values, hex or overflow.
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1, NaN", std::nullopt},
      {"0x10", std::nullopt},
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
  };
  // The column name is a fixed "k", as parseInList merely copies it.
  for (const InListCase& c : cases) EXPECT_EQ(parseInList("k", c.inner), c.want) << c.inner;
}

struct TimeCase {
  std::string text;
  std::optional<double> want;
};

// Results are compared for exact equality, not within a tolerance. A wanted value such as
// 1704164645.123456 is the double nearest to that decimal, so a reading that added a separately
// rounded fraction could fail here.
TEST(PruneConjuncts, ParseTimeLiteral) {
  const TimeCase cases[] = {
      {"2024-01-02 03:04:05", kJan2At030405},
      {"2024-01-02T03:04:05", kJan2At030405},
      {"2024-01-02 03:04:05.25", kJan2At030405 + 0.25},
      {"2024-01-02T03:04:05,5", kJan2At030405 + 0.5},
      {"2024-01-02 03:04:05.123456", 1704164645.123456},
      {"2024-01-02 03:04:05.000", kJan2At030405},
      // DuckDB cuts digits past the microsecond, and so does the reading.
      {"2024-01-02 03:04:05.9999999", 1704164645.999999},
      {"2024-01-02 3:04:05", kJan2At030405},
      {"2024-01-02", kJan2},
      {"  2024-01-02\t", kJan2},
      {"2024-02-29", kJan1 + 59 * 86400},
      {"1969-12-31", -86400},
      {"1969-12-31 23:59:59.5", -0.5},
      {"1969-12-31 23:59:59.75", -0.25},
      {"1900-01-01 00:00:00.125", -2208988799.875},
      {"2023-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-02 24:00:00", std::nullopt},
      {"2024-01-02 23:60:00", std::nullopt},
      {"2024-01-02 23:59:60", std::nullopt},
      {"2024-01-02 003:04:05", std::nullopt},
      {"2024-01-02 03:04", std::nullopt},
      {"2024-01-02 03:4:05", std::nullopt},
      {"2024-01-02t03:04:05", std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"2024-01-02 03:04:05.", std::nullopt},
      {"2024-01-02 03:04:05 extra", std::nullopt},
      {"2024-01-02x", std::nullopt},
      {"2024-1-02", std::nullopt},
      {"24-01-02", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const TimeCase& c : cases) EXPECT_EQ(parseTimeLiteral(c.text), c.want) << c.text;
}

// where goes through ParseConjuncts first, so a case tests parser and bounds together.
struct MatchCase {
  MemberNumStats num;
  MemberTextStats text;
  std::string where;
  bool want;
};

// The cases sit on the edges of the bounds: for 10 to 20, "k > 20" drops the member and "k >= 20"
// keeps it. Bounds that are missing, incomplete or of the other kind, as in "k = 'x'" on a numeric
// column, must keep it.
TEST(PruneMembers, MemberCanMatchAll) {
  const MemberNumStats k1020 = {{"k", {10, 20}}};
  const MemberTextStats names = {{"name", {"bob", "dave"}}};
  // Both bounds round to 9223372036854774784.
  const MemberNumStats ids = {{"id", {9223372036854775000.0, 9223372036854775100.0}}};
  // The mirror image of ids: both bounds round to -9223372036854774784, so ties are tested for
  // negative values too.
  const MemberNumStats negIds = {{"id", {-9223372036854775100.0, -9223372036854775000.0}}};
  // Both ends are exact as doubles, because .75 is a sum of powers of two.
  const MemberNumStats times = {{"t", {kJan1, kJan1 + 0.75}}};
  const MatchCase cases[] = {
      {k1020, {}, "k = 5", false},
      {k1020, {}, "k > 20", false},
      {k1020, {}, "k >= 20", true},
      {k1020, {}, "k IN (5, 15)", true},
      {k1020, {}, "z = 1", true},
      {k1020, {}, "K = 5", true},
      {k1020, {}, "k < 10", false},
      {k1020, {}, "k <= 10", true},
      {k1020, {}, "k = 20", true},
      {k1020, {}, "k = 20.5", false},
      {k1020, {}, "k IN (1, 2, 21)", false},
      {k1020, {}, "k > 19.5", true},
      {k1020, {}, "k > 5 AND k < 9", false},
      {k1020, {}, "k > 5 AND z = 1", true},
      {k1020, {}, "k = 'x'", true},
      {{{"k", {10}}}, {}, "k = 5", true},
      {{{"k", {}}}, {}, "k = 5", true},
      // Texts compare byte by byte.
      {{}, names, "name = 'carl'", true},
      {{}, names, "name = 'eve'", false},
      {{}, names, "name < 'bob'", false},
      {{}, names, "name <= 'bob'", true},
      {{}, names, "name > 'dave'", false},
      {{}, names, "name >= 'dave'", true},
      {{}, names, "name IN ('al', 'zed')", false},
      {{}, names, "name IN ('al', 'bob')", true},
      {{}, names, "name > 'Zed'", true},
      {{}, names, "name < 'Zed'", false},
      {{}, names, "name = 5", true},
      {{}, {{"name", {"\xc3\xa9", "\xc3\xa9"}}}, "name > 'z'", true},
      {{}, {{"name", {"a", "b", "c"}}}, "name = 'x'", true},
      // Times keep their fraction.
      {times, {}, "t < '2024-01-01 00:00:00.5'", true},
      {times, {}, "t > '2024-01-01 00:00:00.5'", true},
      {times, {}, "t > '2024-01-01 00:00:00.75'", false},
      {times, {}, "t >= timestamp '2024-01-01T00:00:00.75'", true},
      {times, {}, "t >= '2024-01-01 00:00:00.7500009'", true},
      {times, {}, "t < date '2024-01-01'", false},
      {times, {}, "t <= '2024-01-01'", true},
      // Past 2^53 a tie of rounded values leaves room for a match.
      {ids, {}, "id > 9223372036854775050", true},
      {ids, {}, "id < 9223372036854775050", true},
      {ids, {}, "id > 9223372036854776000", false},
      {ids, {}, "id < 9223372036854770000", false},
      {ids, {}, "id = 9223372036854775200", true},
      {negIds, {}, "id < -9223372036854775050", true},
      {negIds, {}, "id > -9223372036854775050", true},
      {{{"k", {9007199254740991, 9007199254740991}}}, {}, "k > 9007199254740991", false},
      {{{"k", {9007199254740991, 9007199254740991}}}, {}, "k < 9007199254740991", false},
      {{{"k", {9007199254740992, 9007199254740992}}}, {}, "k > 9007199254740992", true},
      {{{"k", {9007199254740992, 9007199254740992}}}, {}, "k < 9007199254740992", true},
  };
  for (const MatchCase& c : cases) {
    const std::vector<Conjunct> conjuncts = ParseConjuncts(c.where);
    // Without conjuncts MemberCanMatchAll returns true, so a WHERE that failed to parse would let
    // the true cases pass untested.
    ASSERT_FALSE(conjuncts.empty()) << c.where;
    EXPECT_EQ(MemberCanMatchAll(c.num, c.text, conjuncts), c.want) << c.where;
  }
}

// The conjuncts are built by hand, since the parser does not yield these operators. The last call
// shows that an empty list of conjuncts keeps the member.
TEST(PruneMembers, UnknownOperatorsPass) {
  const MemberNumStats num = {{"k", {10, 20}}};
  const MemberTextStats text = {{"s", {"b", "c"}}};
  EXPECT_TRUE(MemberCanMatchAll(num, text, {Num("k", "!=", 15)}));
  EXPECT_TRUE(MemberCanMatchAll(num, text, {Text("s", "<>", "b")}));
  EXPECT_TRUE(MemberCanMatchAll(num, text, {}));
}

// The pieces in want are trimmed and hold no empty entry, but keep their quotes and parentheses.
struct SplitCase {
  std::string text;
  char sep;
  std::vector<std::string> want;
};

// Two cases have unbalanced input: an unclosed quote takes the rest of the text as one piece, and
// a stray ")" stops splitting from there on.
TEST(PruneClauses, TopSplit) {
  const SplitCase cases[] = {
      {"a, (b, c), 'd,e'", ',', {"a", "(b, c)", "'d,e'"}},
      {"", ',', {}},
      {" , a,, b ,", ',', {"a", "b"}},
      {R"("x,y", z)", ',', {R"("x,y")", "z"}},
      {"'it''s, ok', b", ',', {"'it''s, ok'", "b"}},
      {"f(a, 'b)', c), d", ',', {"f(a, 'b)', c)", "d"}},
      {"'a, b", ',', {"'a, b"}},
      {"a) , b, c", ',', {"a) , b, c"}},
      {"a = 1; b", ';', {"a = 1", "b"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(topSplit(c.text, c.sep), c.want) << c.text;
}

// at is a byte offset into sql, counted from 0.
struct ClausesCase {
  std::string sql;
  std::vector<clausePos> want;
};

// The first case has a "FROM" in a subquery that must not be reported, and the "GROUP BY" after it
// shows that the scan is back at depth 0. In "select (a from t" the depth stays at 1, so nothing
// is found.
TEST(PruneClauses, FindClauses) {
  const ClausesCase cases[] = {
      {"SELECT a FROM t WHERE (x IN (SELECT y FROM u)) GROUP BY a",
       {{"from", 9}, {"where", 16}, {"group by", 47}}},
      {"select * from t order by x limit 5", {{"from", 9}, {"order by", 16}, {"limit", 27}}},
      {"select a from t having count(*) > 1", {{"from", 9}, {"having", 16}}},
      {"select a from t where b = 'it''s from' limit 1", {{"from", 9}, {"where", 16}, {"limit", 39}}},
      {"select a\nfrom t\twhere x", {{"from", 9}, {"where", 16}}},
      {"select fromage, xfrom from t", {{"from", 22}}},
      {"select a from(select 1)where x", {{"from", 9}, {"where", 23}}},
      {R"(SELECT "where", 'limit' FROM t HAVING x)", {{"from", 24}, {"having", 31}}},
      {"SELECT a FROM t GROUP  BY a", {{"from", 9}}},
      {"select a from t) where x", {{"from", 9}}},
      {"from", {{"from", 0}}},
      {"select (a from t", {}},
  };
  for (const ClausesCase& c : cases) EXPECT_EQ(findClauses(c.sql), c.want) << c.sql;
}

// Pruning checked against DuckDB itself: over Parquet members and their
// exact bounds, the rows that a WHERE selects from the kept members must be
// all the rows it selects.

constexpr int kMembers = 10;
// Ids here are 1024 apart as doubles, so neighbouring members' bounds tie.
constexpr std::int64_t kIdBase = 9223372036854775000;
// Times are kept as whole microseconds here, so drawing and nudging them is exact; seconds as
// doubles appear in the statistics.
constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr std::int64_t kMidnight = 1709251200 * kUsPerSecond;  // 2024-03-01 UTC
// Every time and its nearby literals fall on that day.
constexpr std::int64_t kTimeBase = kMidnight + 3600 * kUsPerSecond;
// Sorted by bytes.
const std::vector<std::string> kWords = {"10",    "100",    "1000", "9",     "95",   "Zeta",
                                         "apple", "banana", "kiwi", "melon", "zeta", "\xc3\xa9"};

// kColumns is the number of entries and sizes the arrays indexed by column. The text column "s" is
// not among them, as its bounds are strings and are handled apart.
enum Column { kId, kDec, kInt, kTime, kColumns };
const char* const kColumnNames[kColumns] = {"id", "d", "i", "t"};

// A number with scale decimals from its units (cents for scale 2).
std::string Decimal(std::int64_t units, int scale) {
  // p is 10 to the power of scale. For -5 units at scale 2, a is 5, so the parts are 0 and 05, and
  // the sign is written apart because a whole part of 0 could not carry it: "-0.05".
  std::int64_t p = 1;
  for (int k = 0; k < scale; ++k) p *= 10;
  // Negating as unsigned is defined even for the smallest int64 value.
  const std::uint64_t a = units < 0 ? -static_cast<std::uint64_t>(units) : units;
  return fmt::format("{}{}.{:0{}}", units < 0 ? "-" : "", a / p, a % p, scale);
}

// A time of 2024-03-01 as literal text, micros counted from the epoch.
std::string TimeText(std::int64_t micros, char sep, bool shortHour, bool extraDigit) {
  // micros has to fall on 2024-03-01, since the date in the text is fixed; an earlier time would
  // give negative fields.
  const std::int64_t inDay = micros - kMidnight;
  const std::int64_t secs = inDay / kUsPerSecond;
  // Hours here are below 10, so a width of 1 gives "3:04:05" and a width of 2 gives "03:04:05",
  // both of which the parser accepts.
  std::string text = fmt::format("2024-03-01{}{:0{}}:{:02}:{:02}.{:06}", sep, secs / 3600, shortHour ? 1 : 2,
                                 secs / 60 % 60, secs % 60, inDay % kUsPerSecond);
  if (extraDigit) text += '7';  // below a microsecond: DuckDB drops it
  return text;
}

// num and text stay empty after Write and are filled by ReadStats; a column without an entry
// counts as unknown and cannot drop the member.
struct Member {
  std::string path;
  MemberNumStats num;
  MemberTextStats text;
};

// Call order matters: Write for the members, then ReadStats, then optionally UseFooterStats, and
// only then Where and RowsPerMember. Where draws from bounds_ and words_, and with empty pools
// Pick would divide by zero. The database and the generator are held by reference and must outlive
// the object.
class Lake {
 public:
  explicit Lake(duckexec::DB& db, std::mt19937_64& rng) : db_(db), rng_(rng) {}

  void Write(const std::string& path, int k) {
    std::vector<std::string> rows;
    const int n = 4 + Below(20);
    for (int r = 0; r < n; ++r) {
      // Member 3 gets no id at all, so its id bounds are NULL; elsewhere about one id in ten is.
      const bool idNull = k == 3 || Below(10) == 0;
      // Starts are 50 apart and the spread is 80, so neighbouring members overlap by up to 30 ids.
      // The largest id is kIdBase + 529, which leaves room below the int64 limit for literals up
      // to 3 above it.
      const std::int64_t id = kIdBase + k * 50 + Below(80);
      // From -6.00 to -2.01 for member 0, and 2.50 higher with each further member, so that both
      // signs occur and neighbours overlap.
      const std::int64_t cents = k * 250 - 600 + Below(400);
      // Members start 1800 s apart and spread over about 900 s, so their time ranges do not meet.
      // The quarter-second grid lets the larger nudges in Literal land on stored times, and half
      // of the rows get odd microseconds on top.
      const std::int64_t micros = kTimeBase + k * 1800 * kUsPerSecond + Below(3600) * 250'000 +
                                  (Below(2) == 0 ? Below(kUsPerSecond) : 0);
      // Member 5 has no text. The others draw from three neighbouring words: k % 10 + 2 is at most
      // 11, the last index of the 12 words.
      rows.push_back(fmt::format("({}, {}, {}, {}, {})", idNull ? "NULL" : std::to_string(id),
                                 Below(10) == 0 ? "NULL" : "'" + Decimal(cents, 2) + "'",
                                 k * 8 - 30 + Below(14),
                                 k == 5 ? "NULL" : "'" + kWords[k % (kWords.size() - 2) + Below(3)] + "'", micros));
    }
    // The casts fix the column types, since the values arrive as bare numbers, quoted decimals and
    // NULLs; times arrive as microseconds for make_timestamp.
    Exec(fmt::format(
        "COPY (SELECT id::BIGINT AS id, d::DECIMAL(9,2) AS d, i::INTEGER AS i, s::VARCHAR AS s, "
        "make_timestamp(t) AS t FROM (VALUES {}) v(id, d, i, s, t)) TO '{}' (FORMAT parquet)",
        fmt::join(rows, ", "), path));
    members_.push_back(Member{path, {}, {}});
  }

  // Exact bounds per member: as statistics, and in each column's units as
  // seeds for literals.
  void ReadStats() {
    // Bounds are read twice: as doubles, the form that MemberNumStats takes, and as integers in
    // the column's own units. The integers are needed because ids near 2^63 lose their last digits
    // as doubles, and literals are to be drawn right at a bound.
    const nlohmann::json rows = Query(fmt::format(
        "SELECT filename AS f, "
        "min(id)::DOUBLE AS id_mn, max(id)::DOUBLE AS id_mx, min(id) AS id_lo, max(id) AS id_hi, "
        "min(d)::DOUBLE AS d_mn, max(d)::DOUBLE AS d_mx, (min(d) * 100)::BIGINT AS d_lo, "
        "(max(d) * 100)::BIGINT AS d_hi, "
        "min(i)::DOUBLE AS i_mn, max(i)::DOUBLE AS i_mx, min(i) AS i_lo, max(i) AS i_hi, "
        "epoch(min(t)) AS t_mn, epoch(max(t)) AS t_mx, epoch_us(min(t)) AS t_lo, epoch_us(max(t)) AS t_hi, "
        "min(s) AS s_mn, max(s) AS s_mx "
        "FROM read_parquet([{}], filename = true) GROUP BY filename",
        FileList(AllPaths())));
    for (const nlohmann::json& row : rows) {
      // Groups come back in no promised order, so a row is matched to its member by path.
      Member& m = ByPath(row["f"].get<std::string>());
      for (int c = 0; c < kColumns; ++c) {
        const std::string col = kColumnNames[c];
        // A NULL minimum means that the column holds no value in this member. It gets no entry and
        // adds no seed.
        if (row[col + "_mn"].is_null()) continue;
        m.num[col] = {row[col + "_mn"].get<double>(), row[col + "_mx"].get<double>()};
        bounds_[c].push_back(row[col + "_lo"].get<std::int64_t>());
        bounds_[c].push_back(row[col + "_hi"].get<std::int64_t>());
      }
      if (!row["s_mn"].is_null()) {
        m.text["s"] = {row["s_mn"].get<std::string>(), row["s_mx"].get<std::string>()};
        words_.push_back(m.text["s"][0]);
        words_.push_back(m.text["s"][1]);
      }
    }
  }

  // The members' statistics as their footers give them, in place of the
  // exact bounds (which stay the seeds of literals).
  void UseFooterStats() {
    // Replaces statistics alone; bounds_ and words_ keep what ReadStats stored. A member that the
    // footers say nothing about gets empty maps and is therefore kept.
    const FooterStats s = StatsForPathsIn(kInProc, "", AllPaths());
    for (Member& m : members_) {
      m.num = s.Num && s.Num->contains(m.path) ? s.Num->at(m.path) : MemberNumStats{};
      m.text = s.Text && s.Text->contains(m.path) ? s.Text->at(m.path) : MemberTextStats{};
    }
  }

  // Per WHERE, the rows it selects from each member (by index). One scan
  // counts them all.
  std::vector<std::vector<std::int64_t>> RowsPerMember(const std::vector<std::string>& wheres) {
    // Each WHERE becomes one filtered count, named c0, c1 and so on, which is how its result is
    // found again below.
    std::vector<std::string> counts;
    for (std::size_t w = 0; w < wheres.size(); ++w)
      counts.push_back(fmt::format("count(*) FILTER (WHERE {}) AS c{}", wheres[w], w));
    const nlohmann::json rows = Query(fmt::format(
        "SELECT filename AS f, {} FROM read_parquet([{}], filename = true) AS m GROUP BY filename",
        fmt::join(counts, ", "), FileList(AllPaths())));
    // First index the WHERE, second the member. Cells start at 0, so a member that returned no row
    // counts as selecting nothing.
    std::vector<std::vector<std::int64_t>> out(wheres.size(), std::vector<std::int64_t>(members_.size(), 0));
    for (const nlohmann::json& row : rows) {
      // ByPath returns a reference into members_, so its distance from the start is the member's
      // index.
      const std::size_t k = &ByPath(row["f"].get<std::string>()) - members_.data();
      for (std::size_t w = 0; w < wheres.size(); ++w) out[w][k] = row[fmt::format("c{}", w)].get<std::int64_t>();
    }
    return out;
  }

  const std::vector<Member>& Members() const { return members_; }

  // A random WHERE of one to three conditions.
  std::string Where() {
    // The variants exercise letter case and the blanks that may stand around "and".
    static const char* const kAnds[] = {" AND ", " and ", "\nAND\t"};
    std::string where = Condition();
    for (int n = Below(3); n > 0; --n) where += kAnds[Below(3)] + Condition();
    return where;
  }

 private:
  // From 0 to n - 1; n must be above 0. The remainder is taken unsigned, so a large draw cannot
  // turn negative.
  std::int64_t Below(std::int64_t n) { return static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(n)); }
  template <typename T>
  const T& Pick(const std::vector<T>& v) { return v[Below(static_cast<std::int64_t>(v.size()))]; }

  // Gives the name bare, qualified, quoted or both. "m" is the alias in the query of
  // RowsPerMember, so DuckDB accepts the qualified forms.
  std::string Column(const char* name) {
    static const char* const kForms[] = {"{}", "m.{}", "\"{}\"", "m.\"{}\""};
    return fmt::format(fmt::runtime(kForms[Below(4)]), name);
  }

  // A value of column c at, just past or near some member's bound.
  std::string Literal(int c) {
    // b is a bound in the column's units: an id, cents, an integer or microseconds.
    const std::int64_t b = Pick(bounds_[c]);
    switch (c) {
      case kId: return std::to_string(b + Below(7) - 3);
      // One time in three a third decimal is added, which no stored value has: 125 cents gives
      // 1.245 to 1.255. Otherwise the literal is within 2 cents of the bound.
      case kDec: return Below(3) == 0 ? Decimal(b * 10 + Below(11) - 5, 3) : Decimal(b + Below(5) - 2, 2);
      // One time in three it lies half way to the next integer: -30 gives -295 units, or "-29.5".
      case kInt: return Below(3) == 0 ? Decimal(b * 10 + 5, 1) : std::to_string(b + Below(5) - 2);
      default: {
        // In microseconds. The 0 stands twice so that the bound itself, where strict and inclusive
        // operators differ, comes up more often.
        static const std::int64_t kNudges[] = {0, 0, 1, -1, 250'000, -250'000, 500'000, -500'000};
        return TimeText(b + kNudges[Below(8)], Below(2) == 0 ? ' ' : 'T', Below(4) == 0, Below(6) == 0);
      }
    }
  }

  // Draws a stored bound, one of the stored vocabulary or a text that sorts close to it by bytes,
  // such as "1" before "10" or "kiwi2" after "kiwi".
  std::string Word() {
    static const std::vector<std::string> kNear = {"1", "99", "Z", "b", "zz", "kiwi2", "9", "100"};
    const int pick = static_cast<int>(Below(3));
    return pick == 0 ? Pick(words_) : pick == 1 ? Pick(kWords) : Pick(kNear);
  }

  // Out of eight draws two are numeric comparisons, one a time, two texts, one a numeric list, one
  // a text list and one a condition from kUnread. No text made here contains the letters "or",
  // which would turn pruning off for the whole clause.
  std::string Condition() {
    static const std::vector<std::string> kOps = {"=", "<", "<=", ">", ">="};
    // DuckDB evaluates these, but the parser must ignore them. Read wrongly, one of them could
    // drop a member that holds matching rows.
    static const std::vector<std::string> kUnread = {"i + 0 > 3", "(i >= -2)", "s LIKE 'b%'", "id <> 0"};
    switch (Below(8)) {
      case 0:
      case 1: {
        // Below(3) leaves out kTime, whose literals need quotes and are made in the next case.
        const int c = static_cast<int>(Below(3));
        return fmt::format("{} {} {}", Column(kColumnNames[c]), Pick(kOps), Literal(c));
      }
      case 2: {
        static const char* const kKeywords[] = {"", "timestamp ", "TIMESTAMP"};
        // Either midnight lies outside the stored times: the first before them, the second after
        // them.
        if (Below(6) == 0) return fmt::format("t {} date '2024-03-0{}'", Pick(kOps), 1 + Below(2));
        return fmt::format("{} {} {}'{}'", Column("t"), Pick(kOps), kKeywords[Below(3)], Literal(kTime));
      }
      case 3:
      case 4: return fmt::format("{} {} '{}'", Column("s"), Pick(kOps), Word());
      case 5: {
        const int c = static_cast<int>(Below(3));
        std::vector<std::string> vals;
        for (int n = 1 + Below(3); n > 0; --n) vals.push_back(Literal(c));
        // The separator with a line break checks that a list is read across lines.
        return fmt::format("{} IN ({})", Column(kColumnNames[c]), fmt::join(vals, Below(2) == 0 ? ", " : ",\n "));
      }
      case 6: {
        std::vector<std::string> vals;
        for (int n = 1 + Below(3); n > 0; --n) vals.push_back("'" + Word() + "'");
        return fmt::format("{} in ({})", Column("s"), fmt::join(vals, ", "));
      }
      default: return Pick(kUnread);
    }
  }

  std::vector<std::string> AllPaths() const {
    std::vector<std::string> paths;
    for (const Member& m : members_) paths.push_back(m.path);
    return paths;
  }
  static std::string FileList(const std::vector<std::string>& paths) { return SqlFileList(paths); }
  // The reference points into members_, so a later Write can invalidate it.
  Member& ByPath(const std::string& path) {
    for (Member& m : members_)
      if (m.path == path) return m;
    throw std::runtime_error("unknown member " + path);
  }

  // Failures are thrown, as the helpers that return values cannot use ASSERT; GoogleTest reports
  // the exception as a failed test.
  void Exec(const std::string& sql) {
    base::Result<void> r = db_.Exec({sql});
    if (!r) throw std::runtime_error(r.error().Message());
  }
  nlohmann::json Query(const std::string& sql) {
    base::Result<std::string> r = db_.QueryString(sql, true);
    if (!r) throw std::runtime_error(r.error().Message() + "\n" + sql);
    return nlohmann::json::parse(*r);
  }

  duckexec::DB& db_;
  std::mt19937_64& rng_;
  std::vector<Member> members_;
  // For each numeric or time column, the lowest and highest value of the members that have one,
  // two entries per member.
  std::vector<std::int64_t> bounds_[kColumns];
  std::vector<std::string> words_;
};

// footer selects whose statistics are tested: false the bounds that DuckDB computes from the rows,
// true those that StatsForPathsIn returns. What must hold is the same: a dropped member has no
// matching row.
void CheckKeptMembersHoldEveryMatchingRow(bool footer) {
  zelt::testkit::TempDir dir("prune");
  base::Result<std::unique_ptr<duckexec::DB>> db = duckexec::DB::Open({{"threads", "1"}});
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  // A fixed seed makes the generator give the same numbers on each run, so that a failure can be
  // repeated.
  std::mt19937_64 rng(20240301);
  Lake lake(**db, rng);
  for (int k = 0; k < kMembers; ++k) lake.Write(dir.Join(fmt::format("m{}.parquet", k)), k);
  lake.ReadStats();
  // After ReadStats, which would otherwise overwrite entries of the footer statistics with the
  // exact bounds.
  if (footer) lake.UseFooterStats();

  constexpr int kBatches = 8, kBatch = 50, kClauses = kBatches * kBatch;
  int pruned = 0;
  // Clauses are handled 50 at a time, so that 400 of them take eight counting scans instead of one
  // per clause.
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::string> wheres;
    for (int n = 0; n < kBatch; ++n) wheres.push_back(lake.Where());
    const std::vector<std::vector<std::int64_t>> rows = lake.RowsPerMember(wheres);
    for (int n = 0; n < kBatch; ++n) {
      const std::vector<Conjunct> conjuncts = ParseConjuncts(wheres[n]);
      std::int64_t all = 0, kept = 0;
      std::string lost;
      bool dropped = false;
      for (std::size_t k = 0; k < lake.Members().size(); ++k) {
        const Member& m = lake.Members()[k];
        // If no conjunct could be read, each member is kept and the clause passes without counting
        // as pruned.
        const bool keep = MemberCanMatchAll(m.num, m.text, conjuncts);
        dropped = dropped || !keep;
        all += rows[n][k];
        if (keep) kept += rows[n][k];
        else if (rows[n][k] > 0) lost += fmt::format(" m{} ({} rows)", k, rows[n][k]);
      }
      if (dropped) ++pruned;
      // all counts the rows over the whole lake, kept those in members that pruning left. They
      // differ exactly when a dropped member holds a matching row, and lost names such members.
      EXPECT_EQ(kept, all) << "WHERE " << wheres[n] << "\ndropped members holding rows:" << lost;
    }
  }
  // Keeping everything would satisfy the check above, so at least a third of the clauses, 134 of
  // 400, must drop a member.
  EXPECT_GE(pruned * 3, kClauses) << "only " << pruned << " of " << kClauses << " clauses dropped a member";
}

// With exact bounds, a failure points at the parser or at the bounds test.
TEST(PruneAgainstDuckDB, KeptMembersHoldEveryMatchingRow) { CheckKeptMembersHoldEveryMatchingRow(false); }

// Adds the reading of footers to what is tested, so bounds that are too narrow there would show up
// as lost rows.
TEST(PruneAgainstDuckDB, KeptMembersHoldEveryMatchingRowWithFooterStats) { CheckKeptMembersHoldEveryMatchingRow(true); }

}  // namespace
}  // namespace kestrune::lake

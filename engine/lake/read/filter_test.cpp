/*
 * Compiles filters to SQL and compares the text character for character, so even a changed space
 * or parenthesis in the compiler's output fails here. The tests work from the inside out: first
 * the helpers that write paths, quoted text, numbers and type names, then whole filters through
 * CompileFilter. Whole filters are compiled without a context, where conditions read the JSON in
 * doc, and with a FilterCtx, whose flags and field lists redirect them to index columns. Only the
 * test of exact number literals runs its SQL in DuckDB.
 */
#include "engine/lake/read/filter.h"

#include <bit>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/duckexec/duckexec.h"
#include "engine/lake/read/filter_internal.h"

namespace kestrune::lake {
namespace {

using nlohmann::json;

// Builds the expected SQL for reading a field as text; V("a") gives json_extract_string(doc,
// '$."a"'). Neither this helper nor P escapes or splits anything, so they suit only names without
// quotes, backslashes or dots. That keeps the expectations independent of the functions under
// test.
std::string V(std::string_view f) { return "json_extract_string(doc, '$.\"" + std::string(f) + "\"')"; }
std::string P(std::string_view f) { return "'$.\"" + std::string(f) + "\"'"; }
// Expected SQL for reading a field as a typed list. TRY_CAST yields NULL rather than an error when
// the stored value doesn't convert.
std::string Arr(std::string_view f, std::string_view t) {
  return "TRY_CAST(json_extract(doc, " + P(f) + ") AS " + std::string(t) + "[])";
}

// Two layers of quoting meet in a path. Inside the JSON path a double quote or backslash takes a
// backslash, and in the surrounding SQL literal a single quote is doubled. Segments are always
// quoted, so the 0 in a.b.0 is an object key and not a list index, and the brackets and star in
// x[0]*$ are plain characters.
TEST(FilterWriters, PathsEscapeQuoteAndBackslashOnly) {
  struct Case {
    std::string field;
    std::string jpath;
  };
  const Case cases[] = {
      {"a", R"('$."a"')"},
      {"a.b.0", R"('$."a"."b"."0"')"},
      {"it's", R"('$."it''s"')"},
      {R"(say "hi")", R"('$."say \"hi\""')"},
      {R"(back\slash)", R"('$."back\\slash"')"},
      {"tab\tnl\n;--", "'$.\"tab\tnl\n;--\"'"},
      {"x[0]*$", R"('$."x[0]*$"')"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(checkFieldPath(c.field).has_value()) << c.field;
    EXPECT_EQ(jpath(c.field), c.jpath) << c.field;
    EXPECT_EQ(extractFrom("x", c.field), "json_extract_string(x, " + c.jpath + ")") << c.field;
  }
  // The second argument is appended after the quoted field as real path syntax, so its brackets do
  // select a list element.
  EXPECT_EQ(jpathWith("it's", ".coordinates[1]"), R"('$."it''s".coordinates[1]')");
  EXPECT_EQ(arrayAs("a", "DOUBLE"), Arr("a", "DOUBLE"));
}

TEST(FilterWriters, EmptyPathSegmentsAreRefused) {
  // Splitting at dots leaves an empty segment in each of these: the empty string is one empty
  // segment, and a lone dot separates two.
  for (std::string f : {"", ".", "a..b", "a.", ".a"}) {
    auto r = checkFieldPath(f);
    ASSERT_FALSE(r.has_value()) << f;
    EXPECT_EQ(r.error().Text(), "field " + base::Quote(f) + " has an empty path segment");
  }
}

TEST(FilterWriters, TextForms) {
  struct Case {
    json v;
    std::string js;
  };
  // A scalar and a container are written by different rules. On its own, null is "null" and 1e21
  // is spelled out in full digits, while inside a list or object null becomes <nil> and 1000000
  // becomes 1e+06, in the style of Go's default formatting. Object keys come out sorted, which is
  // why a precedes b in the last case.
  const Case cases[] = {
      {json(), "null"},
      {json("it's"), "it's"},
      {json(3.0), "3"},
      {json(0.1), "0.1"},
      {json(1e21), "1000000000000000000000"},
      {json(1e-7), "0.0000001"},
      {json(-0.0), "-0"},
      {json(42), "42"},
      {json(true), "true"},
      {json::parse(R"([1.0, 2.0])"), "[1 2]"},
      {json::parse(R"({"b": [1000000.0, null], "a": "x"})"), "map[a:x b:[1e+06 <nil>]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsString(c.v), c.js) << c.v.dump();
    // Quoting wraps the same text in single quotes and doubles those inside, and it's is the one
    // case here that contains any.
    EXPECT_EQ(sqlQuote(c.v), "'" + (c.js == "it's" ? std::string("it''s") : c.js) + "'") << c.v.dump();
  }
  // A single value collapses to a plain equality; only two or more values need a list, which is
  // then searched for the column.
  EXPECT_EQ(inListSQL("_id", {"'a'"}), "_id = 'a'");
  EXPECT_EQ(inListSQL("_id", {"'a'", "'b'"}), "list_contains(['a', 'b'], _id)");
  EXPECT_EQ(indexColumnSuffix("a.b-c"), "a_b_c");
  // Replacement works on whole characters and not on bytes: é takes two bytes in UTF-8, and the
  // emoji below takes four, yet each turns into one underscore.
  EXPECT_EQ(indexColumnSuffix("pr\u00e9x_1"), "pr_x_1");
  EXPECT_EQ(indexColumnSuffix("\U0001F600"), "_");
}

TEST(FilterWriters, NumberLiteralForms) {
  struct Case {
    double v;
    std::string sql;
  };
  // A fraction stays a bare literal while its digits, read as an integer, are below 2^53 and it
  // has at most 22 decimals. Both that integer and the power of ten are then exact doubles, so a
  // single division rounds correctly. 900719925474099.1 has the digits 9007199254740991 and just
  // fits, 950000000000000.5 has 9500000000000005 and does not. Whole numbers follow another limit:
  // 1e18 is still bare, 1e21 is cast from text.
  const Case cases[] = {
      {3, "3"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {1e-7, "0.0000001"},
      {1e-22, "0.0000000000000000000001"},
      {1e-23, "CAST('0.00000000000000000000001' AS DOUBLE)"},
      {0.12345678901234567, "CAST('0.12345678901234566' AS DOUBLE)"},
      {1e-30, "CAST('0." + std::string(29, '0') + "1' AS DOUBLE)"},
      {9007199254740991, "9007199254740991"},
      {900719925474099.1, "900719925474099.1"},  // digits just below 2^53
      {950000000000000.5, "CAST('950000000000000.5' AS DOUBLE)"},
      {1e18, "1000000000000000000"},
      {1e21, "CAST('1000000000000000000000' AS DOUBLE)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlNumber(c.v), c.sql) << base::FormatFloat(c.v, 'g');
}

// Every literal reads back in DuckDB as exactly its double, across the
// ranges where a DECIMAL or HUGEINT reading would round differently.
TEST(FilterWriters, NumberLiteralsAreExactInDuckDB) {
  auto db = duckexec::DB::Open({});
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  // The fixed seed makes the generator repeat its sequence, so a failing value comes up again on
  // the next run.
  std::mt19937_64 rng(7);
  // Hand-picked edges come first, among them the smallest subnormal and the largest finite double.
  std::vector<double> values = {0.12345678901234567, 1e-30, 1e21, 1e23, 5e-324, 1.7976931348623157e308,
                                -2.5, 0.1, 1e-22, 123456789.123456789, 9223372036854775807.0};
  // Drawing the exponent rather than the value spreads the magnitudes evenly from 1e-40 to 1e40;
  // drawn directly, nearly all values would be huge.
  std::uniform_real_distribution<double> exp10(-40, 40);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 1500; ++i) values.push_back(std::pow(10.0, exp10(rng)) * (i % 2 ? 1 : -1));
  for (int i = 0; i < 500; ++i) {
    // Random bit patterns reach the full exponent range, subnormals included. Infinities and NaNs
    // are dropped because they have no digits to write as a literal.
    double d = std::bit_cast<double>(bits(rng));
    if (std::isfinite(d)) values.push_back(d);
  }
  // The shift leaves between 64 and 25 random bits, and dividing by 1000 adds up to three
  // decimals, so these values fall on both sides of the 2^53 digit limit.
  for (int i = 0; i < 200; ++i) values.push_back(static_cast<double>(bits(rng) >> (i % 40)) / 1000);
  // Values are checked in batches of 250 per query, each yielding one list of booleans. The last
  // batch may be shorter, hence the minimum in the inner loop.
  for (std::size_t at = 0; at < values.size(); at += 250) {
    std::string sql = "SELECT [";
    for (std::size_t i = at; i < std::min(values.size(), at + 250); ++i) {
      if (i > at) sql += ", ";
      char buf[40];
      // Seventeen significant digits are enough to identify any double, so this text, cast by
      // DuckDB, serves as the reference for the literal under test.
      std::snprintf(buf, sizeof buf, "%.17g", values[i]);
      // The parentheses keep a leading minus inside the cast; without them ::DOUBLE would bind to
      // the digits first.
      sql += "(" + sqlNumber(values[i]) + ")::DOUBLE = CAST('" + buf + "' AS DOUBLE)";
    }
    auto out = (*db)->QueryString(sql + "] AS r", true);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    // The query returns a single row whose column r holds the list, in the order of the batch, so
    // element i belongs to values[at + i].
    auto r = json::parse(*out)[0]["r"];
    for (std::size_t i = 0; i < r.size(); ++i) {
      EXPECT_TRUE(r[i].get<bool>()) << sqlNumber(values[at + i]);
    }
  }
}

TEST(FilterWriters, TypeNames) {
  struct Case {
    json arg;
    std::vector<std::string> names;
  };
  // The argument may be a numeric code, a name or a list of these, and a list joins the results of
  // its elements. Names ignore case. An alias such as int widens to several DuckDB types, while a
  // DuckDB type name such as bigint stands for itself alone. Unknown codes and arguments of
  // another kind give no names, which a $type filter turns into FALSE.
  const Case cases[] = {
      {json(2.0), {"VARCHAR"}},
      {json(16.0), {"UBIGINT", "BIGINT", "DOUBLE"}},
      {json(5.0), {}},
      {json::parse(R"(["int", "null"])"), {"UBIGINT", "BIGINT", "DOUBLE", "NULL"}},
      {json("Boolean"), {"BOOLEAN"}},
      {json("varchar"), {"VARCHAR"}},
      {json("bigint"), {"BIGINT"}},
      {json(""), {}},
      {json(true), {}},
      {json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mongoTypeNames(c.arg), c.names) << c.arg.dump();
}

struct SQLCase {
  const char* filter;
  std::string sql;
};

// The assertion returns from this helper only, so a filter that doesn't compile ends its table of
// cases while the calling test goes on. A mismatch in the text is recorded and the next case still
// runs.
void ExpectSQL(const std::vector<SQLCase>& cases, const FilterCtx* ctx) {
  for (const auto& c : cases) {
    auto got = CompileFilter(json::parse(c.filter), ctx);
    ASSERT_TRUE(got.has_value()) << c.filter << ": " << got.error().Text();
    EXPECT_EQ(*got, c.sql) << c.filter;
  }
}

TEST(CompileFilter, GeneralTemplates) {
  // Equality has two branches: the field is the value itself, or it is an array containing it. The
  // json_type test confines the second branch to real arrays. For text that isn't a number
  // TRY_CAST gives NULL, which is why $ne wraps the condition in COALESCE(..., FALSE) before
  // negating it: documents without the field then count as unequal.
  const std::string na = "(TRY_CAST(" + V("a") + " AS DOUBLE) = 1 OR (json_type(doc, " + P("a") +
                         ") = 'ARRAY' AND list_contains(" + Arr("a", "DOUBLE") + ", 1)))";
  const std::string eb = "(TRY_CAST(" + V("b") + " AS DOUBLE) = 2 OR (json_type(doc, " + P("b") +
                         ") = 'ARRAY' AND list_contains(" + Arr("b", "DOUBLE") + ", 2)))";
  // Needed for the filter written as b then a. The JSON library keeps object keys sorted, so the
  // condition on a comes first; $gt precedes $lt for the same reason.
  const std::string ea2 = "(TRY_CAST(" + V("a") + " AS DOUBLE) = 2 OR (json_type(doc, " + P("a") +
                          ") = 'ARRAY' AND list_contains(" + Arr("a", "DOUBLE") + ", 2)))";
  // An $in list is split by type, since text, numbers and booleans are compared differently, and
  // the parts are joined with OR. A mixed $all stays one list compared as text, so [1, "x"]
  // becomes ['1', 'x']. Empty lists have fixed answers: $in gives FALSE, $nin and $all give TRUE.
  // Inside $elemMatch the conditions read the lambda's element x instead of doc, and equality
  // there has no array branch.
  const std::vector<SQLCase> cases = {
      {"null", "TRUE"},
      {"{}", "TRUE"},
      {R"({"a": {}})", "TRUE"},
      {R"({"b": 1, "a": 2})", ea2 + " AND (TRY_CAST(" + V("b") + " AS DOUBLE) = 1 OR (json_type(doc, " + P("b") +
                                  ") = 'ARRAY' AND list_contains(" + Arr("b", "DOUBLE") + ", 1)))"},
      {R"({"a": {"$lt": 5, "$gt": 1}})",
       "TRY_CAST(" + V("a") + " AS DOUBLE) > 1 AND TRY_CAST(" + V("a") + " AS DOUBLE) < 5"},
      {R"({"a": null})", V("a") + " = 'null'"},
      {R"({"a": true})", V("a") + " = 'true'"},
      {R"({"a": [1, 2]})", V("a") + " = '[1 2]'"},
      {R"({"a": {"$ne": 1}})", "NOT COALESCE(" + na + ", FALSE)"},
      {R"({"a": "it's"})", "(" + V("a") + " = 'it''s' OR (json_type(doc, " + P("a") +
                               ") = 'ARRAY' AND list_contains(" + Arr("a", "VARCHAR") + ", 'it''s')))"},
      {R"({"a": {"$gt": "x"}})", V("a") + " > 'x'"},
      {R"({"$nor": [1], "$where": "w"})",
       V("$nor") + " = '[1]' AND (" + V("$where") + " = 'w' OR (json_type(doc, " + P("$where") +
           ") = 'ARRAY' AND list_contains(" + Arr("$where", "VARCHAR") + ", 'w')))"},
      {R"({"$and": [{"b": 2}, {}]})", "(" + eb + " AND TRUE)"},
      {R"({"$or": [{"b": 2}, {"a": 1}]})", "(" + eb + " OR " + na + ")"},
      {R"({"$not": {"b": 2}})", "NOT (" + eb + ")"},
      {R"({"a": {"$regex": "^x", "$options": "i"}})", "regexp_matches(" + V("a") + ", '^x', 'i')"},
      {R"({"a": {"$options": "i"}})", "TRUE"},
      {R"({"a": {"$regex": "^x", "$options": 1}})", "regexp_matches(" + V("a") + ", '^x')"},
      {R"({"a": {"$regex": "^x"}})", "regexp_matches(" + V("a") + ", '^x')"},
      {R"({"a": {"$in": []}})", "FALSE"},
      {R"({"a": {"$nin": []}})", "TRUE"},
      {R"({"a": {"$in": 5}})", "FALSE"},
      {R"({"a": {"$all": []}})", "TRUE"},
      {R"({"a": {"$in": ["x", 2, true]}})",
       "(" + V("a") + " IN ('x') OR (json_type(doc, " + P("a") + ") = 'ARRAY' AND list_has_any(" +
           Arr("a", "VARCHAR") + ", ['x'])) OR TRY_CAST(" + V("a") + " AS DOUBLE) IN (2) OR (json_type(doc, " +
           P("a") + ") = 'ARRAY' AND list_has_any(" + Arr("a", "DOUBLE") + ", [2])) OR " + V("a") +
           " IN ('true'))"},
      {R"({"a": {"$nin": [true]}})", "NOT COALESCE(" + V("a") + " IN ('true'), FALSE)"},
      {R"({"a": {"$all": [1, 2]}})", "list_has_all(" + Arr("a", "DOUBLE") + ", [1, 2])"},
      {R"({"a": {"$all": [1, "x"]}})", "list_has_all(" + Arr("a", "VARCHAR") + ", ['1', 'x'])"},
      {R"({"a": {"$size": "3"}})", "json_array_length(doc, " + P("a") + ") = 0"},
      {R"({"a": {"$size": 2}})", "json_array_length(doc, " + P("a") + ") = 2"},
      {R"({"a": {"$exists": 1}})", V("a") + " IS NULL"},
      {R"({"a": {"$exists": true}})", V("a") + " IS NOT NULL"},
      {R"({"a": {"$type": 2}})", "json_type(doc, " + P("a") + ") IN ('VARCHAR')"},
      {R"({"a": {"$type": 5}})", "FALSE"},
      {R"({"a": {"$type": ["int", "null"]}})", "json_type(doc, " + P("a") + ") IN ('UBIGINT', 'BIGINT', 'DOUBLE', 'NULL')"},
      {R"({"a": {"$mod": ["3", 0]}})", "TRY_CAST(" + V("a") + " AS BIGINT) % '3' = 0"},
      {R"({"a": {"$contains": 4}})", "list_contains(" + Arr("a", "DOUBLE") + ", 4)"},
      {R"({"a": {"$contains": "x"}})", "list_contains(" + Arr("a", "VARCHAR") + ", 'x')"},
      {R"({"a": {"$gt": 1e21, "$lt": 0.00001}})",
       "TRY_CAST(" + V("a") + " AS DOUBLE) > CAST('1000000000000000000000' AS DOUBLE) AND TRY_CAST(" + V("a") +
           " AS DOUBLE) < 0.00001"},
      {R"({"a": {"$elemMatch": {"c": "x", "b": {"$gt": 1}}}})",
       "len(list_filter(TRY_CAST(json_extract(doc, " + P("a") +
           R"() AS JSON[]), lambda x: TRY_CAST(json_extract_string(x, '$."b"') AS DOUBLE) > 1 AND )"
           R"(json_extract_string(x, '$."c"') = 'x')) > 0)"},
      {R"({"a": {"$elemMatch": {}}})",
       "len(list_filter(TRY_CAST(json_extract(doc, " + P("a") + ") AS JSON[]), lambda x: TRUE)) > 0"},
      {R"({"a": {"$elemMatch": {"b": {"$in": []}, "c": {"$in": 3}, "d": {"$in": [1, "x"]}, "e": {"$exists": 1}}}})",
       "len(list_filter(TRY_CAST(json_extract(doc, " + P("a") +
           R"() AS JSON[]), lambda x: FALSE AND FALSE AND json_extract_string(x, '$."d"') IN ('1', 'x') AND )"
           R"(json_extract_string(x, '$."e"') IS NULL)) > 0)"},
  };
  // Without a context no index columns are known, so all these conditions must read doc.
  ExpectSQL(cases, nullptr);
}

TEST(CompileFilter, Errors) {
  // A default context declares no text index, so $text must fail with it just as it does without a
  // context.
  const FilterCtx noText;
  struct Case {
    const char* filter;
    std::string message;
  };
  // An object under a field is always read as a set of operators, so {"a": {"b": 1}} complains
  // about an operator b and does not compare a nested document. An error deep inside $or or
  // $elemMatch fails the whole filter; no partial condition is returned.
  const Case cases[] = {
      {R"({"$and": 5})", "$and needs an array"},
      {R"({"$or": {}})", "$or needs an array"},
      {R"({"$and": []})", "$and needs a non-empty array"},
      {R"({"$or": []})", "$or needs a non-empty array"},
      {R"({"$and": [{"a": 1}, 5]})", "$and elements must be filter objects"},
      {R"({"$not": [1]})", "$not needs a filter object"},
      {R"({"$text": "x"})", "$text needs a text index — declare one with: doc text-index <collection> <field>…"},
      {R"({"a": {"b": 1}})", R"(unsupported operator "b")"},
      {R"({"a": {"$not": {"$gt": 1}}})", R"(unsupported operator "$not")"},
      {R"({"a": {"$mod": [3]}})", "$mod needs [divisor, remainder]"},
      {R"({"a": {"$mod": 3}})", "$mod needs [divisor, remainder]"},
      {R"({"a": {"$elemMatch": 5}})", "$elemMatch needs an object argument"},
      {R"({"a": {"$elemMatch": {"b": {"$regex": "x"}}}})", R"(operator "$regex" not supported inside $elemMatch)"},
      {R"({"a..b": 1})", R"(field "a..b" has an empty path segment)"},
      {R"({"": 1})", R"(field "" has an empty path segment)"},
      {R"({"a": {"$elemMatch": {"b.": 1}}})", R"(field "b." has an empty path segment)"},
      {R"({"$or": [{"a": 1}, {"x\"y": {"$bad": 1}}]})", R"(unsupported operator "$bad")"},
      {"[1]", "a filter must be an object"},
  };
  for (const auto& c : cases) {
    // The cast gives both list elements the same pointer type, which the loop needs to deduce its
    // range.
    for (const FilterCtx* ctx : {static_cast<const FilterCtx*>(nullptr), &noText}) {
      auto got = CompileFilter(json::parse(c.filter), ctx);
      ASSERT_FALSE(got.has_value()) << c.filter << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.message) << c.filter;
    }
  }
}

TEST(CompileFilter, TextSearch) {
  FilterCtx ctx;
  ctx.TextIndex = {"title", "body"};
  // The space that joins the fields keeps a search word from matching across the end of title and
  // the start of body, because the words themselves contain no whitespace. concat_ws skips NULL,
  // so an absent field doesn't blank out the other.
  const std::string col = "lower(concat_ws(' ', " + V("title") + ", " + V("body") + "))";
  // The search text is lowercased and split at whitespace, and every word must occur somewhere in
  // the joined text. A search with no words, or one that isn't a string, matches nothing rather
  // than everything.
  ExpectSQL({{R"({"$text": "  "})", "FALSE"},
             {R"({"$text": {"$search": 5}})", "FALSE"},
             {R"({"$text": "Hello  World"})", "(contains(" + col + ", 'hello') AND contains(" + col + ", 'world'))"},
             {R"({"$text": {"$search": "It's", "$language": "en"}})", "(contains(" + col + ", 'it''s'))"}},
            &ctx);
  // With the stored column the condition no longer calls lower, so ixs_text has to hold text that
  // is already lowercase.
  ctx.TextCol = true;
  ExpectSQL({{R"({"$text": "Hello"})", "(contains(ixs_text, 'hello'))"}}, &ctx);
}

TEST(CompileFilter, FastPaths) {
  FilterCtx ctx;
  ctx.IDColumn = true;
  ctx.IxNum = {"n"};
  // Field n is in both lists to show the choice between them. Comparisons with numbers use ix_n,
  // while the mixed list [1, "x"] is compared as text against ixt_n, with 1 written as '1'.
  ctx.IxText = {"s", "n"};
  // The second name checks that the column is found under its rewritten suffix, as ixa_a_b_c.
  ctx.IxArr = {"tags", "a.b-c"};
  // A number compared with _id gets the general two-branch form, where the scalar branch casts the
  // _id column and the array branch still reads doc.
  const std::string general5 = "(TRY_CAST(_id AS DOUBLE) = 5 OR (json_type(doc, " + P("_id") +
                               ") = 'ARRAY' AND list_contains(" + Arr("_id", "DOUBLE") + ", 5)))";
  // Some operators leave the index: s with $gt 3 and any $size go back to doc. Elements of
  // ixa_tags are matched as JSON text, so the string x is looked up as '"x"' with its quotes,
  // while numbers are compared after a cast to DOUBLE[]. Lists and objects as arguments fall back
  // to doc too. Because JSON text must match exactly, the last case pins the escaping: <, &, > and
  // U+2028 stay raw, tabs and control characters are escaped.
  ExpectSQL(
      {
          {R"({"_id": "k"})", "_id = 'k'"},
          {R"({"_id": {"$ne": "k"}})", "NOT COALESCE(_id = 'k', FALSE)"},
          {R"({"_id": {"$gte": "k"}})", "_id >= 'k'"},
          {R"({"_id": {"$in": ["k"]}})", "_id = 'k'"},
          {R"({"_id": {"$in": ["k", 5]}})", "list_contains(['k', '5'], _id)"},
          {R"({"_id": {"$nin": ["k", "j"]}})", "NOT COALESCE(list_contains(['k', 'j'], _id), FALSE)"},
          {R"({"_id": {"$in": []}})", "FALSE"},
          {R"({"_id": {"$nin": 3}})", "TRUE"},
          {R"({"_id": 5})", general5},
          {R"({"_id": {"$exists": true}})", "_id IS NOT NULL"},
          {R"({"n": {"$gt": 5}})", "ix_n > 5"},
          {R"({"n": {"$ne": 5}})", "NOT COALESCE(ix_n = 5, FALSE)"},
          {R"({"n": {"$in": [1, 0.12345678901234567]}})",
           "list_contains([1, CAST('0.12345678901234566' AS DOUBLE)], ix_n)"},
          {R"({"n": {"$nin": [1]}})", "NOT COALESCE(ix_n = 1, FALSE)"},
          {R"({"n": {"$in": [1, "x"]}})", "list_contains(['1', 'x'], ixt_n)"},
          {R"({"n": {"$in": []}})", "FALSE"},
          {R"({"s": "x"})", "ixt_s = 'x'"},
          {R"({"s": {"$ne": "x"}})", "NOT COALESCE(ixt_s = 'x', FALSE)"},
          {R"({"s": {"$lt": "x"}})", "ixt_s < 'x'"},
          {R"({"s": true})", "ixt_s = 'true'"},
          {R"({"s": {"$ne": false}})", "NOT COALESCE(ixt_s = 'false', FALSE)"},
          {R"({"s": 3})", "(TRY_CAST(ixt_s AS DOUBLE) = 3)"},
          {R"({"s": {"$ne": 3}})", "NOT COALESCE((TRY_CAST(ixt_s AS DOUBLE) = 3), FALSE)"},
          {R"({"s": {"$in": ["x"]}})", "ixt_s = 'x'"},
          {R"({"s": {"$regex": "^a"}})", "regexp_matches(ixt_s, '^a')"},
          {R"({"s": {"$exists": false}})", "ixt_s IS NULL"},
          {R"({"s": {"$gt": 3}})", "TRY_CAST(" + V("s") + " AS DOUBLE) > 3"},
          {R"({"s": {"$size": 1}})", "json_array_length(doc, " + P("s") + ") = 1"},
          {R"({"tags": "x"})", R"(list_has_any(ixa_tags, ['"x"']))"},
          {R"({"tags": {"$ne": "x"}})", R"(NOT COALESCE(list_has_any(ixa_tags, ['"x"']), FALSE))"},
          {R"({"tags": {"$in": [1, "it's", true, null]}})",
           R"((list_has_any(ixa_tags, ['"it''s"', 'true', 'null']) OR list_has_any(TRY_CAST(ixa_tags AS DOUBLE[]), [1])))"},
          {R"({"tags": {"$in": [2]}})", "list_has_any(TRY_CAST(ixa_tags AS DOUBLE[]), [2])"},
          {R"({"tags": {"$nin": []}})", "TRUE"},
          {R"({"tags": {"$all": ["x", 2]}})",
           R"((list_has_all(ixa_tags, ['"x"']) AND list_has_all(TRY_CAST(ixa_tags AS DOUBLE[]), [2])))"},
          {R"({"tags": {"$all": [{"k": 1}]}})", "list_has_all(" + Arr("tags", "VARCHAR") + ", ['map[k:1]'])"},
          {R"({"tags": {"$all": []}})", "TRUE"},
          {R"({"tags": {"$in": [[1]]}})", V("tags") + " IN ('[1]')"},
          {R"({"tags": {"$size": 2}})", "json_array_length(doc, " + P("tags") + ") = 2"},
          {R"({"a.b-c": {"$in": ["<x&>\u2028", "\t\u0001\"\\"]}})",
           "list_has_any(ixa_a_b_c, ['\"<x&>\u2028\"', '\"\\t\\u0001\\\"\\\\\"'])"},
      },
      &ctx);
}

TEST(CompileFilter, NumbersAreNormalisedFromAnyWidth) {
  // The largest unsigned 64-bit integer has no exact double and rounds up to 2^64, which prints in
  // its shortest form as 18446744073709552000. That is past the limit for bare whole numbers, so
  // it is cast from text.
  const json f = {{"a", {{"$in", json::array({std::int64_t{-3}, std::uint64_t{18446744073709551615u}, 2.5f})}}}};
  auto got = CompileFilter(f, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Only a fragment is searched for, because the full condition also carries the array branch.
  EXPECT_NE(got->find("IN (-3, CAST('18446744073709552000' AS DOUBLE), 2.5)"), std::string::npos) << *got;
  // Normalising descends into lists and objects and turns integers into floats, but the string "3"
  // keeps its type, so text and number comparisons stay distinct.
  const json n = normalizeNumbers(json::parse(R"({"a": [1, {"b": 2}], "c": "3"})"));
  EXPECT_TRUE(n["a"][0].is_number_float());
  EXPECT_TRUE(n["a"][1]["b"].is_number_float());
  EXPECT_TRUE(n["c"].is_string());
}

}  // namespace
}  // namespace kestrune::lake

// The FROM clause of a distributed query: the tables it reads, which one is
// divided among the executors, and the plain view names an executor knows.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/lake/tables/prune_internal.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/lake/scatter/scatter_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/lake/tables/table_names_internal.h"

namespace kestrune::lake {

namespace detail {

namespace {

// Reads the FROM clause of a query and turns it into a plan of one scattered table and its
// broadcast tables. JoinMarks finds the top-level join keywords, parseFrom cuts the text there and
// reads a name and an alias from each piece, going into a row-wise subquery through unwrapDerived.
// planFrom matches the names to known tables, scatters the largest and rewrites foreign qualifiers
// to plain view names. The compiled patterns are shared through P(). Shapes that cannot be divided
// come back as errors.
struct FromPatterns {
  // The closing word boundary keeps a name such as joined_rows from being read as a join.
  RE2 join{R"((?i)^((?:inner|left(?:\s+outer)?|right(?:\s+outer)?|full(?:\s+outer)?|cross)\s+join|join)\b)"};
  // Applied to the matched join words alone: "left outer join" passes, "full outer join" is
  // refused.
  RE2 refused{R"((?i)^(right|full|cross))"};
  // A name of up to three dotted parts, quoted or bare, then an optional alias: "main.sales AS s"
  // gives main.sales and s.
  RE2 table{
      R"((?i)^((?:"[^"]+"|[\w$]+)(?:\s*\.\s*(?:"[^"]+"|[\w$]+)){0,2})(?:\s+(?:as\s+)?("[^"]+"|[\w$]+))?$)"};
  // The alias is matched lazily, so in "small ON s.k = k" the word ON is not taken for an alias,
  // while "small t ON ..." still gives t. The ON part is required and may span lines.
  RE2 joined{
      R"((?is)^((?:"[^"]+"|[\w$]+)(?:\s*\.\s*(?:"[^"]+"|[\w$]+)){0,2})(?:\s+(?:as\s+)?("[^"]+"|[\w$]+))??\s+on\s.+$)"};
  RE2 derived{R"((?is)^\(\s*(select\b.*?)\s*\)\s*(?:as\s+)?("[^"]+"|[\w$]+)?$)"};
  RE2 setOps{R"((?i)\b(union|intersect|except)\b)"};
  // Looked for in the select list of a subquery: both forms need rows beyond the one at hand.
  RE2 notRowWise{R"((?i)\bdistinct\b|\bover\s*\()"};
};

const FromPatterns& P() {
  // Compiled once, on first use; the language makes this initialisation thread-safe.
  static const FromPatterns p;
  return p;
}

struct mark {
  std::size_t at = 0;
  std::size_t length = 0;
};

// The table of a dotted name: its last part, without the blanks that may
// stand around the dots or the part's quotes.
std::string TableOf(std::string_view name) {
  std::string compact;
  char quote = 0;
  for (const char c : name) {
    // Blanks inside quotes belong to the name and are kept: main . "my table" becomes main."my
    // table" before its last part is taken.
    if (c == '"') quote = quote == 0 ? c : 0;
    if (quote != 0 || !IsBlank(c)) compact += c;
  }
  return lastIdent(compact);
}

std::string Head40(std::string_view s) { return base::Quote(s.substr(0, 40)); }

// The join keywords of a FROM text at depth 0 outside quotes.
base::Result<std::vector<mark>> JoinMarks(std::string_view from) {
  std::vector<mark> marks;
  TopLevel scan;
  for (std::size_t i = 0; i < from.size();) {
    // A keyword may start just at the beginning or after a blank, so the tail of a longer word is
    // not mistaken for one.
    if (scan.AtTop() && (i == 0 || IsBlank(from[i - 1]))) {
      const std::string_view rest = from.substr(i);
      re2::StringPiece m;
      if (P().join.Match(rest, 0, rest.size(), RE2::ANCHOR_START, &m, 1)) {
        const std::string_view words(m.data(), m.size());
        if (RE2::PartialMatch(words, P().refused)) {
          return base::Errorf("{} does not scatter — only INNER/LEFT joins onto the scatter table",
                              base::ToUpperASCII(base::CollapseSpace(words)));
        }
        // In "sales s JOIN small t ON s.k = t.k" the mark is at 8 with length 4, which leaves
        // "sales s" and "small t ON s.k = t.k" as segments.
        marks.push_back(mark{.at = i, .length = words.size()});
        i += words.size();  // letters and blanks only: the scan's state stays as it is
        continue;
      }
    }
    scan.Feed(from[i]);
    ++i;
  }
  return marks;
}

}  // namespace

base::Result<fromTables> parseFrom(std::string_view from) {
  auto marks = JoinMarks(from);
  if (!marks) return std::unexpected(marks.error());
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (const mark& m : *marks) {
    segments.push_back(base::TrimSpace(from.substr(start, m.at - start)));
    start = m.at + m.length;
  }
  // There is one more segment than there are marks, so segments[0] exists even for an empty text.
  segments.push_back(base::TrimSpace(from.substr(start)));

  fromTables found;
  // The three lists grow together: one index names the same table in each, which planFrom and
  // namesOfScattered rely on. raw keeps the spelling of the query for the later replacement.
  auto add = [&](std::string_view name, std::string_view alias) {
    found.tables.push_back(TableOf(name));
    found.raw.emplace_back(name);
    found.aliases.push_back(lastIdent(alias));
  };
  std::string name;
  std::string alias;
  if (RE2::FullMatch(segments[0], P().table, &name, &alias)) {
    add(name, alias);
  } else if (derivedFrom inner = unwrapDerived(segments[0]); inner.ok) {
    // The inner FROM goes through the same parser, so it may hold joins or another subquery, and
    // its errors are passed on.
    auto innerTables = parseFrom(inner.from);
    if (!innerTables) return std::unexpected(innerTables.error());
    found = std::move(*innerTables);
    // The derived table's alias names the rows of its only table.
    if (found.tables.size() == 1) found.aliases[0] = lastIdent(parseDerived(segments[0]).alias);
  } else {
    return base::Errorf("cannot parse FROM {} (only a table, or a row-wise subquery over one, scatters)",
                        Head40(segments[0]));
  }
  for (std::size_t s = 1; s < segments.size(); ++s) {
    alias.clear();
    if (!RE2::FullMatch(segments[s], P().joined, &name, &alias)) {
      return base::Errorf("cannot parse join {}…", Head40(segments[s]));
    }
    add(name, alias);
  }

  // Each executor would pair only the rows of its own members: the pairs
  // across members would be missing.
  std::set<std::string, std::less<>> seen;
  // Just the last part of a name is compared, so "main.sales" joined to "sales" is refused as
  // well.
  for (const std::string& t : found.tables) {
    if (!seen.insert(norm(t)).second) {
      return base::Errorf("a self-join of {} does not scatter — each executor would join only its own members; "
                          "run it without scatter",
                          base::Quote(t));
    }
  }
  return found;
}

derivedSelect parseDerived(std::string_view from) {
  derivedSelect d;
  d.ok = RE2::FullMatch(from, P().derived, &d.inner, &d.alias);
  return d;
}

// Accepts a subquery made of a select list, FROM and WHERE, and returns its FROM text. An empty
// result with ok false tells parseFrom to report the piece as unreadable.
derivedFrom unwrapDerived(std::string_view from) {
  const derivedSelect derived = parseDerived(from);
  const std::string& inner = derived.inner;
  if (!derived.ok || RE2::PartialMatch(inner, P().setOps)) return {};
  const std::vector<clausePos> clauses = findClauses(inner);
  const std::string_view selectList = clauses.empty() ? std::string_view(inner) : std::string_view(inner).substr(0, clauses[0].at);
  if (RE2::PartialMatch(selectList, P().notRowWise)) return {};
  for (const clausePos& c : clauses) {
    // Clauses such as GROUP BY or LIMIT act on the whole row set, and one executor sees just its
    // share of it.
    if (c.kw != "from" && c.kw != "where") return {};
  }
  std::string innerFrom = clauseText(inner, clauses, "from");
  if (innerFrom.empty()) return {};
  return {std::move(innerFrom), true};
}

bool needsFlattening(std::string_view raw, std::string_view view) {
  if (norm(raw) == norm(view)) return false;
  std::string bare;
  for (const char c : raw) {
    if (c != '"') bare += c;
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = bare.find('.', start);
    // At the last part dot is npos; the length is then larger than what is left, and substr stops
    // at the end.
    parts.push_back(std::string_view(bare).substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The last part is the table and is skipped. "main.sales" needs no change, while
  // "other.main.sales" does because of its first part.
  for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
    const std::string qualifier = base::ToLower(base::TrimSpace(parts[p]));
    if (qualifier != "main" && qualifier != "lirso") return true;
  }
  return false;
}

}  // namespace detail

base::Result<fromPlan> planFrom(std::string_view from, const std::vector<TableInfo>& tables) {
  auto parsed = detail::parseFrom(from);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<const TableInfo*> matched;
  for (const std::string& name : parsed->tables) {
    const std::string want = detail::norm(name);
    const TableInfo* hit = nullptr;
    for (const TableInfo& t : tables) {
      if (detail::norm(t.View) == want) {
        hit = &t;
        break;
      }
    }
    if (hit == nullptr) {
      std::vector<std::string_view> known;
      for (const TableInfo& t : tables) known.push_back(t.View);
      return base::Errorf("unknown table {} (known: {})", base::Quote(name), fmt::join(known, ", "));
    }
    // An unknown name has already returned, so matched keeps the same indexes as parsed->raw.
    matched.push_back(hit);
  }

  const TableInfo* scatter = matched.front();
  for (const TableInfo* t : matched) {
    // The strict comparison leaves a tie with the table written first: sizes 10, 50 and 50 choose
    // the second.
    if (t->Bytes > scatter->Bytes) scatter = t;
  }
  fromPlan plan{.From = std::string(from), .ScatterView = scatter->View, .BroadcastViews = {}};
  for (std::size_t t = 0; t < matched.size(); ++t) {
    // Comparing addresses is enough, since parseFrom refuses a table that appears twice.
    if (matched[t] != scatter) plan.BroadcastViews.push_back(matched[t]->View);
    const std::string& raw = parsed->raw[t];
    if (!detail::needsFlattening(raw, matched[t]->View)) continue;
    // The search starts afresh in the text as rewritten so far, so earlier replacements of another
    // length do no harm. "other.main.sales s" becomes "\"sales\" s", with the alias kept.
    if (const std::size_t at = plan.From.find(raw); at != std::string::npos) {
      plan.From.replace(at, raw.size(), "\"" + matched[t]->View + "\"");
    }
  }
  return plan;
}

}  // namespace kestrune::lake

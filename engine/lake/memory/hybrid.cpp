/*
 * Finds remembered documents by vector similarity, puts those that also contain an identifier from
 * the question first, and shapes results for display. HybridRecall embeds the text once through
 * RecallFilter, then runs up to two queries with that filter: one narrowed to the tokens
 * IdentifierTokens extracts, and one plain. Both feed a single list that drops repeated ids, so
 * the order of the queries decides the order of the hits. RecallPreviews and the token estimates
 * work on their arguments alone.
 */
#include "engine/lake/memory/hybrid.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/gojson.h"
#include "base/utf8.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/memory/embed.h"
#include "engine/lake/memory/hybrid_internal.h"

namespace kestrune::lake {

namespace {

using nlohmann::json;

constexpr int kDefaultK = 5;
constexpr std::size_t kDefaultPreview = 600;

// Tried in this order, so a token's kind decides its place in the list.
struct TokenPatterns {
  // In order: dotted versions of two to four parts, lowercase hex runs, keys such as AB-12, and #
  // with at least two digits. Kinds can overlap: 1234567.5 gives itself and then 1234567 as a hex
  // run.
  RE2 all[4] = {
      RE2(R"(\bv?\d+(?:\.\d+){1,3}\b)"),
      RE2(R"(\b[0-9a-f]{6,64}\b)"),
      RE2(R"(\b[A-Z][A-Z0-9]{1,9}-\d+\b)"),
      RE2(R"(#\d{2,}\b)"),
  };
};

const TokenPatterns& tokenPatterns() {
  static const TokenPatterns p;
  return p;
}

}  // namespace

std::vector<json> RecallPreviews(const std::vector<std::string>& docs, const std::vector<double>& dists,
                                 int maxChars) {
  std::vector<json> rows;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    json row = json::parse(docs[i], nullptr, false);
    if (!row.is_object()) continue;
    row.erase("emb");
    // Distance becomes similarity with three decimals: 0.12345 gives 0.87655, stored as 0.877.
    if (i < dists.size()) row["similarity"] = std::round((1 - dists[i]) * 1000) / 1000;
    if (auto t = row.find("text"); t != row.end() && t->is_string()) {
      const std::string text = t->get<std::string>();
      // The length is in bytes and taken before the cut, so a reader can tell how much is missing.
      row["textLen"] = text.size();
      const std::size_t limit = maxChars == 0 ? kDefaultPreview : static_cast<std::size_t>(maxChars);
      if (maxChars >= 0 && text.size() > limit) row["text"] = std::string(base::TruncateBytes(text, limit)) + "…";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

template <typename J>
int tokensOf(const J& value) {
  auto bytes = base::GoJSON(value);
  if (!bytes) return 0;
  // Counts four bytes as a token and rounds up, so 9 bytes give 3.
  return static_cast<int>((bytes->size() + 3) / 4);
}

}  // namespace

int EstimateTokensJSON(const json& value) { return tokensOf(value); }
int EstimateTokensJSON(const nlohmann::ordered_json& value) { return tokensOf(value); }

std::vector<std::string> IdentifierTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::set<std::string, std::less<>> taken;
  for (const RE2& re : tokenPatterns().all) {
    std::size_t pos = 0;
    re2::StringPiece m;
    // Matching inside the whole text keeps \b aware of the byte before pos.
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const std::string tok(m.data(), m.size());
      if (taken.insert(tok).second) tokens.push_back(tok);
      // Continues after the match; the minimum of 1 keeps an empty match from looping forever.
      pos = static_cast<std::size_t>(m.data() - text.data()) + std::max<std::size_t>(m.size(), 1);
    }
  }
  return tokens;
}

std::string docID(std::string_view doc) {
  const json d = json::parse(doc, nullptr, false);
  if (!d.is_object()) return "";
  auto id = d.find("_id");
  return id != d.end() && id->is_string() ? id->get<std::string>() : "";
}

base::Result<std::vector<HybridHit>> HybridRecall(repo::Repo& r, std::string_view collection, std::string_view field,
                                                  std::string_view text, int k) {
  auto f = RecallFilter(field, text);
  if (!f) return std::unexpected(f.error());
  if (k < 1) k = kDefaultK;

  std::vector<HybridHit> hits;
  std::set<std::string, std::less<>> seen;
  auto take = [&](const FoundDocs& found, bool exact) {
    for (std::size_t i = 0; i < found.Docs.size(); ++i) {
      const std::string id = docID(found.Docs[i]);
      // Documents without a string _id are dropped, as they cannot be told apart. One found by
      // both queries keeps its first entry, the exact one.
      if (id.empty() || !seen.insert(id).second) continue;
      hits.push_back({found.Docs[i], i < found.Dists.size() ? found.Dists[i] : 0, exact});
    }
  };

  if (const auto tokens = IdentifierTokens(text); !tokens.empty()) {
    json any = json::array();
    // Quoting makes the dot in 1.2 match only a dot. The search is on text, whichever field holds
    // the vector.
    for (const auto& t : tokens) any.push_back({{"text", {{"$regex", RE2::QuoteMeta(t)}}}});
    const json exact = {{"$and", json::array({{{"$or", any}}, *f})}};
    // An exact query that fails only means there are no exact hits.
    if (auto found = docFindCore(r, collection, exact, {}, 0, k, true)) take(*found, true);
  }
  // Unlike the exact query, a failure here fails the whole recall, even when exact hits were
  // found.
  auto similar = docFindCore(r, collection, *f, {}, 0, k, true);
  if (!similar) return std::unexpected(similar.error());
  take(*similar, false);
  // Each query may return k documents, so the merged list can be longer. With k 5, 3 exact hits
  // and 5 similar ones of which 2 repeat, 6 remain and the last is cut.
  if (hits.size() > static_cast<std::size_t>(k)) hits.resize(k);
  return hits;
}

}  // namespace kestrune::lake

#pragma once
// The document reads' pieces, open to their tests.

#include <cstdint>
#include "engine/lake/read/doc.h"

namespace kestrune::lake {

// Every stored row (versions and tombstones) of the members held here; 0 on
// any failure.
std::int64_t collectionRowCount(repo::Repo& r, std::string_view collection);

// The statements making a view named view over the members (all held here,
// else the first missing one is named), the key first when keyed.
base::Result<std::vector<std::string>> viewSetup(repo::Repo& r, std::string_view view,
                                                 const std::vector<std::string>& members, std::string_view key);
// Runs query after a view named view over the members (all held here, else
// the first missing one is named), reading encrypted members with key. With
// json, the last JSON array of the output.
base::Result<std::string> runWithViewsKeyedStmts(repo::Repo& r, std::string_view view,
                                                 const std::vector<std::string>& members, std::string_view key,
                                                 std::string_view query, bool json);
// The plain form: the view's rows ranked per _id, newest first.
std::string latestCTEPlain(std::string_view view);
// The "doc" texts of DuckDB's JSON rows, rows whose doc is no text dropped;
// nothing for a blank output.
base::Result<std::vector<std::string>> parseDocRows(std::string_view output);
// Whether output holds nothing but white space, as base::TrimSpace judges
// it, without decoding a whole output of rows character by character.
bool blankOutput(std::string_view output);
// Reads the JSON string that starts at s[i] (its opening quote) into out and
// moves i past it; false for anything the full parser should judge (control
// bytes, bytes that are no UTF-8, a surrogate escape, a bad escape).
bool readJSONString(std::string_view s, std::size_t& i, std::string& out);

// For a filter that asks only for _id among texts ({_id: t}, {_id: {$eq: t}},
// {_id: {$in: [t, …]}}), those texts as SQL literals joined by ", ", which
// latestCTEFor may rank alone; else empty.
std::string idPrefilter(const nlohmann::json& filter);

// " ORDER BY …": index columns where ctx has them, else numbers then texts.
std::string sortSQL(const std::vector<SortField>& sort, const FilterCtx& ctx);
// The counter statement over the view up to its final select, which the
// caller appends.
std::string counterHead(std::string_view view, const std::vector<std::string>& counters);
// The doc and __dist of each row of the last JSON array; a null distance is 0.
base::Result<FoundDocs> parseScoredRows(std::string_view output);

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// How many queries runWithViewsKeyedStmts has handed to DuckDB.
std::int64_t docRuns();

}  // namespace kestrune::lake::detail

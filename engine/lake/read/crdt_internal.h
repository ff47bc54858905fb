#pragma once
// Counter and field-merge collections: the SQL that sums a document's counter
// deltas at read time, and the SELECTs whose rows become the compacted base
// of a fold that must keep concurrent writes of several nodes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::lake {

// The counter expressions (__cdel, __cbase, __cnt over the view, to follow
// "WITH " or a preceding expression and a comma) and the JSON object of each
// counter's value over the alias c of __cnt. A document counts its deltas
// after its last delete; once a fold wrote a base (_cd "~ts"), the base and
// only later deltas.
std::pair<std::string, std::string> counterSql(std::string_view view, const std::vector<std::string>& fields);

// What a fold adds to its base rows: the index-column fragment, the geo
// columns and the ordering suffix, each empty when not used.
struct FoldColumns {
  std::string cols{};
  std::string geo{};
  std::string order{};
};

// The field-merge fold: per document and top-level key the value with the
// newest version (_fv, else the row's _ts), keys not newer than the last
// delete dropped, a document left without keys gone. Keys are read without
// JSON paths, so any key text folds.
std::string fieldMergeSrc(std::string_view view, const FoldColumns& extra);
// fieldMergeSrc with each document's counter totals in _cd, stamped "~ts"
// foldMs (one time for the whole fold).
std::string fieldMergeCounterSrc(std::string_view view, const std::vector<std::string>& counters,
                                 std::int64_t foldMs, const FoldColumns& extra);
// A full fold of a counter collection without field merge: the newest live
// version's doc with its counter totals in _cd, stamped "~ts" foldMs.
std::string counterFoldSrc(std::string_view view, const std::vector<std::string>& counters, std::int64_t foldMs,
                           const FoldColumns& extra);

}  // namespace kestrune::lake

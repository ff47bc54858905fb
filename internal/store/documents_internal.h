#pragma once
// The document forms of the answer store's records, and the orderings and
// summaries built from them. Reading is lenient: a key that is missing or of
// another JSON type reads as empty, zero or false.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"

namespace zelt::store {

// The answer document of a record; a zero At is written as the current time.
nlohmann::json AnswerDocument(const Record& r);
Record RecordFromDoc(const nlohmann::json& doc);

// The timing document of a session; zero times are written as "".
nlohmann::json TimingDocument(const Timing& t);
Timing TimingFromDoc(const nlohmann::json& doc);

// Records whose number reads as an integer first, ascending; the rest after
// them in their order.
void SortByNumber(std::vector<Record>& records);
// Latest At first; equal times keep their order.
void SortByTimeDesc(std::vector<Record>& records);
// Latest StartedAt first; equal times keep their order.
void SortTimingsDesc(std::vector<Timing>& timings);

// The summaries of the tests the records belong to, latest answer first.
std::vector<Summary> Summarize(const std::vector<Record>& records);
// The question with white space collapsed, cut near 90 bytes with "…".
std::string Preview(std::string_view question);

}  // namespace zelt::store

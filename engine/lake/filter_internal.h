#pragma once
// The pieces of the filter compiler, for the geo and vector compilers and the
// tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/lake/filter.h"

namespace kestrune::lake::detail {

// The SQL operator of a comparison operator ("$gt" gives ">"), or none.
std::optional<std::string_view> comparisonOp(std::string_view op);

// The condition of one field operator; ctx may be null.
base::Result<std::string> cmpOp(std::string_view field, std::string_view op, const nlohmann::json& value,
                                const FilterCtx* ctx);
// The body of $elemMatch over the list element named elem.
base::Result<std::string> compileFilterRoot(const nlohmann::json& body, std::string_view elem);
// The condition of $text.
base::Result<std::string> textClause(const nlohmann::json& value, const FilterCtx* ctx);
// The ixa_ fast path: the condition, or none when it does not handle the case.
std::optional<std::string> arrayColFilter(std::string_view field, std::string_view op, const nlohmann::json& value);

// The first non-empty key that leaf gives for a field whose value is an
// object (field, value), searching the filter's keys in byte order and the
// objects of a "$and" list in turn; "" when there is none.
std::string firstSortKey(const nlohmann::json& filter,
                         const std::function<std::string(const std::string& field, const nlohmann::json& value)>& leaf);

}  // namespace kestrune::lake::detail

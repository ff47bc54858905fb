#pragma once
// The vector operator $similar: documents whose field reads as a list of
// numbers, ordered by cosine distance to the given vector.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kestrune::lake {

// The condition of $similar: the field reads as a list of numbers without a
// NULL element.
base::Result<std::string> vecCmp(std::string_view field, const nlohmann::json& value);
// The distance expression of the filter's first usable $similar, or "". It
// is NULL for stored vectors of another length or with a non-number, so
// they sort last instead of failing the query.
std::string VecSortKey(const nlohmann::json& filter);

// CAST('[n,n]' AS DOUBLE[]) with the numbers in the short general form.
base::Result<std::string> vecLiteral(const nlohmann::json& list);
// TRY_CAST(json_extract(doc, P) AS DOUBLE[]). The field must pass
// checkFieldPath.
std::string vecExpr(std::string_view field);

}  // namespace kestrune::lake

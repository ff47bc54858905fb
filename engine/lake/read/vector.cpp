#include "engine/lake/read/vector_internal.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/lake/read/filter.h"
#include "engine/lake/read/filter_internal.h"

namespace kestrune::lake {

using nlohmann::json;

base::Result<std::string> vecLiteral(const json& list) {
  if (!list.is_array() || list.empty()) return base::Errorf("$similar needs a non-empty number array");
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // An infinity has no text that the cast reads back.
    if (!list[i].is_number() || !std::isfinite(list[i].get<double>())) {
      return base::Errorf("$similar vector element {} is not a number", i);
    }
    if (i > 0) text += ',';
    text += base::FormatFloat(list[i].get<double>(), 'g');
  }
  return "CAST('[" + text + "]' AS DOUBLE[])";
}

std::string vecExpr(std::string_view field) { return "TRY_CAST(json_extract(doc, " + jpath(field) + ") AS DOUBLE[])"; }

base::Result<std::string> vecCmp(std::string_view field, const json& value) {
  if (!value.is_array()) return base::Errorf("$similar needs a number array");
  if (auto lit = vecLiteral(value); !lit) return std::unexpected(lit.error());
  // The cast is element-wise: [1, "x"] reads as [1.0, NULL], which is not a
  // vector of numbers.
  const std::string v = vecExpr(field);
  return "(" + v + " IS NOT NULL AND list_count(" + v + ") = len(" + v + "))";
}

std::string VecSortKey(const json& filter) {
  return detail::firstSortKey(filter, [](const std::string& field, const json& val) -> std::string {
    auto sim = val.find("$similar");
    if (sim == val.end() || !sim->is_array()) return "";
    auto lit = vecLiteral(*sim);
    if (!lit) return "";
    // list_cosine_distance fails on a length mismatch or a NULL element
    // anywhere in the chunk, even behind a CASE, so the arguments it sees are
    // made safe and the CASE only picks which results count.
    const std::string v = vecExpr(field);
    const std::string n = std::to_string(sim->size());
    return "CASE WHEN len(" + v + ") = " + n + " AND list_count(" + v + ") = " + n +
           " THEN list_cosine_distance(list_transform(" + v + ", lambda x: COALESCE(x, 0.0)), " + *lit + ") END";
  });
}

}  // namespace kestrune::lake

/*
 * Both overloads turn a failed GoJSON into an empty string instead of an error.
 */
#include "base/json_record.h"

#include "base/gojson.h"

namespace base {

std::string ReplyJSON(const nlohmann::ordered_json& v) { return GoJSON(v).value_or(std::string()); }
std::string ReplyJSON(const nlohmann::json& v) { return GoJSON(v).value_or(std::string()); }

}  // namespace base

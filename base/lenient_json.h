#pragma once
// Lenient reads of JSON fields, for replies and stored documents whose shape
// is not checked: a key that is missing, or whose value is of another JSON
// type, reads as empty, zero or false, never as a failure. A value that is
// not an object has no keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace base::lenient {

std::string Str(const nlohmann::json& j, std::string_view key);
// A number with its fraction dropped, held to the 64-bit range; 0 for
// anything else.
std::int64_t Int(const nlohmann::json& v);
std::int64_t Int(const nlohmann::json& j, std::string_view key);
double Float(const nlohmann::json& j, std::string_view key);
bool Bool(const nlohmann::json& j, std::string_view key);
// The string elements of an array, the others left out.
std::vector<std::string> Strs(const nlohmann::json& j, std::string_view key);

}  // namespace base::lenient

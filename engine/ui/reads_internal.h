#pragma once
// Reading a generic JSON body the way the list, filter and notebook routes
// do: a body that does not read is an empty object, a key of the wrong JSON
// type is absent.

#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/server.h"

namespace kestrune::ui {

inline nlohmann::json bodyObject(const Call& c) {
  auto b = readJSON(c.req);
  return b && b->is_object() ? std::move(*b) : nlohmann::json::object();
}

// The string under key; "" when absent or not a string.
inline std::string stringKey(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// stringKey trimmed of white space.
inline std::string trimmedKey(const nlohmann::json& obj, const char* key) {
  return std::string(base::TrimSpace(stringKey(obj, key)));
}

inline bool needsEveryMember(const base::Error& e) {
  return e.Text().find("needs every member local") != std::string::npos;
}

}  // namespace kestrune::ui

#pragma once
// Records written as JSON objects the way the engine writes them everywhere:
// fields in the order they are added, maps with their keys in ascending byte
// order, a list or map that was never made (an empty std::optional) as null
// and one built empty as [] or {}. A field may be marked to be left out when
// empty. Give the result to ReplyJSON or GoJSON for the bytes.
//
//   void to_json(nlohmann::ordered_json& j, const Job& job) {
//     j = base::RecordWriter()
//             .Field("status", job.Status)
//             .Field("error", job.Error)  // std::optional<std::string>: null when none
//             .OmitEmpty("note", job.Note)
//             .Done();
//   }

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T, typename A>
struct IsList<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace detail

// The JSON value of v: a string, a bool, a number; an empty std::optional as
// null, a full one as its value; a std::vector as an array; a
// std::map<std::string, T> as an object in key order (std::string orders by
// bytes); an nlohmann value as it is (a map-backed object keeps its sorted
// keys); any other type, such as a nested record, through its
// to_json(nlohmann::ordered_json&, const T&).
template <typename T>
nlohmann::ordered_json RecordValue(const T& v) {
  using J = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, J>) {
    return v;
  } else if constexpr (nlohmann::detail::is_basic_json<T>::value) {
    return J(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return J(std::string(std::string_view(v)));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::nullptr_t>) {
    return J(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    return v.has_value() ? RecordValue(*v) : J(nullptr);
  } else if constexpr (detail::IsList<T>::value) {
    J out = J::array();
    for (const auto& e : v) out.push_back(RecordValue(e));
    return out;
  } else if constexpr (detail::IsStringMap<T>::value) {
    J out = J::object();
    auto& members = out.template get_ref<J::object_t&>();
    // The keys come sorted and unique, so they are appended without the
    // ordered map's linear search for an existing key.
    for (const auto& [key, e] : v) members.emplace_back(key, RecordValue(e));
    return out;
  } else {
    return J(v);
  }
}

// Whether v is left out by OmitEmpty: "", 0, false, null, an empty list or
// map, and an empty std::optional. A full std::optional of a list or map is
// empty when it has no entries; of anything else it is a value that was set
// and is written even when it holds 0 or "". A nested record is never empty.
template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (nlohmann::detail::is_basic_json<T>::value) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.template get_ref<const typename T::string_t&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    if (v.is_boolean()) return !v.template get<bool>();
    if (v.is_number()) return v.template get<double>() == 0;
    return false;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else if constexpr (detail::IsOptional<T>::value) {
    using V = typename T::value_type;
    if (!v.has_value()) return true;
    if constexpr (detail::IsList<V>::value || detail::IsStringMap<V>::value) return v->empty();
    return false;
  } else if constexpr (detail::IsList<T>::value || detail::IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

// Builds one record's object. Each key is added once.
class RecordWriter {
 public:
  // Writes key always.
  template <typename T>
  RecordWriter& Field(std::string_view key, const T& v) {
    obj_[std::string(key)] = RecordValue(v);
    return *this;
  }
  // Writes key unless IsEmptyValue(v).
  template <typename T>
  RecordWriter& OmitEmpty(std::string_view key, const T& v) {
    if (!IsEmptyValue(v)) Field(key, v);
    return *this;
  }
  // The object; the writer is left empty.
  nlohmann::ordered_json Done() { return std::exchange(obj_, nlohmann::ordered_json::object()); }

 private:
  nlohmann::ordered_json obj_ = nlohmann::ordered_json::object();
};

// The bytes of a JSON reply: GoJSON of v, or "" when v cannot be written (a
// NaN or infinite number), so the reply goes out with an empty body.
std::string ReplyJSON(const nlohmann::ordered_json& v);
std::string ReplyJSON(const nlohmann::json& v);

}  // namespace base

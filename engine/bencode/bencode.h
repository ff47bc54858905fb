#pragma once
// Bencoding, the serialisation of the BitTorrent protocol: a dynamically
// typed value tree and its encoder and decoder.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kestrune::bencode {

class Value;
using List = std::vector<Value>;
// Keys in ascending byte order, as they are written.
using Dict = std::map<std::string, Value>;

// One value: absent, an integer, a byte string, a list or a dictionary; a
// boolean or a float may be built too, for the encoder to refuse or convert.
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Dict>;

  Value() = default;  // absent
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Any signed integer, or an unsigned one narrower than 64 bits; not a
  // character, which would silently become its code.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && (std::signed_integral<I> || sizeof(I) < 8))
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Dict d) : v_(std::move(d)) {}

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v_); }
  // The held kind, or null when the value is of another kind.
  const std::int64_t* Int() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* Str() const { return std::get_if<std::string>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Dict* AsDict() const { return std::get_if<Dict>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  Dict* AsDict() { return std::get_if<Dict>(&v_); }
  const Variant& variant() const { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

// Deepest nesting of lists and dictionaries that Decode accepts.
inline constexpr int kMaxDepth = 512;

// The whole tree's bytes, or its first failure and no bytes. Dictionary
// entries whose value is absent are left out; an integral float is written as
// an integer.
base::Result<std::string> Encode(const Value& v);

// Exactly one value from the bytes; integers come back as 64-bit integers and
// strings as byte strings, so the tree encodes again unchanged.
base::Result<Value> Decode(std::string_view data);

}  // namespace kestrune::bencode

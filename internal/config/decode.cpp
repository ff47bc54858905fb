#include "internal/config/decode_internal.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace zelt::config {

namespace {

using json = nlohmann::json;

// A parsed value with what the messages need: the kind, a number's own
// literal and the members of an object in document order, duplicates kept.
struct Node {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_ = 0;
  double real = 0;
  std::string text{};  // a string's value or a float's literal
  std::vector<std::pair<std::string, Node>> members{};
};

class Builder : public nlohmann::json_sax<json> {
 public:
  bool null() override { return Add(Node{}); }
  bool boolean(bool v) override { return Add(Node{.kind = Node::Kind::Bool, .boolean = v}); }
  bool number_integer(number_integer_t v) override {
    return Add(Node{.kind = Node::Kind::Integer, .integer = v, .real = static_cast<double>(v)});
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Add(Node{.kind = Node::Kind::Unsigned, .unsigned_ = v, .real = static_cast<double>(v)});
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    return Add(Node{.kind = Node::Kind::Float, .real = v, .text = literal});
  }
  bool string(string_t& v) override { return Add(Node{.kind = Node::Kind::String, .text = std::move(v)}); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::Kind::Object); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Kind::Array); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos)
      what.remove_prefix(end + 2);
    error_ = what;
    return false;
  }

  Node& Root() { return root_; }
  const std::string& Error() const { return error_; }

 private:
  Node* Place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* parent = stack_.back();
    parent->members.emplace_back(parent->kind == Node::Kind::Object ? std::move(key_) : std::string(),
                                 std::move(n));
    return &parent->members.back().second;
  }
  bool Add(Node n) {
    Place(std::move(n));
    return true;
  }
  bool Open(Node::Kind kind) {
    stack_.push_back(Place(Node{.kind = kind}));
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;  // open objects and arrays; each lives in its parent's members
  std::string key_;
  std::string error_;
};

// Field names compare as Go folds them: ASCII case and the two non-ASCII
// letters whose case partners are ASCII (Kelvin sign, long s).
std::string Fold(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with("\u212A")) {
      out += 'K';
      i += 3;
    } else if (s.substr(i).starts_with("\u017F")) {
      out += 'S';
      i += 2;
    } else {
      char c = s[i++];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
    }
  }
  return out;
}

using Target = decltype(Field::target);

std::string TypeName(const Target& t) {
  struct {
    std::string operator()(std::int64_t*) const { return "int"; }
    std::string operator()(double*) const { return "float64"; }
    std::string operator()(bool*) const { return "bool"; }
    std::string operator()(std::string*) const { return "string"; }
    std::string operator()(const Record& r) const { return fmt::format("config.{}", r.type); }
  } name;
  return std::visit(name, t);
}

// The decoder's name for a value; a number going into a number field also shows its literal.
std::string ValueName(const Node& n, bool numberTarget) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "bool";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
    case Node::Kind::Integer:
      return numberTarget ? fmt::format("number {}", n.integer) : "number";
    case Node::Kind::Unsigned:
      return numberTarget ? fmt::format("number {}", n.unsigned_) : "number";
    case Node::Kind::Float:
      return numberTarget ? "number " + n.text : "number";
  }
  return "";
}

class Decoder {
 public:
  base::Result<void> Into(const Node& n, const Target& t) {
    if (n.kind == Node::Kind::Null) return base::Ok();
    if (auto* p = std::get_if<std::int64_t*>(&t)) {
      if (n.kind == Node::Kind::Integer) {
        **p = n.integer;
        return base::Ok();
      }
      if (n.kind == Node::Kind::Unsigned &&
          n.unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        **p = static_cast<std::int64_t>(n.unsigned_);
        return base::Ok();
      }
      return Mismatch(n, t, true);
    }
    if (auto* p = std::get_if<double*>(&t)) {
      bool number = n.kind == Node::Kind::Integer || n.kind == Node::Kind::Unsigned || n.kind == Node::Kind::Float;
      if (!number) return Mismatch(n, t, true);
      **p = n.real;
      return base::Ok();
    }
    if (auto* p = std::get_if<bool*>(&t)) {
      if (n.kind != Node::Kind::Bool) return Mismatch(n, t, false);
      **p = n.boolean;
      return base::Ok();
    }
    if (auto* p = std::get_if<std::string*>(&t)) {
      if (n.kind != Node::Kind::String) return Mismatch(n, t, false);
      **p = n.text;
      return base::Ok();
    }
    const Record& rec = std::get<Record>(t);
    if (n.kind != Node::Kind::Object) return Mismatch(n, t, false);
    for (const auto& [key, value] : n.members) {
      const Field* field = Find(rec, key);
      if (field == nullptr) continue;
      std::string_view outer = std::exchange(struct_, rec.type);
      path_.push_back(field->key);
      auto r = Into(value, field->target);
      path_.pop_back();
      struct_ = outer;
      if (!r) return r;
    }
    return base::Ok();
  }

 private:
  static const Field* Find(const Record& rec, std::string_view key) {
    const std::string folded = Fold(key);
    for (const auto& f : rec.fields)
      if (Fold(f.key) == folded) return &f;
    return nullptr;
  }

  std::unexpected<base::Error> Mismatch(const Node& n, const Target& t, bool numberTarget) const {
    const std::string value = ValueName(n, numberTarget);
    if (path_.empty())
      return base::Errorf("json: cannot unmarshal {} into Go value of type {}", value, TypeName(t));
    return base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value, struct_,
                        fmt::join(path_, "."), TypeName(t));
  }

  std::string_view struct_;              // the record holding the field being decoded
  std::vector<std::string_view> path_;   // JSON keys from the root to that field
};

}  // namespace

base::Result<void> Decode(std::string_view json, const Record& root) {
  Builder builder;
  if (!json::sax_parse(json, &builder, json::input_format_t::json, /*strict=*/true))
    return base::Errorf("{}", builder.Error());
  return Decoder().Into(builder.Root(), Target(root));
}

}  // namespace zelt::config

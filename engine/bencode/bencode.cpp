/*
 * Turns a value tree into bencoded bytes and reads such bytes back into a tree. Encoding visits
 * the kind each value holds and appends to one shared string, recursing through Put for lists and
 * dictionaries. Decoding moves one position over the caller's bytes: Next picks a reader by the
 * first byte, and the container readers call Next again for their contents. The first failure
 * travels up unchanged as the result, and whatever was built by then is dropped.
 */
#include "engine/bencode/bencode.h"

#include <cmath>
#include <limits>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace kestrune::bencode {

namespace {

using base::Errorf;

void AppendString(std::string& out, std::string_view s) {
  // The length counts bytes, not characters, so zero bytes and broken UTF-8 pass through
  // unchanged; an empty string becomes 0: with nothing after it.
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

struct Encoder {
  std::string out;

  base::Result<void> Put(const Value& v) {
    // Every kind the variant can hold has its own exact PutOne overload, so a bool reaches the
    // refusal below instead of converting to an integer.
    return std::visit([this](const auto& x) { return PutOne(x); }, v.variant());
  }

  base::Result<void> PutOne(std::int64_t i) {
    out += 'i';
    out += std::to_string(i);
    out += 'e';
    return base::Ok();
  }
  // NaN fails the first test because it differs from itself, and the infinities fail the range
  // test. The lower bound is included since -2^63 is a valid int64, so the cast below is always in
  // range.
  base::Result<void> PutOne(double d) {
    // 2^63 is the first double past int64; beyond it no integer exists to write.
    if (d != std::trunc(d) || !(d >= -0x1p63 && d < 0x1p63)) {
      return Errorf("bencode: non-integer number {}", base::FormatFloat(d, 'g'));
    }
    return PutOne(static_cast<std::int64_t>(d));
  }
  base::Result<void> PutOne(const std::string& s) {
    AppendString(out, s);
    return base::Ok();
  }
  base::Result<void> PutOne(const List& l) {
    out += 'l';
    for (const Value& e : l) {
      if (auto r = Put(e); !r) return r;
    }
    out += 'e';
    return base::Ok();
  }
  base::Result<void> PutOne(const Dict& d) {
    out += 'd';
    for (const auto& [k, v] : d) {
      // The test must come before the key is written, or a key would stand without a value.
      if (v.IsAbsent()) continue;
      AppendString(out, k);
      if (auto r = Put(v); !r) return r;
    }
    out += 'e';
    return base::Ok();
  }
  base::Result<void> PutOne(bool) { return Errorf("bencode: cannot encode bool"); }
  base::Result<void> PutOne(std::monostate) { return Errorf("bencode: cannot encode <nil>"); }
};

// A byte as Go's %q shows it: a single-quoted character with Go's escapes.
std::string QuoteByte(unsigned char b) {
  switch (b) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (b >= 0x20 && b < 0x7f) return std::string{'\'', static_cast<char>(b), '\''};
  // The byte is read as the character of the same number; those below 0xa1 and
  // the soft hyphen do not print.
  if (b < 0x80) return fmt::format("'\\x{:02x}'", b);
  if (b < 0xa1 || b == 0xad) return fmt::format("'\\u{:04x}'", b);
  std::string out = "'";
  base::AppendRune(out, b);
  return out + "'";
}

// An optionally signed decimal at the front of text; what follows its digits is ignored.
base::Result<std::int64_t> LenientInt(std::string_view text) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  // A negative number may reach 2^63, one more than a positive one, so that the smallest int64 can
  // be read.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const std::size_t start = i;
  std::uint64_t mag = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, so mag never wraps. With the positive limit and mag at
    // 922337203685477580, a digit 7 gives a bound of exactly that and passes; a digit 8 gives
    // 922337203685477579 and is refused.
    if (mag > (limit - d) / 10) return Errorf("bencode: number {} out of range", base::Quote(text));
    mag = mag * 10 + d;
  }
  if (i == start) return Errorf("bencode: number {} has no digits", base::Quote(text));
  // Negated while still unsigned: 2^63 has no positive int64 to negate, but 0 - 2^63 wraps to
  // 2^63, which casts to the smallest int64.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

// On success each value reader leaves pos just past what it read, which is what lets the callers
// chain them.
struct Decoder {
  std::string_view in;
  std::size_t pos = 0;

  base::Result<Value> Next(int depth) {
    if (pos >= in.size()) return Errorf("bencode: truncated");
    const char c = in[pos];
    if (c >= '0' && c <= '9') return String();
    if (c == 'i') return Integer();
    if (c == 'l' || c == 'd') {
      // depth counts the containers already open, so 512 nested lists are read and the 513th is
      // refused before any recursion into it.
      if (depth >= kMaxDepth) return Errorf("bencode: nesting deeper than {} levels", kMaxDepth);
      ++pos;
      return c == 'l' ? ListOf(depth + 1) : DictOf(depth + 1);
    }
    return Errorf("bencode: bad type byte {}", QuoteByte(static_cast<unsigned char>(c)));
  }

  base::Result<Value> String() {
    const std::size_t colon = in.find(':', pos);
    if (colon == std::string_view::npos) return Errorf("bencode: bad string length");
    auto n = LenientInt(in.substr(pos, colon - pos));
    if (!n) return std::unexpected(n.error());
    // Compared against what is left, so that no length can overflow.
    if (static_cast<std::uint64_t>(*n) > in.size() - colon - 1) return Errorf("bencode: string overruns buffer");
    pos = colon + 1 + static_cast<std::size_t>(*n);
    return Value(in.substr(colon + 1, static_cast<std::size_t>(*n)));
  }

  base::Result<Value> Integer() {
    const std::size_t e = in.find('e', pos + 1);
    if (e == std::string_view::npos) return Errorf("bencode: unterminated int");
    auto n = LenientInt(in.substr(pos + 1, e - pos - 1));
    if (!n) return std::unexpected(n.error());
    pos = e + 1;
    return Value(*n);
  }

  // True, past it, when an 'e' stands at the position; nothing left is truncation.
  base::Result<bool> AtEnd() {
    if (pos >= in.size()) return Errorf("bencode: truncated");
    if (in[pos] != 'e') return false;
    ++pos;
    return true;
  }

  base::Result<Value> ListOf(int depth) {
    List out;
    for (;;) {
      auto end = AtEnd();
      if (!end) return std::unexpected(end.error());
      if (*end) return Value(std::move(out));
      auto v = Next(depth);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
  }

  base::Result<Value> DictOf(int depth) {
    Dict out;
    for (;;) {
      auto end = AtEnd();
      if (!end) return std::unexpected(end.error());
      if (*end) return Value(std::move(out));
      auto k = Next(depth);
      if (!k) return k;
      if (!k->Str()) return Errorf("bencode: non-string dict key");
      auto v = Next(depth);
      if (!v) return v;
      // A repeated key keeps its last value. The map also sorts, so input with unordered keys
      // encodes again in ascending order, not in its own.
      out.insert_or_assign(*k->Str(), std::move(*v));
    }
  }
};

}  // namespace

base::Result<std::string> Encode(const Value& v) {
  Encoder e;
  if (auto r = e.Put(v); !r) return std::unexpected(r.error());
  return std::move(e.out);
}

base::Result<Value> Decode(std::string_view data) {
  Decoder d{data};
  auto v = d.Next(0);
  if (!v) return v;
  if (d.pos < data.size()) return Errorf("bencode: {} trailing bytes", data.size() - d.pos);
  return v;
}

}  // namespace kestrune::bencode

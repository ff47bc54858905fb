/*
 * Checks JSON and slices it with a single forward cursor, the Scanner, without building a tree.
 * ValidJSON runs the Scanner over one value. ScanRawObject walks the top-level members itself
 * through ScanMembers, uses Scanner::Value to step over each value, and turns to Elements when the
 * chosen key holds an array. Keys are decoded into strings of their own, while values and elements
 * stay views into the caller's buffer. A failed step returns false up the chain and leaves the
 * cursor where it stopped, which becomes the offset in the error.
 */
#include "base/json_raw.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/utf8.h"

namespace base {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up are marked plain, which is why UTF-8 passes unchecked; control bytes stay
  // false from the initialisation above.
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// A cursor over the text; every read is checked against its end.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), n_(text.size()) {}

  std::size_t Pos() const { return i_; }
  bool AtEnd() const { return i_ == n_; }
  bool At(char c) const { return i_ < n_ && p_[i_] == c; }
  bool Take(char c) {
    if (!At(c)) return false;
    ++i_;
    return true;
  }
  void SkipSpace() {
    while (i_ < n_ && IsSpace(p_[i_])) ++i_;
  }

  // A string literal starting at the cursor.
  bool String() {
    if (!Take('"')) return false;
    while (i_ < n_) {
      while (i_ < n_ && kPlain[static_cast<unsigned char>(p_[i_])]) ++i_;
      if (i_ == n_) return false;
      const char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return false;  // a control byte
      if (++i_ == n_) return false;
      switch (p_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          // The cursor is on the u, so the u and four hex digits need 5 bytes; checking first
          // keeps the loop below inside the text.
          if (n_ - i_ < 5) return false;
          for (std::size_t k = 1; k <= 4; ++k) {
            if (!IsHexDigit(p_[i_ + k])) return false;
          }
          i_ += 5;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // One value of any kind, with white space before it, inside depth open
  // arrays and objects. Iterative, so that depth costs no stack.
  bool Value(std::size_t depth) {
    // The stack is shared by all calls on one Scanner, so a failed call may leave entries behind,
    // while its capacity is kept from one element to the next.
    closers_.clear();
    for (;;) {
      SkipSpace();
      if (AtEnd()) return false;
      switch (p_[i_]) {
        case '{':
        case '[': {
          // Tested before the push, so with depth 2 at most kMaxJSONDepth - 2 containers can be
          // open here.
          if (depth + closers_.size() >= kMaxJSONDepth) return false;
          const bool object = p_[i_++] == '{';
          closers_.push_back(object ? '}' : ']');
          SkipSpace();
          // An empty container is recognised only here, right after its opening bracket. After a
          // comma a value or key is required, which is how [1,] and {"a":1,} fail.
          if (Take(closers_.back())) {
            closers_.pop_back();
            break;
          }
          // The key and colon are consumed before looping, so the top of the loop always expects a
          // value, in arrays and objects alike.
          if (object && !Key()) return false;
          continue;
        }
        case '"':
          if (!String()) return false;
          break;
        case 't':
          if (!Word("true")) return false;
          break;
        case 'f':
          if (!Word("false")) return false;
          break;
        case 'n':
          if (!Word("null")) return false;
          break;
        default:
          if (!Number()) return false;
      }
      // A value has ended: close the containers it ends, then go on to the
      // next element or member.
      for (;;) {
        // The outermost value is complete. What follows it is left for the caller to judge: for "1
        // 2" this returns true with the cursor after the 1.
        if (closers_.empty()) return true;
        SkipSpace();
        if (Take(closers_.back())) {
          closers_.pop_back();
          continue;
        }
        if (!Take(',')) return false;
        if (closers_.back() == '}' && !Key()) return false;
        break;
      }
    }
  }

 private:
  // A member's key and its colon, with white space around.
  bool Key() {
    SkipSpace();
    if (!String()) return false;
    SkipSpace();
    return Take(':');
  }

  bool Word(std::string_view word) {
    // On a mismatch the cursor stays at the start of the word, so the reported offset points
    // there. For "truex" the word matches and the x is left over for the caller to refuse.
    if (n_ - i_ < word.size() || std::memcmp(p_ + i_, word.data(), word.size()) != 0) return false;
    i_ += word.size();
    return true;
  }

  bool Digits() {
    if (i_ == n_ || !IsDigit(p_[i_])) return false;
    while (i_ < n_ && IsDigit(p_[i_])) ++i_;
    return true;
  }

  // Takes the longest number at the cursor. In "01" it stops after the 0 and succeeds; the 1 is
  // then refused as text where a comma, a closing bracket or the end should be.
  bool Number() {
    Take('-');
    if (Take('0')) {
      // No further integer digits after a leading zero.
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (At('e') || At('E')) {
      ++i_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::vector<char> closers_;  // the closing bracket of each open container
};

// Expects four hex digits that String() has already checked. Setting bit 0x20 turns A to F into a
// to f, so 00E9 and 00e9 both give 233.
unsigned Hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s.substr(0, 4)) {
    v = v * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The text of a key that String() accepted, given without its quotes.
std::string DecodeKey(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c != '\\') {
      // Decoded and written again rune by rune instead of copied, because String() lets malformed
      // UTF-8 through.
      std::size_t width;
      AppendRune(out, DecodeRune(raw.substr(i), &width));
      i += width;
      continue;
    }
    // Another byte must exist, since String() never accepts a lone backslash at the end.
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: out += e; continue;
    }
    char32_t r = Hex4(raw.substr(i));
    i += 4;
    if (r >= 0xD800 && r < 0xDC00 && raw.size() - i >= 6 && raw[i] == '\\' && raw[i + 1] == 'u') {
      const unsigned low = Hex4(raw.substr(i + 2));
      if (low >= 0xDC00 && low < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    AppendRune(out, r >= 0xD800 && r < 0xE000 ? kRuneError : r);
  }
  return out;
}

// The elements of the array at the cursor, inside the top-level object.
bool Elements(Scanner& s, std::string_view body, std::vector<std::string_view>& out) {
  s.Take('[');
  s.SkipSpace();
  if (s.Take(']')) return true;
  for (;;) {
    s.SkipSpace();
    const std::size_t start = s.Pos();
    // The object and this array are already open, hence 2.
    if (!s.Value(2)) return false;
    out.push_back(body.substr(start, s.Pos() - start));
    s.SkipSpace();
    if (s.Take(']')) return true;
    if (!s.Take(',')) return false;
  }
}

bool ScanMembers(Scanner& s, std::string_view body, std::string_view array_key, KeyMatch match,
                 RawObject& out) {
  s.SkipSpace();
  if (!s.Take('{')) return false;
  s.SkipSpace();
  if (s.Take('}')) return true;
  for (;;) {
    s.SkipSpace();
    const std::size_t key_at = s.Pos();
    if (!s.String()) return false;
    // Skips the opening quote and leaves out the closing one: both are inside the scanned span, so
    // its length shrinks by 2.
    std::string key = DecodeKey(body.substr(key_at + 1, s.Pos() - key_at - 2));
    s.SkipSpace();
    if (!s.Take(':')) return false;
    s.SkipSpace();
    const std::size_t value_at = s.Pos();
    const bool chosen = match == KeyMatch::kExact ? key == array_key : EqualFoldASCII(key, array_key);
    // Cleared on each match, so a later "docs":"x" discards the elements of an earlier "docs":[1].
    if (chosen) out.Elements.reset();
    if (chosen && s.At('[')) {
      if (!Elements(s, body, out.Elements.emplace())) return false;
    } else if (!s.Value(1)) {
      return false;
    }
    out.Members.push_back({std::move(key), body.substr(value_at, s.Pos() - value_at)});
    s.SkipSpace();
    if (s.Take('}')) return true;
    if (!s.Take(',')) return false;
  }
}

}  // namespace

bool ValidJSON(std::string_view text) {
  Scanner s(text);
  if (!s.Value(0)) return false;
  s.SkipSpace();
  return s.AtEnd();
}

Result<RawObject> ScanRawObject(std::string_view body, std::string_view array_key, KeyMatch match) {
  Scanner s(body);
  RawObject out;
  bool ok = ScanMembers(s, body, array_key, match, out);
  if (ok) {
    s.SkipSpace();
    ok = s.AtEnd();
  }
  // For {"a":tru} the scan stops at the t, so the offset is 5.
  if (!ok) return Errorf("invalid JSON at byte offset {}", s.Pos());
  return out;
}

const RawMember* FindFold(const std::vector<RawMember>& members, std::string_view key) {
  // Walks backwards, so the first match met is the last in the text.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (EqualFoldASCII(it->Key, key)) return &*it;
  }
  return nullptr;
}

}  // namespace base

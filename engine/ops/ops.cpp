/*
 * Signs, checks and encodes operations, alone and in lists. Sign and Valid both work on the text
 * that SignedMessage builds, so a signature holds only while those fields stay as they were.
 * ParallelValid spreads Valid over threads and lets readers wait for single results. Lists are
 * written as text by EncodeList and read back by a streaming reader that hands over one operation
 * at a time, without building the whole JSON document.
 */
#include "engine/ops/ops.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::ops {

namespace {

using json = nlohmann::json;

// An absent or null key leaves out as it was, so a field missing from the JSON keeps the default
// of a new Op.
base::Result<void> ReadText(const json& v, const char* key, std::string& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errorf("operation: {} is not a string", key);
  out = it->get<std::string>();
  return base::Ok();
}

// Integers only: a fraction or a value past 64 bits would change on the way in.
base::Result<void> ReadInt(const json& v, const char* key, std::int64_t& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return base::Ok();
  // The library counts unsigned numbers as integers too, and parses any non-negative literal as
  // unsigned. This branch therefore takes negative numbers and signed values built in code.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return base::Ok();
  }
  // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast and is
  // refused.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return base::Ok();
  }
  return base::Errorf("operation: {} is not a 64-bit integer", key);
}

}  // namespace

// The exact bytes under a signature: any change of order, separator or number format makes
// existing signatures fail. The body comes last with no newline after it, so newlines inside it do
// not move another field.
std::string SignedMessage(std::string_view node_id, std::int64_t seq, std::int64_t ts,
                          std::string_view type, std::string_view body) {
  std::string m;
  // The 48 covers two 64-bit integers of at most 20 characters each and the five newlines, 45 in
  // all.
  m.reserve(kSignatureTag.size() + node_id.size() + type.size() + body.size() + 48);
  m.append(kSignatureTag).push_back('\n');
  m.append(node_id).push_back('\n');
  m.append(std::to_string(seq)).push_back('\n');
  m.append(std::to_string(ts)).push_back('\n');
  m.append(type).push_back('\n');
  m.append(body);
  return m;
}

std::string SignedMessage(const Op& op) {
  return SignedMessage(op.NodeID, op.Seq, op.TS, op.Type, op.Body);
}

// Every other field must be final before this call, apart from Pubkey, which is not part of the
// message but which Valid needs. On failure Sig keeps its old value.
base::Result<void> Sign(Op& op, std::string_view seed) {
  auto sig = keys::SignOp(seed, SignedMessage(op));
  if (!sig) return std::unexpected(sig.error());
  op.Sig = util::ToHex(*sig);
  return base::Ok();
}

bool Valid(const Op& op) {
  auto pub = util::FromHex(op.Pubkey);
  if (!pub || pub->size() != keys::kPublicKeySize) return false;
  // Ties the key to the claimed node: a signature that verifies under the enclosed key still fails
  // if that key's fingerprint is not NodeID.
  if (keys::Fingerprint(*pub) != op.NodeID) return false;
  auto sig = util::FromHex(op.Sig);
  if (!sig) return false;
  return keys::VerifyOp(*pub, SignedMessage(op), *sig);
}

// Holds only a span, so the operations must stay in place and unchanged while they are being
// checked. The chunk count rounds up: with chunks of 4, ten operations would make (10 + 3) / 4 = 3
// chunks, the last one of two.
ParallelValid::ParallelValid(std::span<const Op> list, unsigned threads)
    : list_(list),
      valid_(std::make_unique<bool[]>(list.size())),
      done_(std::make_unique<std::atomic<bool>[]>((list.size() + kChunk - 1) / kChunk)) {
  const std::size_t chunks = (list.size() + kChunk - 1) / kChunk;
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of one.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // One chunk is not worth a thread.
  if (chunks <= 1) {
    // Runs on the calling thread, so a short or empty list is finished when the constructor
    // returns.
    Work();
    return;
  }
  const std::size_t n = std::min<std::size_t>(threads, chunks);
  threads_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // No more threads to be had (a loaded machine): what the started ones
    // do not take is checked here.
    Work();
  }
}

ParallelValid::~ParallelValid() = default;

void ParallelValid::Work() {
  const std::size_t chunks = (list_.size() + kChunk - 1) / kChunk;
  // fetch_add gives each chunk to exactly one thread. The counter ends above chunks, once for each
  // thread that finds nothing left.
  for (std::size_t c = next_.fetch_add(1); c < chunks; c = next_.fetch_add(1)) {
    const std::size_t end = std::min(list_.size(), (c + 1) * kChunk);
    // Elements of a bool array are separate objects, so threads may write neighbouring results at
    // once; the packed bits of a vector<bool> would not allow that.
    for (std::size_t i = c * kChunk; i < end; ++i) valid_[i] = Valid(list_[i]);
    // The release store comes after the chunk's results and pairs with the acquire in the readers:
    // whoever sees done also sees valid_. The notification must follow the store, or a waiter
    // could wake, still read false and sleep on.
    done_[c].store(true, std::memory_order_release);
    done_[c].notify_all();
  }
}

// Blocks until the whole chunk of i is checked, not just i. The index must be below the list's
// size.
bool ParallelValid::operator[](std::size_t i) const {
  done_[i / kChunk].wait(false, std::memory_order_acquire);
  return valid_[i];
}

// Tells without blocking whether operator[] would return at once.
bool ParallelValid::Known(std::size_t i) const { return done_[i / kChunk].load(std::memory_order_acquire); }

// Waits for each chunk in turn, so it returns only when the whole list is checked.
std::size_t ParallelValid::InvalidCount() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < list_.size(); ++i) n += (*this)[i] ? 0 : 1;
  return n;
}

nlohmann::ordered_json ToJSON(const Op& op) {
  nlohmann::ordered_json v;
  v["node_id"] = op.NodeID;
  v["seq"] = op.Seq;
  v["ts"] = op.TS;
  v["type"] = op.Type;
  v["body"] = op.Body;
  v["sig"] = op.Sig;
  v["pubkey"] = op.Pubkey;
  return v;
}

base::Result<Op> FromJSON(const json& v) {
  if (!v.is_object()) return base::Errorf("operation: not a JSON object");
  Op op;
  // All seven reads run before the loop looks at them; the first failure in this order is the one
  // reported.
  for (auto r :
       {ReadText(v, "node_id", op.NodeID), ReadInt(v, "seq", op.Seq), ReadInt(v, "ts", op.TS),
        ReadText(v, "type", op.Type), ReadText(v, "body", op.Body), ReadText(v, "sig", op.Sig),
        ReadText(v, "pubkey", op.Pubkey)}) {
    if (!r) return std::unexpected(r.error());
  }
  return op;
}

std::string EncodeOp(const Op& op) {
  // Written field by field: building the JSON value first costs more than the
  // text, and every field is a string or an integer, which GoJSON would write
  // the same way.
  std::string out;
  // An estimate: the 128 covers keys and numbers, while escaping can make the strings longer than
  // their sizes.
  out.reserve(op.NodeID.size() + op.Type.size() + op.Body.size() + op.Sig.size() + op.Pubkey.size() + 128);
  out += "{\"node_id\":";
  out += base::GoJSONString(op.NodeID);
  out += ",\"seq\":";
  out += std::to_string(op.Seq);
  out += ",\"ts\":";
  out += std::to_string(op.TS);
  out += ",\"type\":";
  out += base::GoJSONString(op.Type);
  out += ",\"body\":";
  out += base::GoJSONString(op.Body);
  out += ",\"sig\":";
  out += base::GoJSONString(op.Sig);
  out += ",\"pubkey\":";
  out += base::GoJSONString(op.Pubkey);
  out += '}';
  return out;
}

base::Result<std::string> EncodeList(std::span<const Op> list) {
  std::string out = "[";
  for (const Op& op : list) {
    // Only the opening bracket is there before the first operation, so a longer text needs a
    // comma. An empty list gives "[]".
    if (out.size() > 1) out += ',';
    out += EncodeOp(op);
  }
  out += ']';
  return out;
}

namespace {

// The fields of an operation's JSON form, in the order FromJSON reads them.
enum field : int { kNodeID, kSeq, kTS, kType, kBody, kSig, kPubkey, kFields, kOther = kFields };
// Indexed by the enum above, so both must keep the same order.
constexpr const char* kFieldNames[kFields] = {"node_id", "seq", "ts", "type", "body", "sig", "pubkey"};

bool isInt(int f) { return f == kSeq || f == kTS; }

// Reads a list of operations as FromJSON reads each one: a key given twice
// counts as its last value, keys it does not know are passed over whatever
// they hold.
class listReader final : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to the function, which must outlive the reader.
  explicit listReader(const std::function<void(Op&&)>& each) : each_(each) {}

  std::optional<base::Error> failure;
  std::size_t count = 0;

  bool null() override {
    if (depth_ == 0) return true;  // an empty list may travel as null
    // Null puts the field back to its default, so that an earlier value under the same key does
    // not survive.
    return value([&](int f) {
      if (isInt(f)) {
        (f == kSeq ? op_.Seq : op_.TS) = 0;
      } else {
        text(f).clear();
      }
      return true;
    });
  }
  bool boolean(bool) override { return value([](int) { return false; }); }
  bool number_integer(number_integer_t v) override {
    return value([&](int f) { return isInt(f) && setInt(f, v); });
  }
  // Non-negative literals arrive here and negative ones in number_integer. A literal too large for
  // 64 bits arrives as a float and is refused there.
  bool number_unsigned(number_unsigned_t v) override {
    return value([&](int f) {
      return isInt(f) && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
             setInt(f, static_cast<std::int64_t>(v));
    });
  }
  bool number_float(number_float_t, const string_t&) override { return value([](int) { return false; }); }
  bool string(string_t& v) override {
    return value([&](int f) {
      if (isInt(f)) return false;
      text(f) = std::move(v);
      return true;
    });
  }
  bool binary(binary_t&) override { return value([](int) { return false; }); }
  bool key(string_t& k) override {
    // Keys deeper inside a passed-over value must not change the current field.
    if (depth_ == 2) {
      field_ = kOther;
      for (int f = 0; f < kFields; ++f) {
        if (k == kFieldNames[f]) field_ = f;
      }
    }
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1) {
      op_ = Op{};
      // One reader serves the whole list, so marks left by the previous operation are cleared.
      std::fill(std::begin(bad_), std::end(bad_), false);
      depth_ = 2;
      return true;
    }
    return open();
  }
  bool end_object() override {
    if (depth_ > 2) return close();
    // Judged only at the end, because a later duplicate may mend a bad value: "seq":"x" followed
    // by "seq":4 is accepted as 4.
    for (int f = 0; f < kFields; ++f) {
      if (bad_[f]) {
        return fail(std::string("operation: ") + kFieldNames[f] + (isInt(f) ? " is not a 64-bit integer" : " is not a string"));
      }
    }
    depth_ = 1;
    ++count;
    each_(std::move(op_));
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open();
  }
  bool end_array() override {
    if (depth_ > 2) return close();
    depth_ = 0;
    return true;
  }
  // Leaves failure unset, by which ForEachInList tells broken JSON from a well-formed text of the
  // wrong shape.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::string& text(int f) {
    switch (f) {
      case kNodeID: return op_.NodeID;
      case kType: return op_.Type;
      case kBody: return op_.Body;
      case kSig: return op_.Sig;
      default: return op_.Pubkey;
    }
  }
  bool setInt(int f, std::int64_t v) {
    (f == kSeq ? op_.Seq : op_.TS) = v;
    return true;
  }
  bool fail(std::string why) {
    failure = base::Error(std::move(why));
    return false;
  }
  // A scalar: the list itself, one of its elements, a field's value, or
  // something inside a value that is passed over. set says whether the
  // value suits the field; the last value of a field decides.
  template <typename F>
  bool value(F set) {
    if (depth_ == 0) return fail("operation list: not a JSON array");
    if (depth_ == 1) return fail("operation: not a JSON object");
    if (depth_ > 2 || field_ == kOther) return true;
    bad_[field_] = !set(field_);
    return true;
  }
  // An object or array that is neither the list nor one of its elements.
  bool open() {
    if (depth_ == 0) return fail("operation list: not a JSON array");
    if (depth_ == 1) return fail("operation: not a JSON object");
    // An object or array suits none of the known fields. Its contents are still walked: for
    // "body":{"a":[1]} the depth goes 2, 3, 4, 3, 2.
    if (depth_ == 2 && field_ != kOther) bad_[field_] = true;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const std::function<void(Op&&)>& each_;
  int depth_ = 0;  // 1 inside the list, 2 inside an operation, more inside a value passed over
  int field_ = kOther;
  bool bad_[kFields] = {};
  Op op_;
};

}  // namespace

// Operations before a faulty one have already been passed to each when the error returns, so a
// caller that needs all or nothing must collect them first, as ParseList does.
base::Result<std::size_t> ForEachInList(std::string_view text, const std::function<void(Op&&)>& each) {
  listReader r(each);
  if (!json::sax_parse(text, &r)) {
    if (r.failure) return std::unexpected(*r.failure);
    return base::Errorf("operation list: not valid JSON");
  }
  return r.count;
}

base::Result<std::vector<Op>> ParseList(std::string_view text) {
  std::vector<Op> out;
  auto n = ForEachInList(text, [&out](Op&& op) { out.push_back(std::move(op)); });
  if (!n) return std::unexpected(n.error());
  return out;
}

}  // namespace kestrune::ops

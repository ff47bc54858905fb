#include "engine/ops/ops.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::ops {

namespace {

using json = nlohmann::json;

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
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return base::Ok();
  }
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return base::Ok();
  }
  return base::Errorf("operation: {} is not a 64-bit integer", key);
}

}  // namespace

std::string SignedMessage(std::string_view node_id, std::int64_t seq, std::int64_t ts,
                          std::string_view type, std::string_view body) {
  std::string m;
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

base::Result<void> Sign(Op& op, std::string_view seed) {
  auto sig = keys::SignOp(seed, SignedMessage(op));
  if (!sig) return std::unexpected(sig.error());
  op.Sig = util::ToHex(*sig);
  return base::Ok();
}

bool Valid(const Op& op) {
  auto pub = util::FromHex(op.Pubkey);
  if (!pub || pub->size() != keys::kPublicKeySize) return false;
  if (keys::Fingerprint(*pub) != op.NodeID) return false;
  auto sig = util::FromHex(op.Sig);
  if (!sig) return false;
  return keys::VerifyOp(*pub, SignedMessage(op), *sig);
}

ParallelValid::ParallelValid(std::span<const Op> list, unsigned threads)
    : list_(list),
      valid_(std::make_unique<bool[]>(list.size())),
      done_(std::make_unique<std::atomic<bool>[]>((list.size() + kChunk - 1) / kChunk)) {
  const std::size_t chunks = (list.size() + kChunk - 1) / kChunk;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // One chunk is not worth a thread.
  if (chunks <= 1) {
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
  for (std::size_t c = next_.fetch_add(1); c < chunks; c = next_.fetch_add(1)) {
    const std::size_t end = std::min(list_.size(), (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) valid_[i] = Valid(list_[i]);
    done_[c].store(true, std::memory_order_release);
    done_[c].notify_all();
  }
}

bool ParallelValid::operator[](std::size_t i) const {
  done_[i / kChunk].wait(false, std::memory_order_acquire);
  return valid_[i];
}

bool ParallelValid::Known(std::size_t i) const { return done_[i / kChunk].load(std::memory_order_acquire); }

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
    if (out.size() > 1) out += ',';
    out += EncodeOp(op);
  }
  out += ']';
  return out;
}

base::Result<std::vector<Op>> ParseList(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return base::Errorf("operation list: not valid JSON");
  // An empty list may travel as null.
  if (v.is_null()) return std::vector<Op>{};
  if (!v.is_array()) return base::Errorf("operation list: not a JSON array");
  std::vector<Op> out;
  out.reserve(v.size());
  for (const json& e : v) {
    auto op = FromJSON(e);
    if (!op) return std::unexpected(op.error());
    out.push_back(std::move(*op));
  }
  return out;
}

}  // namespace kestrune::ops

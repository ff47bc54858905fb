/*
 * Reads the fields of an operation body, turning what is absent or of the wrong type into a
 * default value instead of an error. The layer check builds on the text and number readers and
 * ends by computing a Merkle root from the layer and comparing it with the body's hash. Nothing is
 * kept between calls, so a result depends on the body alone.
 */
#include "engine/repo/op_body_internal.h"

#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/lenient_json.h"
#include "engine/merkle/merkle.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace kestrune::repo {

namespace {
using json = nlohmann::json;

// The pointer leads into body and is valid no longer than body is.
const json* Field(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}
}  // namespace

std::string bodyText(const json& body, std::string_view key) { return base::lenient::Str(body, key); }

std::int64_t bodyInt(const json& body, std::string_view key) {
  const json* v = Field(body, key);
  if (!v || !v->is_number()) return 0;
  // An unsigned number also counts as an integer in nlohmann::json, so it is tested first; a value
  // above 2^63 - 1 would otherwise turn negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  const double d = std::trunc(v->get<double>());
  // 2^63 is exact in a double; every double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return 0;
  return static_cast<std::int64_t>(d);
}

bool bodyFlag(const json& body, std::string_view key) { return base::lenient::Bool(body, key); }

std::optional<std::string> metaValue(const json& body) {
  const json* v = Field(body, "value");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // The number 5 and the string "5" end up as the same text.
  auto text = base::GoJSON(*v);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::string> verifiedLayer(const json& body) {
  const std::string b64 = bodyText(body, "layer_b64");
  if (b64.empty()) return std::nullopt;
  auto layer = util::Base64Decode(b64);
  if (!layer) return std::nullopt;
  const std::string hash = bodyText(body, "hash");
  if (!util::IsHash(hash)) return std::nullopt;
  const std::string root = *util::FromHex(hash);
  const std::int64_t length = bodyInt(body, "length");
  const std::int64_t piece_length = bodyInt(body, "piece_length");
  if (piece_length < merkle::kBlockSize || (piece_length & (piece_length - 1)) != 0)
    return std::nullopt;
  if (length <= piece_length) return std::nullopt;
  // Rounds up without the overflow that adding piece_length - 1 first could cause: a length of 2.5
  // pieces gives 2 + 1 = 3.
  const std::int64_t pieces = length / piece_length + (length % piece_length != 0);
  // Keeps the copies below inside layer and bounds the allocation by the bytes the body really
  // carried.
  if (layer->size() != static_cast<std::size_t>(pieces) * sizeof(merkle::Hash)) return std::nullopt;
  std::vector<merkle::Hash> roots(static_cast<std::size_t>(pieces));
  for (std::size_t i = 0; i < roots.size(); ++i) {
    std::copy_n(layer->data() + i * sizeof(merkle::Hash), sizeof(merkle::Hash),
                reinterpret_cast<char*>(roots[i].data()));
  }
  const merkle::Hash got =
      merkle::MerkleRoot(roots, merkle::ZeroSubtreeRoot(piece_length / merkle::kBlockSize));
  if (merkle::Bytes(got) != root) return std::nullopt;
  return std::move(*layer);
}

}  // namespace kestrune::repo

// Single operations in JSON from peers: what reads writes back to JSON that
// reads the same.
#include <nlohmann/json.hpp>

#include "engine/ops/ops.h"
#include "fuzz/fuzz.h"

using namespace kestrune;
using zelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json v = nlohmann::json::parse(zelt::fuzz::Bytes(data, size), nullptr, false);
  if (v.is_discarded()) return 0;
  auto op = ops::FromJSON(v);
  if (!op) return 0;
  auto again = ops::FromJSON(nlohmann::json::parse(ops::ToJSON(*op).dump()));
  Expect(again.has_value() && *again == *op, "a written operation reads the same");
  return 0;
}

// Operation lists from peers: what parses encodes to a list that parses the same.
#include "engine/ops/ops.h"
#include "fuzz/fuzz.h"

using namespace kestrune;
using zelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = ops::ParseList(zelt::fuzz::Bytes(data, size));
  if (!list) return 0;
  auto text = ops::EncodeList(*list);
  Expect(text.has_value(), "a parsed list encodes");
  auto again = ops::ParseList(*text);
  Expect(again.has_value() && *again == *list, "an encoded list parses the same");
  return 0;
}

// Bencoded values from peers: decoding never fails loudly, and what decodes
// encodes to bytes that decode to the same tree.
#include "engine/bencode/bencode.h"
#include "fuzz/fuzz.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = bencode::Decode(zelt::fuzz::Bytes(data, size));
  if (!v) return 0;
  auto bytes = bencode::Encode(*v);
  zelt::fuzz::Expect(bytes.has_value(), "a decoded tree encodes");
  auto again = bencode::Decode(*bytes);
  zelt::fuzz::Expect(again.has_value() && *again == *v, "encoded bytes decode to the same tree");
  auto twice = bencode::Encode(*again);
  zelt::fuzz::Expect(twice.has_value() && *twice == *bytes, "encoding is stable");
  return 0;
}

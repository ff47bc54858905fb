// Catalogue snapshots from peers. With the first byte even the rest is the
// shipped gzip stream; odd, it is the JSON text, compressed here first so that
// the fuzzer reaches the reader past the stream's checksum. What decodes
// encodes to bytes that decode the same.
#include <zlib.h>

#include <string>

#include "engine/repo/snapshot.h"
#include "fuzz/fuzz.h"

using namespace kestrune;
using zelt::fuzz::Expect;

namespace {

// Holds the decompressed text well under the shipped limit, so that a small
// stream that inflates hugely is refused rather than held.
constexpr std::size_t kLimit = std::size_t{4} << 20;

std::string Gzip(std::string_view text) {
  z_stream z{};
  Expect(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK, "deflate");
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  Expect(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate finishes");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = zelt::fuzz::Bytes(data + 1, size - 1);
  const std::string gz = (data[0] & 1) != 0 ? Gzip(rest) : std::string(rest);
  auto snap = repo::DecodeSnapshot(gz, kLimit);
  if (!snap) return 0;
  auto bytes = repo::EncodeSnapshot(*snap);
  Expect(bytes.has_value(), "a decoded snapshot encodes");
  auto again = repo::DecodeSnapshot(*bytes);
  Expect(again.has_value() && *again == *snap, "an encoded snapshot decodes the same");
  return 0;
}

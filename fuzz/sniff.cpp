// Content sniffing of uploads: always a type, from the first 512 bytes only.
#include "base/http/sniff.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zelt::fuzz::Bytes(data, size);
  const std::string type = base::http::DetectContentType(bytes);
  zelt::fuzz::Expect(!type.empty(), "some type is named");
  zelt::fuzz::Expect(type == base::http::DetectContentType(bytes.substr(0, base::http::kSniffLen)),
                     "bytes past the sniffing length change nothing");
  return 0;
}

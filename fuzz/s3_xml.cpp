// The object store's XML replies: error documents and listing pages.
#include "engine/s3lite/xml_internal.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = zelt::fuzz::Bytes(data, size);
  (void)kestrune::s3lite::ErrorCode(body);
  (void)kestrune::s3lite::ReadListPage(body, "p/", [](std::string_view, std::int64_t) { return base::Ok(); });
  return 0;
}

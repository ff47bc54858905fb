// Multipart uploads: the first line is the request's Content-Type, the rest
// its body. Parts point into the body and nowhere else.
#include "fuzz/fuzz.h"
#include "internal/web/multipart_internal.h"

using zelt::fuzz::Expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zelt::fuzz::Bytes(data, size);
  const std::size_t eol = bytes.find('\n');
  const std::string_view content_type = bytes.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : bytes.substr(eol + 1);
  (void)zelt::web::ParseHeaderValue(content_type);
  auto boundary = zelt::web::MultipartBoundary(content_type);
  if (!boundary) return 0;
  auto parts = zelt::web::ParseMultipart(body, *boundary);
  if (!parts) return 0;
  Expect(parts->size() <= 1000, "at most 1000 parts");
  for (const auto& p : *parts) Expect(zelt::fuzz::Inside(p.data, body), "a part's data lies in the body");
  return 0;
}

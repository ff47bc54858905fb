#include "engine/s3lite/xml_internal.h"

#include <charconv>

#include <pugixml.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace kestrune::s3lite {

std::string ErrorCode(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {};
  return doc.document_element().child("Code").text().get();
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<std::string> ReadListPage(std::string_view body, std::string_view prefix, const ListFunc& fn) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return base::Errorf("s3 LIST {}: {}", prefix, parsed.description());
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node item : root.children("Contents")) {
    const std::string_view size_text = base::TrimSpace(item.child("Size").text().get());
    auto size = size_text.empty() ? std::optional<std::int64_t>(0) : ParseInt(size_text);
    if (!size) return base::Errorf("s3 LIST {}: object size {} is not a number", prefix, base::Quote(size_text));
    if (auto ok = fn(item.child("Key").text().get(), *size); !ok) return std::unexpected(ok.error());
  }
  const std::string truncated(base::TrimSpace(root.child("IsTruncated").text().get()));
  if (truncated != "true" && truncated != "1") return std::string();
  return std::string(root.child("NextContinuationToken").text().get());
}

}  // namespace kestrune::s3lite

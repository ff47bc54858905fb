#include "engine/lake/sqltext/quote.h"

#include "engine/lake/sqltext/quote_internal.h"
#include "engine/util/base64.h"

namespace kestrune::lake {
namespace {

std::string Enclose(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string SqlLiteral(std::string_view text) { return Enclose(text, '\''); }

std::string SqlIdent(std::string_view name) { return Enclose(name, '"'); }

std::string SqlFileList(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += ',';
    out += SqlLiteral(p);
  }
  return out;
}

std::string SqlKeyLiteral(std::string_view key) {
  // DuckDB takes a text of 16, 24 or 32 characters as the key itself and
  // decodes any other as base64, so only a 32-byte key can travel as its
  // base64 (44 characters) and still give the same key.
  if (key.size() == 32) return SqlLiteral(util::Base64Encode(key));
  return SqlLiteral(key);
}

}  // namespace kestrune::lake

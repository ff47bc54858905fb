/*
 * Builds SQL text by wrapping a string in a quote character and doubling that character inside it;
 * literals, identifiers, file lists and keys share that one loop.
 */
#include "engine/lake/quote.h"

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
    // Even an empty path adds two quotes, so out is empty only before the first path.
    if (!out.empty()) out += ',';
    out += SqlLiteral(p);
  }
  return out;
}

std::string SqlKeyLiteral(std::string_view key) {
  switch (key.size()) {
    case 16:
    case 24:
    case 32:
      return SqlLiteral(util::Base64Encode(key));
    default:
      return SqlLiteral(key);
  }
}

}  // namespace kestrune::lake

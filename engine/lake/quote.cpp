#include "engine/lake/quote.h"

namespace kestrune::lake {

namespace {

std::string quoted(std::string_view text, char q) {
  std::string out(1, q);
  for (char c : text) {
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

}  // namespace

std::string SqlLiteral(std::string_view text) { return quoted(text, '\''); }

std::string SqlIdent(std::string_view name) { return quoted(name, '"'); }

std::string SqlFileList(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ',';
    out += SqlLiteral(p);
  }
  return out;
}

}  // namespace kestrune::lake

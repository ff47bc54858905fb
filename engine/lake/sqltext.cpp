/*
 * Two single-pass readers of text around DuckDB: one looks for a semicolon that is live SQL, the
 * other cuts the last JSON array out of printed output. They share no state, and neither reports
 * an error.
 */
#include "engine/lake/sqltext.h"

#include <cctype>
#include <string>

namespace kestrune::lake {

namespace {

bool IsTagChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

bool severalStatements(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ';') return true;
    if (c == '\'' || c == '"') {
      // A doubled quote reads as a close followed by a fresh open.
      const auto close = text.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
    } else if (text.substr(i).starts_with("--")) {
      const auto eol = text.find('\n', i);
      if (eol == std::string_view::npos) return false;
      i = eol + 1;
    } else if (text.substr(i).starts_with("/*")) {
      const auto close = text.find("*/", i + 2);
      if (close == std::string_view::npos) return false;
      i = close + 2;
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < text.size() && IsTagChar(text[j])) ++j;
      if (j < text.size() && text[j] == '$') {
        const std::string_view tag = text.substr(i, j - i + 1);
        // The search starts just past the opening tag, so the tag cannot match itself. In
        // "$x$;$x$" the tag is "$x$", close is 4 and i becomes 7, past the hidden semicolon.
        const auto close = text.find(tag, j + 1);
        if (close == std::string_view::npos) return false;
        i = close + tag.size();
      } else {
        // Only the dollar sign is skipped: in "$1;" the scan goes on at "1" and still meets the
        // semicolon.
        ++i;
      }
    } else {
      ++i;
    }
  }
  return false;
}

std::string lastJSONResult(std::string_view output) {
  // Colour codes go first because they hold a "[" themselves and can stand between a line feed and
  // the array, which would mislead both searches below.
  std::string clean;
  clean.reserve(output.size());
  for (std::size_t i = 0; i < output.size();) {
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < output.size() && (std::isdigit(static_cast<unsigned char>(output[j])) != 0 || output[j] == ';')) ++j;
      if (j < output.size() && output[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    clean += output[i++];
  }
  if (const auto nl = clean.rfind("\n["); nl != std::string::npos) return clean.substr(nl + 1);
  if (const auto open = clean.find('['); open != std::string::npos && open >= 1) return clean.substr(open);
  return clean;
}

}  // namespace kestrune::lake

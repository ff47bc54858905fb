#include "engine/lake/sqltext/sqltext_internal.h"

#include <cctype>
#include <string>

namespace kestrune::lake {

namespace {

bool IsTagChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

enum class Run { kCode, kQuoted, kComment, kUnterminated };

// Cuts text into runs of code, quoted text (single, double and dollar quotes;
// a doubled quote reads as a close followed by a fresh open) and comments,
// handing each to each in order until it returns false. A line comment runs
// up to its line feed or the end; an unterminated quote or block comment is
// one last kUnterminated run.
template <typename Each>
void ScanRuns(std::string_view text, Each each) {
  std::size_t code = 0;  // start of the pending code run
  std::size_t i = 0;
  auto run = [&](Run kind, std::size_t from, std::size_t to) {
    if (code < from && !each(Run::kCode, text.substr(code, from - code))) return false;
    code = to;
    return each(kind, text.substr(from, to - from));
  };
  auto unterminated = [&](std::size_t from) { run(Run::kUnterminated, from, text.size()); };
  while (i < text.size()) {
    const char c = text[i];
    std::size_t close = std::string_view::npos;
    if (c == '\'' || c == '"') {
      close = text.find(c, i + 1);
      if (close == std::string_view::npos) return unterminated(i);
      if (!run(Run::kQuoted, i, close + 1)) return;
      i = close + 1;
    } else if (text.substr(i).starts_with("--")) {
      close = text.find('\n', i);
      if (close == std::string_view::npos) close = text.size();
      if (!run(Run::kComment, i, close)) return;
      i = close;
    } else if (text.substr(i).starts_with("/*")) {
      close = text.find("*/", i + 2);
      if (close == std::string_view::npos) return unterminated(i);
      if (!run(Run::kComment, i, close + 2)) return;
      i = close + 2;
    } else if (c == '$') {
      std::size_t j = i + 1;
      while (j < text.size() && IsTagChar(text[j])) ++j;
      if (j < text.size() && text[j] == '$') {
        const std::string_view tag = text.substr(i, j - i + 1);
        close = text.find(tag, j + 1);
        if (close == std::string_view::npos) return unterminated(i);
        if (!run(Run::kQuoted, i, close + tag.size())) return;
        i = close + tag.size();
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  if (code < text.size()) each(Run::kCode, text.substr(code));
}

}  // namespace

bool severalStatements(std::string_view text) {
  bool several = false;
  ScanRuns(text, [&](Run kind, std::string_view run) {
    several = kind == Run::kCode && run.find(';') != std::string_view::npos;
    return !several && kind != Run::kUnterminated;
  });
  return several;
}

std::string withoutComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  ScanRuns(text, [&](Run kind, std::string_view run) {
    if (kind == Run::kComment) {
      out += ' ';
    } else {
      out += run;
    }
    return true;
  });
  return out;
}

std::string lastJSONResult(std::string_view output) {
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

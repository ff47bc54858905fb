/*
 * Quotes single words for a command line and splits a line back into words. Both functions count a
 * run of backslashes and settle its meaning only at the character after it, since the run is
 * special only in front of a double quote.
 */
#include "base/command_line.h"

namespace base {

std::string QuoteArg(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are plain unless a double quote follows them: then each
    // one is doubled, and the quote itself escaped.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled as well; otherwise its last
  // backslash would escape that quote.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool started = false, quoted = false;
  std::size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++backslashes;
      started = true;
      continue;
    }
    if (c == '"') {
      // Three backslashes and a quote give one backslash and a literal quote; two give one
      // backslash, and the quote opens or closes a group.
      cur.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        cur += '"';
      } else {
        quoted = !quoted;
      }
      backslashes = 0;
      // A pair of quotes with nothing inside still makes a word, an empty one.
      started = true;
      continue;
    }
    cur.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (started) words.push_back(std::move(cur));
      cur.clear();
      started = false;
      continue;
    }
    cur += c;
    started = true;
  }
  cur.append(backslashes, '\\');
  if (started) words.push_back(std::move(cur));
  return words;
}

}  // namespace base

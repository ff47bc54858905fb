#pragma once
// Command lines as Windows programs split them (and as the program stores
// them for sign-in start on every system): words split at blanks and tabs,
// double quotes group a word, and a backslash escapes a double quote
// (backslashes in front of a quote are doubled).

#include <string>
#include <string_view>
#include <vector>

namespace base {

// text as one word of a command line: unchanged when it is not empty and
// holds no blank, tab or double quote; otherwise in double quotes, with each
// double quote and the backslashes in front of one or of the closing quote
// escaped, so that the command line splits back into exactly text.
std::string QuoteArg(std::string_view text);

// The words of a command line.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace base

#pragma once
// The one way text from outside reaches generated SQL: as a quoted literal or
// a quoted identifier, never spliced in bare.

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::lake {

// 'text' with every single quote doubled.
std::string SqlLiteral(std::string_view text);
// "name" with every double quote doubled.
std::string SqlIdent(std::string_view name);
// Each path as SqlLiteral, joined by ",".
std::string SqlFileList(const std::vector<std::string>& paths);

}  // namespace kestrune::lake

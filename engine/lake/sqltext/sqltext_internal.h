#pragma once
// Small readings of SQL and DuckDB output texts.

#include <string>
#include <string_view>

namespace kestrune::lake {

// True when text holds a ";" outside quoted text, dollar-quoted text and
// comments; an unterminated quote or comment ends the scan with false.
bool severalStatements(std::string_view text);
// text with every comment outside quoted text made one blank, by the same
// reading; an unterminated quote or comment is kept as it is.
std::string withoutComments(std::string_view text);
// The last JSON array in DuckDB's output, terminal colour sequences removed:
// the text after the last line feed followed by "[", else from the first "[".
std::string lastJSONResult(std::string_view output);

}  // namespace kestrune::lake

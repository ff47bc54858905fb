#pragma once
// The texts that tell which questions a session has seen.

#include <string>
#include <vector>

#include "internal/question/question.h"

namespace zelt::watch {

// "seen whole: …" and "seen only partly: … (waiting for …)" joined by " · ";
// empty for no entries.
std::string coverage(const std::vector<question::Merged>& entries);

// Question labels as one short list: runs of numbers ("1–3, 5"), then the
// other labels in order, then "N unnumbered" for the labels "?".
std::string numberList(const std::vector<std::string>& labels);

// The trimmed number of an entry, or "?" when it has none.
std::string label(const question::Merged& m);

}  // namespace zelt::watch

#pragma once
// Tests only: the committed divergence lists of the differential runs
// against mingo. A line is "<operator> <field> <document _id, or * for
// any>", then ": " and why; "#" lines and empty lines are skipped.

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kestrune::lake::testing {

struct Divergence {
  std::string op, field, doc;
  auto operator<=>(const Divergence&) const = default;
};

// Each listed divergence with a count of 0, for the run to raise.
inline std::map<Divergence, int> ReadDivergences(const std::string& path) {
  std::map<Divergence, int> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line.substr(0, line.find(':')));
    Divergence d;
    words >> d.op >> d.field >> d.doc;
    out[d] = 0;
  }
  return out;
}

}  // namespace kestrune::lake::testing

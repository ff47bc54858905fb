#pragma once
// What of selfrate.h only the lake itself uses.

#include "engine/lake/scatter/selfrate.h"

namespace kestrune::lake {

// Shape key → sample; empty when the file is missing or malformed.
std::map<std::string, selfSample> loadSelf(const std::string& folder);
// Adds one partial of this node to the shape's sample; failures are dropped.
void recordSelf(const std::string& folder, const std::string& shape, std::int64_t members, std::int64_t groups,
                double seconds);

struct selfOffer {
  std::int64_t members = 0;  // members this node takes
  double secs = 0;           // its estimate for them; −1 when it has none
};
// The bid for n members of the shape within budgetMs (0: a share of the
// usual seconds), at the present load.
selfOffer EstimateOffer(const std::string& folder, const std::string& shape, std::int64_t n, std::int64_t budgetMs);

// Brackets one partial run on this node.
void enterPartial();
void leavePartial();
// The partials this node runs now.
std::int64_t runningPartials();

}  // namespace kestrune::lake

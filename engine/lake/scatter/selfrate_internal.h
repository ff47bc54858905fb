#pragma once
// This node's own figures per query shape, kept in "selfrate.json" in the
// store folder, the count of partials it is running now, and the bid it
// makes from both.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"

namespace kestrune::lake {

struct selfSample {
  std::int64_t m = 0;   // members (decayed)
  double s = 0;         // seconds (decayed)
  std::int64_t t = 0;   // last record, whole seconds since the Unix epoch
  std::int64_t g = 0;   // groups: rows of the last useful partial output
  std::int64_t gm = 0;  // the members g was measured on

  bool operator==(const selfSample&) const = default;
};
void to_json(nlohmann::ordered_json& j, const selfSample& s);


// Shape key → sample; empty when the file is missing or malformed.
std::map<std::string, selfSample> loadSelf(const std::string& folder);
// Adds one partial of this node to the shape's sample; failures are dropped.
void recordSelf(const std::string& folder, const std::string& shape, std::int64_t members, std::int64_t groups,
                double seconds, base::Clock& clock);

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

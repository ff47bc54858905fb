#pragma once
// The state files of the cost model, open to their sources and tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/lake/scatter/rates.h"

namespace kestrune::lake {

// The 16-hex-digit key of a partial SQL text, the same across white space.
std::string shapeKey(std::string_view partialSQL);

// Whether a rather than b takes the next member; a tie leaves it with b.
bool takesNextMember(const participant& a, const participant& b);

// The rates file of the store folder; empty when missing or malformed.
rateFile loadRates(const std::string& folder);
// Seeds the history of the named participants from the saved records of the
// shape of partialSQL that are fresh and not empty; how many were seeded.
int seedRates(const std::string& folder, std::string_view partialSQL,
              const std::map<std::string, participant*>& byName);
// Merges this query's figures into the saved records at half weight for the
// old ones and writes the file; failures are dropped.
void saveRates(const std::string& folder, std::string_view partialSQL, const std::vector<participant>& participants);

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// Shapes kept in "rates.json" and "selfrate.json".
inline constexpr std::size_t kMaxRateShapes = 32;

// The clock of both state files (null: the system's), for tests.
void setRatesClock(std::shared_ptr<base::Clock> clock);
// Now, in whole seconds since the Unix epoch.
std::int64_t ratesNow();

// The object of a state file, or none when it is missing or no JSON object.
std::optional<nlohmann::json> readStateObject(const std::string& path);
// Reads o[key] into out when present and not null; false when it is not of
// out's type (an integer; any number for a double).
bool readField(const nlohmann::json& o, const char* key, std::int64_t& out);
bool readField(const nlohmann::json& o, const char* key, double& out);
// The value's bytes written over path atomically; failures are dropped.
void writeState(const std::string& path, const nlohmann::ordered_json& v);

// The least-squares line of seconds against members over the sums, and the
// basis chosen between it and the ratio of the long partials.
costLine fitLine(double n, double sm, double ss, double smm, double sms);
rateBasis basisOver(double n, double sm, double ss, double smm, double sms, double lm, double ls);

}  // namespace kestrune::lake::detail

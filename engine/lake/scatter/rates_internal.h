#pragma once
// The executors of one distributed query with the figures their shares are
// sized by: the members and seconds of the partials they finished, the
// least-squares line of seconds against members fitted over them, and the
// history of earlier runs of the same query shape kept per executor in
// "rates.json" in the store folder.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "engine/repo/peers.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Seconds = fixed + members × perMember, when valid.
struct costLine {
  bool valid = false;
  double fixed = 0;
  double perMember = 0;
};

// A line with the word that says how it was found: "fit" for the
// least-squares line, "ratio" for the seconds per member of long partials,
// "" for none.
struct rateBasis {
  std::string word{};
  costLine line{};
};

// One executor's history for one query shape. The sums are decayed: each
// save halves what was saved before.
struct nodeRate {
  std::int64_t m = 0;  // members
  double s = 0;        // seconds
  std::int64_t t = 0;  // last save, whole seconds since the Unix epoch
  double n = 0;        // partials
  double sm = 0, ss = 0, smm = 0, sms = 0;
  double lm = 0, ls = 0;  // members and seconds of the long partials
  std::int64_t runs = 0;  // queries merged in

  costLine fit() const;
  rateBasis perMemberBasis() const;

  bool operator==(const nodeRate&) const = default;
};
void to_json(nlohmann::ordered_json& j, const nodeRate& r);

// "rates.json": shape key → executor name → history.
struct rateFile {
  std::map<std::string, std::map<std::string, nodeRate>> shapes{};

  bool operator==(const rateFile&) const = default;
};
void to_json(nlohmann::ordered_json& j, const rateFile& f);

// One executor of one query: this node ("local") or a peer that holds
// members of the scattered table.
struct participant {
  bool self = false;
  std::optional<repo::PeerInfo> peer{};  // none for this node
  std::string name{};
  std::map<std::string, std::vector<std::string>> assigned{};  // view → members of the first assignment
  std::int64_t load = 0;                                       // members given to it so far in this query
  double weight = 1;                                           // relative speed, used while no rate is known

  // Its finished partials in this query.
  std::int64_t obsMembers = 0;
  double obsSeconds = 0;
  double obsN = 0, obsSm = 0, obsSs = 0, obsSmm = 0, obsSms = 0, obsLm = 0, obsLs = 0;
  // The same figures seeded from earlier runs of the shape.
  std::int64_t histMembers = 0;
  double histSeconds = 0;
  double histN = 0, histSm = 0, histSs = 0, histSmm = 0, histSms = 0, histLm = 0, histLs = 0;
  std::int64_t histRuns = 0;
  std::string assignBasis{};  // costBasis, reported with its share

  // Counts one finished partial; nothing for members < 1 or seconds ≤ 0.
  void observe(std::int64_t members, double seconds);
  // The line over history and this query together.
  costLine costModel() const;
  // Members a second over history and this query; 0 while none is known.
  double rate() const;
  // Seconds until it would finish k more members after its load, by the line.
  std::optional<double> predictedSecs(std::int64_t k) const;
  // The same by its members a second, else by its weight.
  double etaFor(std::int64_t k) const;
  // How its share was sized: "200ms/m+1.0s fit", "200ms/m ratio", "weight".
  std::string costBasis() const;

 private:
  rateBasis basis() const;
};


// The 16-hex-digit key of a partial SQL text, the same across white space.
std::string shapeKey(std::string_view partialSQL);

// Whether a rather than b takes the next member; a tie leaves it with b.
bool takesNextMember(const participant& a, const participant& b);

// The rates file of the store folder; empty when missing or malformed.
rateFile loadRates(const std::string& folder);
// Seeds the history of the named participants from the saved records of the
// shape of partialSQL that are fresh and not empty; how many were seeded.
int seedRates(const std::string& folder, std::string_view partialSQL,
              const std::map<std::string, participant*>& byName, base::Clock& clock);
// Merges this query's figures into the saved records at half weight for the
// old ones and writes the file; failures are dropped.
void saveRates(const std::string& folder, std::string_view partialSQL, const std::vector<participant>& participants,
               base::Clock& clock);

}  // namespace kestrune::lake

namespace kestrune::lake::detail {

// Shapes kept in "rates.json" and "selfrate.json".
inline constexpr std::size_t kMaxRateShapes = 32;

// The clock of the library's two state files (null: the system's), for tests.
void setRatesClock(repo::Repo& r, std::shared_ptr<base::Clock> clock);
// The clock of the library's two state files.
std::shared_ptr<base::Clock> ratesClock(repo::Repo& r);
// The clock's now, in whole seconds since the Unix epoch.
std::int64_t ratesNow(base::Clock& clock);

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

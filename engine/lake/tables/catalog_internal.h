#pragma once
// The catalogue's pieces, open to the lake's own sources and tests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/lake/tables/catalog.h"

namespace kestrune::lake {

using TableLister = std::function<base::Result<std::vector<Table>>()>;

// The union u over the plain tables list gives whose names match its pattern,
// as the listing builds it; u itself when list fails.
Manifest resolveUnionWith(const Manifest& u, const TableLister& list);
// u's name and pattern over the stripes in the given order: their members
// appended, the first schema found, their statistics merged.
Manifest unionManifest(const Manifest& u, const std::vector<std::string>& stripes,
                       const std::function<std::optional<Manifest>(const std::string&)>& lookup);
// The heads of one name (newest first) as one manifest: the newest's name,
// schema, indexes and marker, each member of any head once in order of first
// appearance, the statistics of all; none for no head.
std::optional<Manifest> mergedHeads(const std::vector<Manifest>& heads);

}  // namespace kestrune::lake

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake::detail {

// The listing cap: a head longer than this is never read by a listing.
inline constexpr std::int64_t kListingCap = 1 << 20;

bool isWordChar(char c);
// text with every character outside A-Z, a-z, 0-9 and "_" made "_".
std::string wordSafe(std::string_view text);

// Whether the whole name matches the shell-style pattern: "*" any run of
// characters but "/", "?" one such character, "[...]" a class ("^" negates,
// "-" a range), "\" quotes the next character. A malformed pattern matches
// nothing.
bool shellMatch(std::string_view pattern, std::string_view name);

// The clock of the library's manifest miss cache (null: the system's), for tests.
void setMissClock(repo::Repo& r, std::shared_ptr<base::Clock> clock);
// Forgets every miss of the library, for tests that fetch again what failed.
void resetManifestMisses(repo::Repo& r);

}  // namespace kestrune::lake::detail

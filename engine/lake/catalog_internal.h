#pragma once
// The catalogue's pieces, open to the lake's own sources and tests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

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

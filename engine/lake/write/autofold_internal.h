#pragma once
// The automatic fold: after each group commit a collection with many members
// or a large manifest gets one background task that folds members of similar
// size into larger ones, young members (under 32 MiB) once enough of them
// pile up, segments (32 MiB to 256 MiB) once there are 32. The task stops
// between passes when its store closes, and the close waits for it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

class State;

inline constexpr std::int64_t kForceManifestBytes = 262144;
inline constexpr std::int64_t kYoungMember = 33554432;
inline constexpr std::int64_t kYoungForceBytes = 25165824;
inline constexpr std::int64_t kSegmentsToFold = 32;
inline constexpr int kFoldPasses = 8;

// What one pass found among the members held here.
struct FoldCounts {
  std::int64_t Young = 0, YoungBytes = 0, Segments = 0;
};
enum class FoldKind { kNone, kYoung, kSegments };
// The fold a pass runs; isForced is asked only when the young count reaches
// the threshold without another trigger.
FoldKind decideFold(const FoldCounts& c, std::int64_t threshold, const std::function<bool()>& isForced);


// Starts the collection's fold task when the commit left it large enough
// and none runs; returns at once.
void maybeAutoFold(repo::Repo& r, std::string_view collection, std::size_t members, std::int64_t manifestBytes);
// Whether the collection was marked for a forced young fold; asking clears
// the mark.
bool forced(repo::Repo& r, std::string_view catalogName);
// Whether a fold task of the collection is running.
bool autoFoldRunning(repo::Repo& r, std::string_view collection);
bool autoFoldRunning(State& st, std::string_view collection);

}  // namespace kestrune::lake

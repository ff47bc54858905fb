#pragma once
// The raw put: documents that arrive as JSON text lines are stored without
// decoding them, compacted as given. Whatever needs the decoded documents
// (unique fields, field merge, counters, an _id that is no text) is answered
// with kNeedsMapPath before anything is written, for the caller to fall back
// to DocPutTS.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/lake/write/docput.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

inline constexpr std::string_view kNeedsMapPath = "raw put: needs the map path";

// Stores one version per line under one write time (a repeated _id gets
// the following times, so the last one wins).
base::Result<DocPutResult> DocPutRawTS(repo::Repo& r, std::string_view collection,
                                       const std::vector<std::string>& lines);

// One line as the raw put stores it.
struct rawLine {
  std::string doc{};  // compact, key order kept, an added _id first
  std::string id{};
  bool usable = false;
};
// Compacts the line into buf (reused across lines) and finds its _id: a
// line that is no JSON object, or whose _id is not one text, is not usable.
rawLine rawDocLine(std::string& buf, std::string_view line);

}  // namespace kestrune::lake

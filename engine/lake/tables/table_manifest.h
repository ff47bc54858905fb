#pragma once
// A table's or collection's manifest as the lake reads it: the JSON blob
// behind the head of a catalogue file whose name ends in ".table" or
// ".collection", listing the table's member blobs.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/repo/manifest.h"

namespace kestrune::lake {

struct Manifest {
  int LirsoTable = 0;                // format marker; valid only when 1
  std::string Name{};                  // as the committer gave it
  std::vector<std::string> Members{};  // member blob hashes, in commit order
  repo::NumStats Stats{};
  repo::TextStats StrStats{};
  std::vector<repo::SchemaCol> Schema{};
  bool Compacted = false;
  std::vector<std::string> Indexes{};
  std::vector<std::string> TextIndex{};
  nlohmann::json Encrypted{};  // null or false: plain; true or {"mk", "k"}: encrypted
  std::string AliasFor{};      // the catalogue name of the table this one stands for
  std::string UnionOf{};       // a pattern over catalogue names; the union of those tables
};

}  // namespace kestrune::lake

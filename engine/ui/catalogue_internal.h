#pragma once
// The file row that the catalogue, graph and search routes share, the
// classification of catalogue files, and the member counts of the table
// holder route.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/repo/records.h"
#include "engine/ui/server.h"

namespace kestrune::repo {
class Repo;
class ListingIndex;
}  // namespace kestrune::repo

namespace kestrune::ui {

struct Classified {
  std::string kind;     // "release", "engine", "table", "collection", "member" or "file"
  std::string parent;   // a member's table or collection, when known
  std::string release;  // a release file's version
  bool operator==(const Classified&) const = default;
};

// What a catalogue file is, by its name and, for members, by parents
// (member hash -> table or collection name).
Classified classify(std::string_view hash, std::string_view name, const std::map<std::string, std::string>& parents);

// The file row of f, its tags, meta, holders, head flag and partial pieces
// from idx, or read file by file when idx is null.
nlohmann::json rowWith(repo::Repo& r, const repo::FileRec& f, const std::map<std::string, std::string>& parents,
                       const repo::ListingIndex* idx);
inline nlohmann::json row(repo::Repo& r, const repo::FileRec& f, const std::map<std::string, std::string>& parents) {
  return rowWith(r, f, parents, nullptr);
}

struct MemberCounts {
  std::int64_t members = 0;
  std::int64_t local = 0;
  std::map<std::string, std::int64_t> byNode;  // node id -> members it holds
};
// The members of the head of the table named name (or name + ".table" or
// ".collection"), how many are held here and by each other node.
MemberCounts tableMemberCounts(repo::Repo& r, std::string_view name);

// The endpoints as text, each preceded by its holder's name and " at " when
// a holder of the blob at that host has one; joined with ", ".
std::string holderNames(repo::Repo& r, const std::string& hash, const std::vector<Endpoint>& endpoints);

}  // namespace kestrune::ui

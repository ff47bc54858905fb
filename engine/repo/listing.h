#pragma once
// The listing index: what a listing of the whole catalogue needs of every
// file (tags, meta, holders, head flag, pieces of a download in progress),
// read in five statements by Catalog::Listing and then looked up in memory. It
// is a snapshot of the moment it was built; once built it is only read, and
// may be shared by tasks that only read it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/repo/repo.h"

namespace kestrune::repo {

class ListingIndex {
 public:
  // An empty index answers as an absent one: no tags, meta or holders, every
  // file a head, no pieces.

  // The file's live tags in ascending order.
  const std::vector<std::string>& Tags(std::string_view hash) const;
  // The file's live meta entries; entries whose value is NULL are left out.
  const std::map<std::string, std::string>& Meta(std::string_view hash) const;
  // The other nodes known to hold the blob, newest report first.
  const std::vector<Holder>& Holders(std::string_view hash) const;
  // Whether no live "prev-version" relation points to the file.
  bool IsHead(std::string_view hash) const;
  // The pieces held of a download in progress; 0 when none.
  std::int64_t PartialPieces(std::string_view hash) const;

 private:
  friend class Catalog;  // Catalog::Listing fills it

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using ByHash = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  ByHash<std::vector<std::string>> tags_;
  ByHash<std::map<std::string, std::string>> meta_;
  ByHash<std::vector<Holder>> holders_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> superseded_;
  ByHash<std::int64_t> partial_;
};

}  // namespace kestrune::repo

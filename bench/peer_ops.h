#pragma once
// Operations as a peer sends them, for the store benchmarks: authors with
// their own keys, a catalogue of made-up files, and signing on every core.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/ops/ops.h"
#include "engine/repo/repo.h"

namespace bench {

// A node that signs operations: a fresh Ed25519 key and its node id.
struct Author {
  std::string Seed;
  std::string Pubkey;  // hex
  std::string ID;
  static Author New();
};

// One made-up file of a catalogue: its hash, name, tags and meta, all drawn
// from small vocabularies so that words repeat the way real names do.
struct FakeFile {
  std::string Hash;
  std::string Name;
  std::string Mime;
  std::int64_t Length = 0;
  std::vector<std::string> Tags;
  std::vector<std::pair<std::string, nlohmann::json>> Meta;
};
FakeFile MakeFile(std::uint64_t i);

// The words MakeFile draws names, tags and meta from, for queries.
const std::vector<std::string>& NameWords();
const std::vector<std::string>& TagWords();

// Unsigned operations of authors taken in turn: the one at position i goes
// to authors[i % authors.size()] with that author's next sequence and a time
// that grows with i.
class OpList {
 public:
  explicit OpList(std::vector<Author> authors) : authors_(std::move(authors)), seq_(authors_.size()) {}
  void Add(std::string_view type, const nlohmann::json& body);
  // Signs every operation, spread over the machine's cores.
  std::vector<kestrune::ops::Op> Signed() &&;

 private:
  std::vector<Author> authors_;
  std::vector<std::int64_t> seq_;
  std::vector<kestrune::ops::Op> ops_;
  std::vector<std::size_t> author_of_;
};

// A peer's log of new files with their tags and meta, n operations long,
// signed by the given number of fresh authors in turn.
std::vector<kestrune::ops::Op> PeerLog(std::size_t n, int authors);

// A new library in dir.
std::unique_ptr<kestrune::repo::Repo> NewStore(const std::string& dir);

}  // namespace bench

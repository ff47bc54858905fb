#pragma once
// The public library directory's client: signed entries published and
// withdrawn under "/v1/dir/", and the list read back with every entry's
// signature checked here, never trusting the service. No state is kept
// between calls; each makes its own request of at most 10 s.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace kestrune::directory {

// One library offered to guests.
struct Entry {
  std::string NodeID;  // the publisher's node id, the hash of its key
  std::string Library;
  std::string Description;
  std::string Address;  // an address text of the node's peer port
  std::int64_t Nodes = 0;
  std::int64_t PublishedAt = 0;  // milliseconds since the Unix epoch
};

// An entry as listed, with the outcome of checking it here.
struct Listed {
  directory::Entry Entry;
  bool Verified = false;
  std::string Problem;  // why it failed verification
};

// {"node_id", "library", "description", "address", "nodes", "published_at"} in that order.
void to_json(nlohmann::ordered_json& j, const Entry& e);
// {"entry", "verified", "problem"}, the problem left out when empty.
void to_json(nlohmann::ordered_json& j, const Listed& l);

// The signed bytes: compact JSON of the six keys in byte order of their
// names, texts escaped as Go's encoding/json escapes them.
std::string Canonical(const Entry& e);
// The node id of a public key: lower-case hex SHA-256 of its bytes.
std::string NodeIDOf(std::string_view public_key);
// Nothing, or "bad public key", "bad signature", "node id is not the hash
// of the key" or "signature does not verify", checked in that order.
base::Result<void> Verify(const Entry& e, std::string_view pubkey_hex, std::string_view sig_hex);

// Signs the entry with seed and PUTs it under base; an empty node id is
// filled from public_key, and another node's id fails before anything is sent.
base::Result<void> Publish(std::string_view base, Entry e, std::string_view seed, std::string_view public_key);
// Withdraws this key's entry with a signed, timed nonce.
base::Result<void> Unpublish(std::string_view base, std::string_view seed, std::string_view public_key,
                             base::Clock& clock = *base::SystemClock());
// Every listed entry in the answer's order, each checked; one that fails
// stays listed, marked with its problem. Reads at most 4 MiB of the answer.
base::Result<std::vector<Listed>> List(std::string_view base);

}  // namespace kestrune::directory

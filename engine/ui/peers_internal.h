#pragma once
// What the peer, reachability and saved-library routes share, and the pieces
// of them that tests call directly.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::ui {

// The known peers as the peer rows of /api/peers, most recently seen first,
// each marked stale against latest; [] when the peer table cannot be read.
nlohmann::json peerRows(repo::Repo& r, const std::string& latest);

// The dial failures of this process, most frequent first, as rows "op",
// "peer", "error" and "count".
nlohmann::json dialFailureRows();

// A body's number as a port: its fraction dropped; 0 when it is no number or
// lies outside the integers a port field can hold.
int portOf(const nlohmann::json& body, const char* key);

// The summary of a gzipped catalogue snapshot from a peer: counts and bytes
// by kind, the collection and table groups, the 50 longest plain files, the
// holders and the nodes of its vector. The snapshot is read within 1 GiB of
// text; a damaged or larger one fails.
base::Result<nlohmann::json> summarizeCatalog(std::string_view gz);

struct FreePorts {
  int Peer = 0;  // 47910, 47920, … 47980, with the next port free as well
  int Page = 0;  // 7500 … 7599
};
// Ports this process could listen on (TCP, then UDP, on every address) for a
// new node; "no free ports in the 479x0 / 75xx ranges".
base::Result<FreePorts> freePorts();

}  // namespace kestrune::ui

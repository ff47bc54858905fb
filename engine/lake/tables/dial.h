#pragma once
// Ranked dialling of known peers: a peer's addresses in the order worth
// trying, when an address counts as down, a dial that walks them and records
// each outcome in the catalogue, and the known peers worth dialling.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/repo/peers.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// Dials one address; an error when it did not answer.
using DialFn = std::function<base::Result<void>(const std::string& host, int port)>;

// Calls dial on every candidate address in order, down ones included, until
// one answers; records each failure and the success. The last error when none
// answered.
base::Result<void> WithRankedDial(repo::Repo& r, const repo::PeerInfo& p, const DialFn& dial);

}  // namespace kestrune::lake

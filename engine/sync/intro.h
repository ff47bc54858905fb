#pragma once
// Introductions through network address translation: "connect" names a peer
// to punch towards, "rendezvous" asks a relaying node to introduce this one
// to a target.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/bencode/bencode.h"

namespace kestrune::sync {

// The 32-bit token that punch probes carry.
using PunchToken = std::uint32_t;

struct Introduction {
  std::string NodeID;  // the node to punch to
  std::vector<std::string> Addrs;
  PunchToken Token = 0;

  // The first address, "" when there is none.
  std::string Addr() const { return Addrs.empty() ? std::string() : Addrs.front(); }
};

// The introduction a "connect" names. Without any address the failure
// "connect message names no address to punch to" comes with it; node id and
// token are filled either way.
std::pair<Introduction, std::optional<base::Error>> ParseIntroduction(const bencode::Dict& d);

// The texts of "addrs" in order, else "addr" alone when present; entries of
// other kinds are skipped.
std::vector<std::string> introAddrs(const bencode::Dict& d);

// addrs with the address the relay observes in front: remote's host with the
// first listed address's port, unless the list already holds it or either
// address lacks a port.
std::vector<std::string> withObservedAddr(const std::string& remote, std::vector<std::string> addrs);

}  // namespace kestrune::sync

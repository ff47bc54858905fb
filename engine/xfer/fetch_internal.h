#pragma once
// The parts of the fetchers that the swarm shares with the one-piece fetch.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net/net.h"
#include "engine/xfer/fetch.h"

namespace kestrune::repo {
struct FileRec;
}

namespace kestrune::xfer::detail {

// A connection to the holder's peer port, secured when it asks for it and
// charged to the fetch bucket; a failure is recorded as a failed "fetch"
// dial under peer_name. bulk dials as blob transfers do.
base::Result<std::unique_ptr<base::net::Conn>> connect(const Endpoint& e, std::chrono::nanoseconds timeout,
                                                       bool bulk, const std::string& peer_name);

// The record of hash, refused when the hash cannot name a blob or its piece
// length cannot be fetched.
base::Result<repo::FileRec> fetchableRecord(repo::Repo& r, std::string_view hash);

// The number of pieces of a record whose piece length was checked.
std::int64_t pieceCount(const repo::FileRec& f);

}  // namespace kestrune::xfer::detail

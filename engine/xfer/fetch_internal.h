#pragma once
// The parts of the fetchers that the swarm shares with the one-piece fetch.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// Whether layer holds 32 bytes for each of f's pieces and adds up to root.
// A layer comes from any peer's catalogue; an unchecked one would let wrong
// bytes pass every piece check.
bool layerMatches(std::string_view layer, const repo::FileRec& f, std::string_view root);

// The payload of a request message.
inline std::string requestOf(std::int64_t index, std::int64_t begin, std::int64_t length) {
  std::string out;
  for (std::int64_t v : {index, begin, length}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return out;
}

// The unsigned 32-bit big-endian integer at b[at, at + 4).
inline std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace kestrune::xfer::detail

#pragma once
// The broadcast tables of a distributed query sent to the peer executors that
// lack members of them: a seeder on this node for the missing blobs, one push
// per member asking the peer to pull it from there, and the map of what
// arrived, which answers holds() for the rest of the query.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/lake/scatter/rates_internal.h"
#include "engine/lake/scatter/scatter.h"

namespace kestrune::repo {
class Repo;
}
namespace kestrune::lake {

// What one peer executor lacks of the broadcast tables.
struct broadcastGap {
  const participant* pt = nullptr;  // a peer, with its record and name
  std::vector<std::string> views{};   // the broadcast views it lacks members of
  std::vector<std::string> hashes{};  // the members it lacks that this node may send, in table order
  std::int64_t bytes = 0;             // their summed catalogue length
};

struct choice;
// One gap per peer participant of c that lacks a member of a broadcast
// table which this node holds and the peer may receive (an encrypted view
// only to a key holder); peers lacking nothing get none.
std::vector<broadcastGap> broadcastGaps(const choice& c);

// Node id → the member hashes that node confirmed it pulled.
using shippedMap = std::map<std::string, std::set<std::string>>;

// LIRSO_BROADCAST_MAX_BYTES as it stands: a decimal number of bytes of at
// least 0, else 256 MiB. 0 lets no gap through.
std::int64_t BroadcastMaxBytes();

// The transfer program beside this program's executable ("bin/kestrune-xfer",
// then "kestrune-xfer" in its folder); "" when there is none. The working
// folder is never looked in: a program planted there would run.
std::string XferSidecar();
// The same inside folder.
std::string xferSidecarIn(const std::string& folder);

// A running seeder of one shipment. stop ends it and every connection it
// serves; it also ends when the last copy of stop goes, so that no return
// path leaves it running.
struct seeder {
  int port = 0;
  std::function<void()> stop{};
};

// The first seeder port tried: 49152 + now in nanoseconds mod 8000.
int seederPort(std::chrono::system_clock::time_point now);

// A seeder of the hashes held here, to hosts and loopback only, confirmed
// to be serving before it is returned: the transfer program at program (when
// not empty) from firstPort (none: seederPort of now), a port it cannot take
// tried again at another of the range; else, or when it does not start, a
// peer server in this process on a port the system picks. Hashes without a
// catalogue record or a sound infohash are left out; with none left,
// "nothing seedable".
base::Result<seeder> startSeeder(repo::Repo& r, const std::vector<std::string>& hashes,
                                 const std::vector<std::string>& hosts, const std::string& program,
                                 std::optional<int> firstPort = std::nullopt);

// Drops the gaps over the cap, seeds the rest, asks each peer to pull each
// member it lacks (one at a time, peer after peer) and gives what arrived.
// Nothing here fails the query: gaps over the cap, a seeder that does not
// start and failed pushes are logged and only narrow the map. program is
// the transfer program, "" for the seeder in this process.
shippedMap shipBroadcast(const ScatterEnv& env, repo::Repo& r, const std::vector<broadcastGap>& gaps,
                         const std::string& program = XferSidecar());

}  // namespace kestrune::lake

#pragma once
// Joining the library a link names: into a folder (Join, run before a node
// starts) or into the store of a running node (JoinRunning), and the
// invitations a running node hands out and accepts. Every round of a join
// runs on the secure wire against the link's node id, so the invite token
// only ever travels in a secured hello.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/bencode/bencode.h"
#include "engine/invite/invite.h"
#include "engine/sync/dial.h"
#include "engine/sync/identity.h"
#include "engine/sync/messages.h"
#include "engine/sync/round.h"

namespace kestrune::repo {
class Repo;
}
namespace kestrune::stun {
class Socket;
}

namespace kestrune::invite {

class Rendezvous;

// The outcome of a join.
struct JoinResult {
  bool Created = false;  // the join initialised the store in the folder
  std::int64_t Rounds = 0;
  std::int64_t Sent = 0;
  std::int64_t Received = 0;
  std::string PeerName;
  std::string PeerNode;
  std::optional<bencode::Dict> Shape;  // the first shape a round reported
  std::int64_t SnapshotFiles = 0;      // the first positive snapshot count
};

inline constexpr int kJoinUDPPort = 47800;  // the endpoint's port, and the listen port announced
inline constexpr int kMaxRounds = 50;
inline constexpr std::chrono::seconds kRoundTimeout{10};
inline constexpr std::chrono::seconds kFinishRoundTimeout{15};
inline constexpr std::chrono::seconds kSTUNTimeout{4};

// An open QUIC endpoint, as the join needs it.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The local UDP port.
  virtual int Port() const = 0;
  // The socket STUN runs on.
  virtual stun::Socket& STUN() = 0;
  // The dial hook the endpoint offers; null when it offers none.
  virtual std::shared_ptr<sync::QUICDialer> Dial() = 0;
  virtual void Close() = 0;
};
// Opens an endpoint on a UDP port (0 lets the system choose).
using OpenEndpoint = std::function<base::Result<std::unique_ptr<Endpoint>>(int port)>;
// Real QUIC endpoints (engine/invite/quic.h).
OpenEndpoint QUICEndpoints();

// Opens the endpoint on port (else on one the system chooses), installs its
// dial hook and fills facts with its port and, when at least two STUN
// servers answered and saw one mapping, that public mapping.
base::Result<std::unique_ptr<Endpoint>> announceOwnMapping(const OpenEndpoint& open, int port,
                                                           sync::Announced& facts);

// Makes folder a member of the link's library (creating its store, or
// opening the one of the same library there) and runs rounds with the
// inviting node until one moves nothing, at most kMaxRounds.
base::Result<JoinResult> Join(const std::string& folder, const Invite& inv, const std::string& node_name,
                              const base::Logf& log, const OpenEndpoint& open = QUICEndpoints());

// One line on a library shape; "" for none.
std::string ShapeLine(const std::optional<bencode::Dict>& shape);
// A byte count as short text.
std::string human(std::int64_t n);
// Takes the first shape and the first positive snapshot count of a round
// into res, logging each once.
void tell(JoinResult& res, const sync::Result& round, const base::Logf& log);

// The secure-wire settings and hello identity of a join into store.
struct Credentials {
  sync::SecCfg Sec;
  sync::Identity Id;
};
Credentials credentials(const repo::Repo& store, const Invite& inv);

// --- A running node ---------------------------------------------------

// What the node's own NAT step learnt (all empty when no node runs).
struct NodeFacts {
  bool Runs = false;
  int Port = 0;  // the peer port
  std::string Public{};  // an address reachable from outside
  std::string UDP{};     // the public UDP mapping
  std::string NatNote{};
  std::vector<std::string> DHT{};
  std::string Rendezvous{};  // the rendezvous service's address, "" for none
};

struct Issued {
  std::string Link;
  std::string Note;
};
// An invitation link to library (of node_id), its token recorded in the
// store folder of library_folder; forwarded is a host:port forwarded to this
// node, or "".
base::Result<Issued> Link(const std::string& library_folder, const NodeFacts& node, const std::string& forwarded,
                          const std::string& library, const std::string& node_id);

// One replication round, as sync::SyncWithSecure runs it.
using RoundFn = std::function<base::Result<sync::Result>(
    const std::string& host, int port, const std::string& library, const sync::Identity& id, sync::Peer& local,
    std::chrono::nanoseconds timeout, const std::optional<sync::SecCfg>& sec)>;
// One request and its reply, as sync::Dialler::RequestOnce sends it.
using ConnectFn = std::function<base::Result<bencode::Dict>(const std::string& host, int port,
                                                            const std::string& library, const bencode::Dict& request,
                                                            std::chrono::nanoseconds timeout)>;

inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kPunchPause{6};
inline constexpr std::chrono::seconds kPunchFor{300};
inline constexpr std::chrono::seconds kReannounceAfter{45};

// What a join through a running node takes from outside; each one left
// empty is the process's own.
struct Running {
  std::shared_ptr<base::Clock> Clock;    // dates the punching and waits its pauses
  std::function<std::string()> OwnUDP;  // this process's public mapping (ownUDP)
  RoundFn Round;
  ConnectFn Connect;
};

struct Accepted {
  std::string Addr;  // where the invitee punches from
  std::string NodeID;
  sync::PunchToken Token = 0;
};
// Asks this node's peer server (on loopback at peer_port) to punch toward the
// joiner a reply code names.
base::Result<Accepted> Accept(const std::string& code, int peer_port, const std::string& library,
                              const sync::Identity& id, const Running& seams = {});

// The reply code receives the code once, when punching starts; it and meet may be empty.
using ShowCode = std::function<void(const std::string& code)>;
// Joins the link's library from store, which already holds it: a direct
// round, else punching through both routers with a reply code.
base::Result<JoinResult> JoinRunning(repo::Repo& store, const Invite& inv, int peer_port, const base::Logf& log,
                                     const ShowCode& show, const std::shared_ptr<Rendezvous>& meet,
                                     const Running& seams = {});

// What a join through a running node carries from round to round.
struct JoinState {
  JoinResult Res;
  base::Logf Log;
  RoundFn Round;
};
// The rounds after the first successful one.
base::Result<JoinResult> finish(repo::Repo& store, const Invite& inv, const sync::Result& first, JoinState& state);

// The punch token both sides derive from the link's invite token; random without one.
sync::PunchToken punchToken(const Invite& inv);
// This process's public UDP mapping as an address text; "" while none is known.
std::string ownUDP();
// Announces this node at meet when all of meet, the link's token and own are there.
bool meetAnnounce(Rendezvous* meet, const Invite& inv, const std::string& own, const base::Logf& log);

}  // namespace kestrune::invite

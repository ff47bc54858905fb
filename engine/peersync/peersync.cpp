#include "engine/peersync/peersync.h"

namespace kestrune::peersync {

namespace {

// The port to remember: "lport", else "port", else "aport", when above 0.
int portOf(const sync::HelloInfo& h) {
  for (std::int64_t p : {h.ListenPort, h.Port, h.AddrPort}) {
    if (p > 0) return static_cast<int>(p);
  }
  return 0;
}

// Whether the stored record of a node says it speaks the secure wire; a
// failed read counts as yes, so that nothing unproven is written over it.
bool knownSecure(repo::Repo& r, const std::string& node_id) {
  auto peers = r.KnownPeers(0);
  if (!peers) return true;
  for (const auto& p : *peers) {
    if (p.NodeID == node_id) return p.WireTls == 1;
  }
  return false;
}

}  // namespace

std::function<void(const sync::HelloInfo&)> HelloHook(repo::Repo& r) {
  return [&r](const sync::HelloInfo& h) {
    if (h.NodeID.empty() || h.NodeID == r.Config().NodeID) return;
    const int port = portOf(h);
    if (port == 0) return;
    if (h.ProvenID != h.NodeID && knownSecure(r, h.NodeID)) return;
    (void)r.RememberPeer(repo::PeerInfo{
        .NodeID = h.NodeID,
        .Host = h.Host,
        .Port = port,
        .Name = h.Name,
        .XferPort = static_cast<int>(h.XferPort),
        .WireTls = static_cast<int>(h.Tls),
        .KeyHolder = static_cast<int>(h.Kh),
        .Version = h.Version,
        .DhtPort = static_cast<int>(h.DhtPort),
        .QuicHost = h.QuicHost,
        .QuicPort = static_cast<int>(h.QuicPort),
        .QuicPub = static_cast<int>(h.QuicPub),
        .Res = h.Res,
        .LastSeen = 0,
        .QuicN = static_cast<int>(h.QuicN),
    });
  };
}

}  // namespace kestrune::peersync

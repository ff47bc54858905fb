// Invitations through a running node: its links, the reply codes it
// accepts, and its joins of another node's link.

#include <charconv>

#include "base/gofmt.h"
#include "base/net/net.h"
#include "engine/invite/join.h"
#include "engine/invite/rendezvous.h"
#include "engine/keys/keys.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/messages.h"

namespace kestrune::invite {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

int PortOf(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() ? port : 0;
}

std::string HostOf(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  return hp ? hp->Host : addr;
}

ConnectFn ConnectOr(const Running& s) {
  if (s.Connect) return s.Connect;
  return [](const std::string& host, int port, const std::string& library, const bencode::Dict& request,
            std::chrono::nanoseconds timeout) {
    return sync::dialler().RequestOnce(host, port, library, request, timeout);
  };
}

bencode::Dict ConnectRequest(const std::string& node, const std::string& addr, sync::PunchToken token) {
  return bencode::Dict{{"t", "connect"},
                       {"node", node},
                       {"addrs", bencode::List{bencode::Value(addr)}},
                       {"token", static_cast<std::int64_t>(token)},
                       {"addr", addr}};
}

}  // namespace

base::Result<Issued> Link(const std::string& library_folder, const NodeFacts& node, const std::string& forwarded,
                          const std::string& library, const std::string& node_id) {
  const std::string udp = node.Runs ? node.UDP : "";
  std::string addr, note;
  if (!forwarded.empty()) {
    addr = forwarded;
  } else if (!node.Runs) {
    return base::Errorf(
        "no node is running here — start it with `kestrune ui --nat` (or give a host:port for a port you forwarded)");
  } else if (!node.Public.empty()) {
    addr = node.Public;
    note = node.NatNote;
  } else if (node.UDP.empty()) {
    if (node.NatNote.empty()) {
      return base::Errorf(
          "the node is running without --nat and has no public UDP address yet; wait a few seconds, or restart it "
          "with `kestrune ui --nat`, or give a host:port you forwarded");
    }
    return base::Errorf(
        "the node could not open a port on the router ({}) and has no public UDP address either (a symmetric NAT, "
        "or no internet): forward port {} and give that host:port, or use Tailscale",
        node.NatNote, node.Port);
  } else {
    addr = base::net::JoinHostPort(HostOf(node.UDP), node.Port);
    note = (node.NatNote.empty() ? std::string("the node is running without --nat") : node.NatNote) +
           " — this link works by punching through both routers";
    if (!node.Rendezvous.empty()) {
      note += "; your friend's join announces itself at the rendezvous service and this node punches toward it on its own";
    } else if (!node.DHT.empty()) {
      note += "; your friend's join announces itself at the circle's DHT and this node punches toward it on its own";
    } else {
      note += "; nothing in the circle is reachable from the internet to act as a rendezvous, so your friend's join "
              "may show a reply code for you to accept here";
    }
  }
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) return base::Errorf("not a host:port: {}", base::Quote(addr));
  auto token = Issue(library_folder);
  if (!token) return base::Wrapf(token.error(), "recording the invitation");
  return Issued{FormatMeet(hp->Host, PortOf(hp->Port), library, node_id, udp, *token, node.DHT), note};
}

base::Result<Accepted> Accept(const std::string& code, int peer_port, const std::string& library,
                              const sync::Identity& id, const Running& seams) {
  (void)id;  // a one-shot request carries no hello
  auto reply = ParseReply(code);
  if (!reply) return base::Wrapf(reply.error(), "that is not a reply code");
  if (peer_port < 1) return base::Errorf("no node is running here to punch with");
  auto answer = ConnectOr(seams)(std::string(kLoopback), peer_port, library,
                                 ConnectRequest(reply->NodeID, reply->Addr, reply->Token), kConnectTimeout);
  if (!answer) return base::Wrapf(answer.error(), "asking the node to punch");
  if (auto refused = sync::TextKey(*answer, "error"); !refused.empty()) {
    return base::Errorf("the node refused to punch: {}", refused);
  }
  return Accepted{reply->Addr, reply->NodeID, reply->Token};
}

sync::PunchToken punchToken(const Invite& inv) {
  if (!inv.Secret.empty()) return RendezvousToken(inv.Secret);
  auto raw = keys::RandomBytes(4);
  sync::PunchToken t = 0;
  if (raw) {
    for (unsigned char ch : *raw) t = (t << 8) | ch;
  }
  return t;
}

std::string ownUDP() {
  const auto& f = sync::AnnouncedFacts();
  if (f.QuicHost.empty() || f.QuicPub == 0) return "";
  return base::net::JoinHostPort(f.QuicHost, static_cast<int>(f.QuicPub));
}

bool meetAnnounce(Rendezvous* meet, const Invite& inv, const std::string& own, const base::Logf& log) {
  if (!meet || inv.Secret.empty() || own.empty()) return false;
  if (auto done = meet->Announce(inv.Secret, own); !done) {
    log("could not announce this node at {} ({})", meet->Name(), done.error().Text());
    return false;
  }
  log("announced this node at {}; your friend's node punches toward it on its own", meet->Name());
  return true;
}

base::Result<JoinResult> JoinRunning(repo::Repo& store, const Invite& inv, int peer_port, const base::Logf& log,
                                     const ShowCode& show, const std::shared_ptr<Rendezvous>& meet,
                                     const Running& seams) {
  const auto& rc = store.Config();
  if (rc.Library != inv.Library) {
    return base::Errorf(
        "this node holds library {}; the link is for {} — one library per circle, so join from a node in that library",
        base::Quote(rc.Library), base::Quote(inv.Library));
  }
  if (inv.NodeID == rc.NodeID) return base::Errorf("that link is this node's own");
  const std::string addr = base::net::JoinHostPort(inv.Host, inv.Port);
  if (!inv.UDP.empty()) {
    sync::dialler().RememberQUIC(addr, {inv.UDP});
    sync::dialler().RememberNode(addr, inv.NodeID, sync::NodeProof::kClaimed);
  }
  const Credentials cred = credentials(store, inv);
  JoinState state{.Res = {}, .Log = log, .Round = seams.Round ? seams.Round : RoundFn(sync::SyncWithSecure)};
  repo::Peer replica(store);
  auto attempt = [&] {
    return state.Round(inv.Host, inv.Port, inv.Library, cred.Id, replica, kRoundTimeout, cred.Sec);
  };
  auto first = attempt();
  if (first) {
    log("reached {}", addr);
    return finish(store, inv, *first, state);
  }
  if (inv.UDP.empty()) return base::Wrapf(first.error(), "reaching {}", addr);
  log("could not reach {} directly ({}) — punching through", addr, first.error().Text());

  const std::string own = seams.OwnUDP ? seams.OwnUDP() : ownUDP();
  if (own.empty()) {
    return base::Errorf(
        "this node has no public UDP address to punch from (no STUN answer yet, or a symmetric NAT) — use Tailscale, "
        "or have your friend forward a port");
  }
  const sync::PunchToken token = punchToken(inv);
  const std::string code = FormatReply(own, rc.NodeID, token);
  const bool announced = meetAnnounce(meet.get(), inv, own, log);
  base::Clock& clock = seams.Clock ? *seams.Clock : *base::SystemClock();
  auto last_announce = clock.Now();
  if (show) show(code);
  const auto deadline = clock.Now() + kPunchFor;
  const ConnectFn connect = ConnectOr(seams);
  for (;;) {
    if (clock.Now() > deadline) {
      return base::Errorf(
          "gave up after {}: no punch came back — did your friend accept the reply code while this was waiting?",
          base::FormatDuration(kPunchFor));
    }
    if (announced && clock.Now() - last_announce > kReannounceAfter) {
      (void)meet->Announce(inv.Secret, own);
      last_announce = clock.Now();
    }
    (void)connect(std::string(kLoopback), peer_port, inv.Library, ConnectRequest(inv.NodeID, inv.UDP, token),
                  kConnectTimeout);
    clock.Sleep(kPunchPause);
    if (auto punched = attempt()) {
      log("punched through to {}", inv.UDP);
      return finish(store, inv, *punched, state);
    }
  }
}

}  // namespace kestrune::invite

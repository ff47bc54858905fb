#include "engine/sync/intro.h"

#include <algorithm>
#include <memory>

#include "base/net/net.h"
#include "engine/sync/branch_internal.h"
#include "engine/sync/messages.h"
#include "engine/sync/server.h"

namespace kestrune::sync {

namespace {

// Go's %v of a list of texts.
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

}  // namespace

std::vector<std::string> introAddrs(const bencode::Dict& d) {
  std::vector<std::string> out;
  if (auto it = d.find("addrs"); it != d.end() && it->second.AsList()) {
    for (const auto& e : *it->second.AsList()) {
      if (auto* s = e.Str()) out.push_back(*s);
    }
  }
  if (out.empty()) {
    if (auto it = d.find("addr"); it != d.end() && it->second.Str()) out.push_back(*it->second.Str());
  }
  return out;
}

std::pair<Introduction, std::optional<base::Error>> ParseIntroduction(const bencode::Dict& d) {
  Introduction in{.NodeID = TextKey(d, "node"),
                  .Addrs = introAddrs(d),
                  .Token = static_cast<PunchToken>(static_cast<std::uint64_t>(IntKey(d, "token")))};
  if (in.Addrs.empty()) return {std::move(in), base::Error("connect message names no address to punch to")};
  return {std::move(in), std::nullopt};
}

std::vector<std::string> withObservedAddr(const std::string& remote, std::vector<std::string> addrs) {
  if (addrs.empty()) return addrs;
  auto from = base::net::SplitHostPort(remote);
  auto first = base::net::SplitHostPort(addrs.front());
  if (!from || !first) return addrs;
  std::string observed = base::net::JoinHostPort(from->Host, first->Port);
  if (std::find(addrs.begin(), addrs.end(), observed) == addrs.end()) addrs.insert(addrs.begin(), std::move(observed));
  return addrs;
}

bool Server::serveConnect(branchConn& b, const bencode::Dict& d) {
  if (!hooks_.OnConnect) return true;
  // Punching sends UDP wherever the introduction points, so only a known
  // peer that proved itself may ask for it.
  std::string refusal;
  if (b.proven.empty()) {
    refusal = "punch refused: the requester proved no node id on the secure wire";
  } else if (!hooks_.KnownPeer || !hooks_.KnownPeer(b.proven)) {
    refusal = fmt::format("punch refused: {}… is no known peer", b.proven.substr(0, 10));
  }
  if (!refusal.empty()) {
    logf()("{} (connect from {})", refusal, b.remote);
    (void)b.send({{"t", kMsgPunchError}, {"error", refusal}});
    return true;
  }
  auto [intro, err] = ParseIntroduction(d);
  if (err) {
    (void)b.send({{"t", kMsgPunchError}, {"error", err->Text()}});
    return true;
  }
  (void)b.send({{"t", kMsgConnect}, {"ack", 1}});
  // Punching may take long; the dispatcher reads on meanwhile.
  auto held = std::make_shared<Introduction>(std::move(intro));
  startTask([this, held] {
    if (auto r = hooks_.OnConnect(*held); !r) {
      logf()("punch to {} failed: {}", listText(held->Addrs), r.error());
    }
  });
  return true;
}

bool Server::serveRendezvous(branchConn& b, const bencode::Dict& d) {
  const std::string target = TextKey(d, "target");
  const std::int64_t token = IntKey(d, "token");
  const std::vector<std::string> addrs = withObservedAddr(b.remote, introAddrs(d));
  if (!hooks_.OnRendezvous) {
    (void)b.send({{"t", kMsgPunchError}, {"error", "this node does not relay"}});
    return true;
  }
  auto theirs = hooks_.OnRendezvous(target, addrs, token);
  if (!theirs) {
    (void)b.send({{"t", kMsgPunchError}, {"error", theirs.error().Text()}});
    return true;
  }
  bencode::List list;
  for (const auto& a : *theirs) list.emplace_back(a);
  bencode::Dict reply{{"t", kMsgConnect},
                      {"node", target},
                      {"addrs", std::move(list)},
                      {"token", static_cast<std::int64_t>(static_cast<std::uint32_t>(token))}};
  if (!theirs->empty()) reply["addr"] = theirs->front();
  (void)b.send(reply);
  return true;
}

}  // namespace kestrune::sync

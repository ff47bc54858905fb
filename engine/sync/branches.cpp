#include "engine/sync/branch_internal.h"

namespace kestrune::sync {

namespace detail {

std::string hostOf(const std::string& addr) {
  auto hp = base::net::SplitHostPort(addr);
  return hp ? hp->Host : addr;
}

bool dialable(const std::string& host, std::int64_t port, std::chrono::nanoseconds budget) {
  if (port <= 0 || port > 65535) return false;
  auto c = base::net::DialTCP(host, static_cast<int>(port), budget);
  if (!c) return false;
  (void)(*c)->Close();
  return true;
}

}  // namespace detail

std::optional<bool> Server::serveRequest(const std::string& type, branchConn b, const bencode::Dict& d) {
  if (type == "pull") return servePull(b, d);
  if (type == "query") return serveQuery(b, d);
  if (type == "estimate") return serveEstimate(b, d);
  if (type == "replicate") return serveReplicate(b, d);
  if (type == "update-now") return serveUpdateNow(b, d);
  if (type == "connect") return serveConnect(b, d);
  if (type == "rendezvous") return serveRendezvous(b, d);
  return std::nullopt;
}

}  // namespace kestrune::sync

// kestrune_join_child: joins FOLDER from LINK once, as a node's start does,
// and prints each log line as "log: …", then "result " and the JoinResult as
// JSON with the facts its hellos announced, or "error: " and the failure
// (status 1). With -udp the join's endpoint is a plain UDP socket. With
// -then-round one more round follows the join toward the link's address,
// remembered with a QUIC candidate, and prints "after " and JSON with how
// long it took and the dialler's transport counts.
//   kestrune_join_child [-udp] [-then-round] FOLDER LINK NAME

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/invite/join.h"
#include "engine/invite/testing/udp_endpoint.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/sync/round.h"

int main(int argc, char** argv) {
  int at = 1;
  bool udp = false, then_round = false;
  for (; at < argc && argv[at][0] == '-'; ++at) {
    const std::string flag = argv[at];
    if (flag == "-udp") udp = true;
    else if (flag == "-then-round") then_round = true;
  }
  if (argc - at != 3) {
    std::fprintf(stderr, "usage: kestrune_join_child [-udp] [-then-round] FOLDER LINK NAME\n");
    return 2;
  }
  auto inv = kestrune::invite::Parse(argv[at + 1]);
  if (!inv) {
    fmt::print("error: {}\n", inv.error().Text());
    return 1;
  }
  base::Logf log([](std::string_view line) {
    fmt::print("log: {}\n", line);
    std::fflush(stdout);
  });
  auto res = kestrune::invite::Join(argv[at], *inv, argv[at + 2], log,
                                    udp ? kestrune::invite::testing::UDPEndpoints() : kestrune::invite::QUICEndpoints());
  if (!res) {
    fmt::print("error: {}\n", res.error().Text());
    return 1;
  }
  const auto& f = kestrune::sync::AnnouncedFacts();
  nlohmann::json j = {{"created", res->Created},     {"rounds", res->Rounds},      {"sent", res->Sent},
                      {"received", res->Received},   {"peer_name", res->PeerName}, {"peer_node", res->PeerNode},
                      {"snapshot_files", res->SnapshotFiles}, {"shape", kestrune::invite::ShapeLine(res->Shape)},
                      {"qport", f.QuicPort},         {"qhost", f.QuicHost},        {"qpub", f.QuicPub},
                      {"lport", f.ListenPort}};
  fmt::print("result {}\n", j.dump());
  if (!then_round) return 0;

  // The join's endpoint has closed; its hook is still installed.
  auto& d = kestrune::sync::dialler();
  const std::string addr = fmt::format("{}:{}", inv->Host, inv->Port);
  d.RememberQUIC(addr, {addr});
  auto store = kestrune::repo::Open(argv[at], {.Log = {}});
  if (!store) {
    fmt::print("error: {}\n", store.error().Text());
    return 1;
  }
  const auto cred = kestrune::invite::credentials(**store, *inv);
  kestrune::repo::Peer replica(**store);
  const auto [quic0, tcp0] = d.TransportCounts();
  const auto start = std::chrono::steady_clock::now();
  auto round = kestrune::sync::SyncWithSecure(inv->Host, inv->Port, inv->Library, cred.Id, replica,
                                              kestrune::invite::kRoundTimeout, cred.Sec);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const auto [quic1, tcp1] = d.TransportCounts();
  (void)(*store)->Close();
  nlohmann::json a = {{"ok", bool(round)}, {"ms", took.count()}, {"quic", quic1 - quic0}, {"tcp", tcp1 - tcp0}};
  fmt::print("after {}\n", a.dump());
  return 0;
}

// kestrune_join_child: joins FOLDER from LINK once, as a node's start does,
// and prints each log line as "log: …", then "result " and the JoinResult as
// JSON with the facts its hellos announced, or "error: " and the failure
// (status 1). With -udp the join's endpoint is a plain UDP socket.
//   kestrune_join_child [-udp] FOLDER LINK NAME

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/invite/join.h"
#include "engine/invite/testing/udp_endpoint.h"
#include "engine/sync/messages.h"

int main(int argc, char** argv) {
  int at = 1;
  const bool udp = argc > 1 && std::string(argv[1]) == "-udp";
  if (udp) ++at;
  if (argc - at != 3) {
    std::fprintf(stderr, "usage: kestrune_join_child [-udp] FOLDER LINK NAME\n");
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
                                    udp ? kestrune::invite::testing::UDPEndpoints() : kestrune::invite::NoEndpoint());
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
  return 0;
}

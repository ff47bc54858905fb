// The child of crash_test: works on a library until it is killed, printing a
// line for each change only once the store has reported it committed.
//   repo_crash_child <library> <peer ops file> <round>
// Lines: "file <hash>", "op <seq>" (an operation of this node), "peer <seq>"
// (the peer's operations up to seq ingested).
//   repo_crash_child import <library> <source>
// Imports the source once, saying "importing" when it starts and "file
// <hash>" when it is done.
//   repo_crash_child ingest <library> <peer ops file>
// Ingests the peer's operations in batches of 700, each many transactions
// long with the log copied back meanwhile, saying "peer <seq>" after each.
//   repo_crash_child channel <library> <round>
// Takes a peer's deliveries into the channel "crash" as its peer server
// would, some messages with an attachment, saying "msg <id>" for each id the
// reply acknowledged; sends a message back after each, saying "sent <id>",
// and settles it as delivered.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "engine/channel/channel.h"
#include "engine/channel/deliver.h"
#include "engine/keys/keys.h"
#include "engine/ops/op_types.h"
#include "engine/repo/repo.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"

using namespace kestrune;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "repo_crash_child: %s\n", what.c_str());
  return 1;
}

void Ack(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int Import(const std::string& lib, const std::string& source) {
  auto r = repo::Open(lib, {.Log = {}});
  if (!r) return Fail(r.error().Text());
  Ack("importing");
  auto added = (*r)->Files().AddFileFull(source, {.Name = "big.bin"});
  if (!added) return Fail(added.error().Text());
  Ack("file " + added->Hash);
  return 0;
}

int Ingest(const std::string& lib, const std::string& peer_file) {
  auto peer_text = base::ReadFile(peer_file);
  if (!peer_text) return Fail(peer_text.error().Text());
  auto peer = ops::ParseList(*peer_text);
  if (!peer || peer->empty()) return Fail("no peer operations");
  auto r = repo::Open(lib, {.Log = {}});
  if (!r) return Fail(r.error().Text());
  auto vector = (*r)->Vector();
  if (!vector) return Fail(vector.error().Text());
  for (auto held = static_cast<std::size_t>((*vector)[peer->front().NodeID]); held < peer->size();) {
    const std::size_t n = std::min<std::size_t>(700, peer->size() - held);
    auto got = (*r)->IngestOps(std::span<const ops::Op>(peer->data() + held, n));
    if (!got.Err) return Fail(got.Err.error().Text());
    held += n;
    Ack("peer " + std::to_string(held));
  }
  return 0;
}

int Channel(const std::string& lib, const std::string& round) {
  const std::string sender(64, '5');
  auto r = repo::Open(lib, {.Log = {}});
  if (!r) return Fail(r.error().Text());
  auto hub = channel::Hub::New(**r);
  if (auto o = hub->Open("crash", {"any"}, {}); !o) return Fail(o.error().Text());
  const std::int64_t base = std::stoll(round) * 1'000'000;
  for (std::int64_t i = 0;; ++i) {
    std::vector<channel::Message> batch;
    for (std::int64_t k = 0; k < 4; ++k) {
      const std::int64_t seq = base + i * 4 + k + 1;
      channel::Message m{.ID = "r" + round + "-" + std::to_string(seq), .Channel = "crash", .From = sender,
                         .To = hub->nodeID(), .Body = nlohmann::json{{"n", seq}}, .TS = 1700000000000 + seq,
                         .Seq = seq, .Status = "queued"};
      if (k == 0) {
        const std::string bytes(1000 + static_cast<std::size_t>(seq % 5000), static_cast<char>('a' + seq % 26));
        m.Attachments.push_back({.Name = "a" + std::to_string(seq) + ".txt", .Type = "text/plain",
                                 .Size = static_cast<std::int64_t>(bytes.size()),
                                 .SHA256 = util::ToHex(keys::Sha256({bytes})), .Data = util::Base64Encode(bytes)});
      }
      batch.push_back(std::move(m));
    }
    auto [reply, err] = channel::ServePut(*hub, sender, "crash", channel::messagesJSON(batch));
    if (!err.empty()) return Fail(err);
    for (const auto& id : nlohmann::json::parse(reply)) Ack("msg " + id.get<std::string>());
    const std::string id = "s" + round + "-" + std::to_string(i);
    auto sent = hub->Send("crash", sender, nlohmann::json{{"n", i}}, "", "", id, {});
    if (!sent) return Fail(sent.error().Text());
    Ack("sent " + id);
    hub->Delivered("crash", {id});
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    return Fail(
        "usage: repo_crash_child <library> <peer ops file> <round> | import <library> <source> | ingest <library> "
        "<peer ops file> | channel <library> <round>");
  }
  if (std::string(argv[1]) == "import") return Import(argv[2], argv[3]);
  if (std::string(argv[1]) == "ingest") return Ingest(argv[2], argv[3]);
  if (std::string(argv[1]) == "channel") return Channel(argv[2], argv[3]);
  const std::string lib = argv[1], round = argv[3];
  auto peer_text = base::ReadFile(argv[2]);
  if (!peer_text) return Fail(peer_text.error().Text());
  auto peer = ops::ParseList(*peer_text);
  if (!peer || peer->empty()) return Fail("no peer operations");
  auto r = repo::Open(lib, {.Log = {}});
  if (!r) return Fail(r.error().Text());
  repo::Repo& store = **r;
  auto vector = store.Vector();
  if (!vector) return Fail(vector.error().Text());
  std::int64_t peer_held = (*vector)[peer->front().NodeID];

  const std::string scratch = lib + "/scratch-" + round;
  for (int i = 0;; ++i) {
    // Sizes on both sides of one 16 KiB block, so that some files have a piece layer.
    std::string content = "round " + round + " item " + std::to_string(i) + "\n";
    content.resize(1 + (i * 7919) % 70000, static_cast<char>('a' + i % 26));
    if (auto w = base::WriteFile(scratch, content); !w) return Fail(w.error().Text());
    auto added = store.Files().AddFileFull(scratch, {.Name = "f" + round + "-" + std::to_string(i) + ".txt"});
    if (!added) return Fail(added.error().Text());
    Ack("file " + added->Hash);

    auto op = store.AppendOp(ops::kTagAdd, {{"hash", added->Hash}, {"tag", "t" + std::to_string(i)}});
    if (!op) return Fail(op.error().Text());
    Ack("op " + std::to_string(op->Seq));

    if (i % 3 == 0 && peer_held < static_cast<std::int64_t>(peer->size())) {
      const std::size_t from = static_cast<std::size_t>(peer_held);
      const std::size_t n = std::min<std::size_t>(5, peer->size() - from);
      auto got = store.IngestOps(std::span<const ops::Op>(peer->data() + from, n));
      if (!got.Err) return Fail(got.Err.error().Text());
      peer_held += static_cast<std::int64_t>(n);
      Ack("peer " + std::to_string(peer_held));
    }
  }
}

/*
 * Runs the client side of one sync with a peer. SyncWithSecure opens the connection, and a round
 * then says hello and answers messages as they come until ops or a bye ends it. Usually it sends
 * its version vector, receives the peer's vector and ops, and returns the ops the peer lacks. A
 * local peer that needs a snapshot holds its vector back until the shape and snapshot messages are
 * settled. The main loop renews the deadline with each message, so there the timeout limits
 * silence and not the whole sync.
 */
#include "engine/sync/round.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/net/net.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point kProcessStart = Clock::now();
// Read once when the program starts, so later changes have no effect. An empty value counts as
// off.
const bool kTraceOn = !base::Getenv("LIRSO_SYNC_TRACE").value_or("").empty();

// Serves for one sync: open first, then run, which moves the result out. It holds the connection,
// the local peer and sec by reference, so they must outlive it.
class round {
 public:
  round(detail::opened& o, Peer& local, std::string remote, std::chrono::nanoseconds timeout,
        const std::optional<SecCfg>& sec)
      : o_(o), local_(local), remote_(std::move(remote)), timeout_(timeout), sec_(sec) {
    if (auto* s = dynamic_cast<Snapshotter*>(&local)) waitingSnapshot_ = s->NeedsSnapshot();
  }

  base::Result<void> open(const Identity& id);
  base::Result<Result> run();

 private:
  wire::Conn& w() { return o_.w(); }
  base::Result<void> send(const bencode::Dict& d) { return w().WriteExt(peerExt_, d); }
  void renew() { o_.stream().SetDeadline(Clock::now() + timeout_); }
  base::Result<void> sendVector();
  void onHello(const bencode::Dict& d);
  base::Result<void> onOps(const bencode::Dict& d);
  base::Result<void> onShape(const bencode::Dict& d);
  base::Result<void> onSnapshot(const bencode::Dict& d);
  // After "bye": what the peer still sends, until it closes.
  void drain();

  detail::opened& o_;
  Peer& local_;
  const std::string remote_;
  const std::chrono::nanoseconds timeout_;
  const std::optional<SecCfg>& sec_;
  // The number the peer chose for sync messages, which every message to it must carry; 0 means it
  // offers none.
  std::uint8_t peerExt_ = 0;
  bool gzip_ = false;
  // True while the vector is held back for a snapshot; sendVector clears it.
  bool waitingSnapshot_ = false;
  // Empty until the peer's vector arrives. If ops come first, no ops are sent back.
  std::optional<ops::VersionVector> theirs_;
  Result res_;
};

base::Result<void> round::open(const Identity& id) {
  for (;;) {
    auto ext = w().ReadExt();
    if (!ext) return base::Wrapf(ext.error(), "awaiting ext-handshake");
    if (ext->ID != wire::kExtHandshakeID) continue;
    peerExt_ = detail::syncIDOf(ext->Dict);
    if (peerExt_ == 0) return base::Errorf("peer does not support {}", kExtName);
    break;
  }
  Identity hello_id = id;
  // An invite token proves membership; a plain connection could hand it to anyone.
  if (!sec_) hello_id.Invite.clear();
  if (auto r = send(WriteHello(HelloKind::kClient, hello_id)); !r) return r;
  // A vector sent now would describe the state before the snapshot, so in that case run sends it
  // later.
  if (!waitingSnapshot_) {
    if (auto r = sendVector(); !r) return r;
  }
  res_.Secured = sec_.has_value();
  res_.PeerNode = o_.proven();
  return base::Ok();
}

base::Result<void> round::sendVector() {
  auto v = local_.Vector();
  if (!v) return std::unexpected(v.error());
  auto json = encodeVector(*v);
  if (!json) return std::unexpected(json.error());
  bencode::Dict d{{"t", kMsgVector}, {"v", *json}};
  // The digest is made for one particular peer, so it is added only when the caller named the node
  // it expects. An empty digest leaves the field out.
  if (sec_ && !sec_->ExpectNodeID.empty()) {
    if (auto* dg = dynamic_cast<PeerBlobDigester*>(&local_)) {
      std::string hd = dg->PeerBlobDigest(sec_->ExpectNodeID);
      if (!hd.empty()) d["hd"] = std::move(hd);
    }
  }
  // From here on a hello no longer asks for the shape, and an arriving snapshot is not applied.
  waitingSnapshot_ = false;
  return send(d);
}

void round::onHello(const bencode::Dict& d) {
  const std::string node = TextKey(d, "node");
  // The wire proved who answered; a hello naming someone else tells nothing of them.
  const bool believed = o_.proven().empty() || node == o_.proven();
  if (believed) res_.PeerNode = node;
  // Taken even from a hello that is not believed, as it affects only how ops are packed on this
  // connection.
  if (IntKey(d, "z") == 1) gzip_ = true;
  if (believed) res_.Hello = ReadHello(d, remote_, o_.proven());
}

// The last step of a round: takes in the peer's ops, returns those it lacks, says bye and waits
// for the peer to close.
base::Result<void> round::onOps(const bencode::Dict& d) {
  auto body = opsBody(d);
  if (!body) return base::Wrapf(body.error(), "bad ops");
  auto list = ops::ParseList(*body);
  if (!list) return base::Wrapf(list.error(), "bad ops");
  auto counts = local_.Ingest(*list);
  if (!counts) return std::unexpected(counts.error());
  res_.Received = counts->Applied;
  res_.Rejected = counts->Rejected;
  // Three outcomes: 1 means more is waiting, another integer means nothing is, and an absent field
  // leaves MoreKnown false.
  if (auto it = d.find("more"); it != d.end() && it->second.Int()) {
    res_.MoreKnown = true;
    res_.MoreToReceive = *it->second.Int() == 1;
  }
  // Ingest may have used up part of the time, so sending starts with a full timeout.
  renew();
  if (theirs_) {
    OpsBatchWriter writer;
    // The writer's answer to each op goes back to OpsSincePage, so the writer decides how much
    // fits in this batch. SentMore then reports whether ops were left over.
    auto lacking = local_.OpsSincePage(*theirs_, [&writer](const ops::Op& op) { return writer.Add(op); });
    if (!lacking) return std::unexpected(lacking.error());
    const OpsBatch batch = writer.Finish(lacking->Total);
    res_.Sent = static_cast<std::int64_t>(batch.Count);
    res_.SentMore = batch.More;
    if (batch.Count > 0) {
      auto frame = opsFrame(batch.JSON, gzip_);
      if (!frame) return std::unexpected(frame.error());
      if (auto r = send(*frame); !r) return r;
    }
    if (auto r = send({{"t", kMsgHave}, {"hashes", "[]"}}); !r) return r;
  }
  if (auto r = send({{"t", kMsgBye}}); !r) return r;
  renew();
  drain();
  return base::Ok();
}

base::Result<void> round::onShape(const bencode::Dict& d) {
  bencode::Dict shape = d;
  shape.erase("t");
  res_.Shape = std::move(shape);
  // An error, or a shape that arrives when no snapshot is awaited, leads straight to the vector.
  // Otherwise the snapshot is asked for next.
  if (!TextKey(d, "error").empty() || !waitingSnapshot_) return sendVector();
  return send({{"t", kMsgSnapshot}});
}

// Only a failed apply stops the sync here. A refused or empty snapshot is passed over, and the
// vector goes out from the state as it is.
base::Result<void> round::onSnapshot(const bencode::Dict& d) {
  if (waitingSnapshot_) {
    const std::string z = TextKey(d, "z");
    const std::string err = TextKey(d, "error");
    if (!z.empty()) {
      auto* s = dynamic_cast<Snapshotter*>(&local_);
      if (s) {
        auto files = s->ApplySnapshot(z);
        if (!files) return base::Wrapf(files.error(), "{}", kMsgSnapshot.Wire());
        res_.SnapshotFiles = *files;
      }
    } else if (!err.empty()) {
      trace("snapshot refused: " + err);
    }
  }
  return sendVector();
}

// Any read error ends the wait, a timeout included. The deadline is not renewed here, so a peer
// that keeps sending is still cut off.
void round::drain() {
  for (;;) {
    if (!w().ReadExt()) return;
  }
}

base::Result<Result> round::run() {
  for (;;) {
    auto ext = w().ReadExt();
    if (!ext) return base::Wrapf(ext.error(), "mid-sync");
    renew();
    const bencode::Dict& d = ext->Dict;
    const MsgType t = TypeOf(d);
    trace("recv " + TextKey(d, "t"));
    if (t == kMsgHello) {
      onHello(d);
      if (waitingSnapshot_) {
        // A peer that cannot answer a shape request gets the vector at once; otherwise both sides
        // would wait for each other.
        if (helloCanShape(d)) {
          if (auto r = send({{"t", kMsgShape}}); !r) return std::unexpected(r.error());
        } else if (auto r = sendVector(); !r) {
          return std::unexpected(r.error());
        }
      }
    } else if (t == kMsgVector) {
      auto v = parseVector(TextKey(d, "v"));
      if (!v) return base::Wrapf(v.error(), "bad vector");
      theirs_ = std::move(*v);
    } else if (t == kMsgHave) {
      // PeerBlobs stays unset here, so callers can tell "same" from a list, even an empty one.
      if (IntKey(d, "same") == 1) {
        res_.PeerBlobsSame = true;
      } else {
        // With exceptions off, bad JSON gives a value that is not an array, so a broken list is
        // ignored and the sync goes on.
        auto j = nlohmann::json::parse(TextKey(d, "hashes"), nullptr, false);
        if (j.is_array()) {
          std::vector<std::string> list;
          for (const auto& e : j) {
            if (e.is_string()) list.push_back(e.get<std::string>());
          }
          res_.PeerBlobs = std::move(list);
        }
      }
    } else if (t == kMsgOps) {
      if (auto r = onOps(d); !r) return std::unexpected(r.error());
      return std::move(res_);
    } else if (t == kMsgShape) {
      if (auto r = onShape(d); !r) return std::unexpected(r.error());
    } else if (t == kMsgSnapshot) {
      if (auto r = onSnapshot(d); !r) return std::unexpected(r.error());
    } else if (t == kMsgRevWant) {
      if (auto it = d.find("want"); it != d.end() && it->second.Int()) res_.PeerRev = *it->second.Int();
    } else if (t == kMsgBye) {
      // A bye before any ops ends the round with what has been gathered so far.
      return std::move(res_);
    }
  }
}

}  // namespace

void trace(std::string_view text) {
  if (!kTraceOn) return;
  const double secs = std::chrono::duration<double>(Clock::now() - kProcessStart).count();
  // The length is passed along because a string_view need not end in a zero byte.
  std::fprintf(stderr, "sync-trace %8.3fs %.*s\n", secs, static_cast<int>(text.size()), text.data());
}

base::Result<Result> SyncWithSecure(const std::string& host, int port, const std::string& library,
                                    const Identity& id, Peer& local, std::chrono::nanoseconds timeout,
                                    const std::optional<SecCfg>& sec) {
  // Zero or a negative timeout selects the default.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kClientTimeout;
  const std::string addr = base::net::JoinHostPort(host, port);
  trace("dialing " + addr);
  auto o = detail::openPeer("sync", host, port, library, timeout, sec, true);
  if (!o) {
    const detail::OpenFailure& f = o.error();
    // The prefix names the stage that failed; errors from other stages pass through unchanged.
    if (f.At == detail::Stage::kSecure) return base::Wrapf(f.Err, "secure");
    if (f.At == detail::Stage::kHandshake) return base::Wrapf(f.Err, "handshake");
    return std::unexpected(f.Err);
  }
  trace("dialed and secured");
  trace("bt handshake done");
  round r(**o, local, addr, timeout, sec);
  if (auto opened = r.open(id); !opened) return std::unexpected(opened.error());
  return r.run();
}

}  // namespace kestrune::sync

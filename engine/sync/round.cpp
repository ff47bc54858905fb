#include "engine/sync/round.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/net/net.h"
#include "engine/secure/secure.h"
#include "engine/sync/dial.h"
#include "engine/sync/messages.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point kProcessStart = Clock::now();
const bool kTraceOn = !base::Getenv("LIRSO_SYNC_TRACE").value_or("").empty();

class round {
 public:
  round(base::net::Conn& stream, Peer& local, std::chrono::nanoseconds timeout, const std::optional<SecCfg>& sec)
      : stream_(stream), w_(stream), local_(local), timeout_(timeout), sec_(sec) {
    if (auto* s = dynamic_cast<Snapshotter*>(&local)) waitingSnapshot_ = s->NeedsSnapshot();
  }

  base::Result<void> open(const std::string& library, const Identity& id, const std::string& proven);
  base::Result<Result> run();

 private:
  base::Result<void> send(const bencode::Dict& d) { return w_.WriteExt(peerExt_, d); }
  void renew() { stream_.SetDeadline(Clock::now() + timeout_); }
  base::Result<void> sendVector();
  void onHello(const bencode::Dict& d);
  base::Result<void> onOps(const bencode::Dict& d);
  base::Result<void> onShape(const bencode::Dict& d);
  base::Result<void> onSnapshot(const bencode::Dict& d);
  // After "bye": what the peer still sends, until it closes.
  void drain();

  base::net::Conn& stream_;
  wire::Conn w_;
  Peer& local_;
  const std::chrono::nanoseconds timeout_;
  const std::optional<SecCfg>& sec_;
  std::string proven_;
  std::uint8_t peerExt_ = 0;
  bool gzip_ = false;
  bool waitingSnapshot_ = false;
  std::optional<ops::VersionVector> theirs_;
  Result res_;
};

base::Result<void> round::open(const std::string& library, const Identity& id, const std::string& proven) {
  proven_ = proven;
  auto peer_id = wire::FreshPeerID();
  if (!peer_id) return std::unexpected(peer_id.error());
  if (auto hs = w_.Handshake(LibraryInfohash(library), *peer_id); !hs) return base::Wrapf(hs.error(), "handshake");
  trace("bt handshake done");
  if (auto r = w_.ExtHandshake({{std::string(kExtName), kLocalExtID}}); !r) return r;
  for (;;) {
    auto ext = w_.ReadExt();
    if (!ext) return base::Wrapf(ext.error(), "awaiting ext-handshake");
    if (ext->ID != wire::kExtHandshakeID) continue;
    std::int64_t theirs = 0;
    auto m = ext->Dict.find("m");
    if (m != ext->Dict.end() && m->second.AsDict()) {
      const bencode::Dict& names = *m->second.AsDict();
      auto e = names.find(std::string(kExtName));
      if (e != names.end() && e->second.Int()) theirs = *e->second.Int();
    }
    if (theirs <= 0 || theirs > 255) return base::Errorf("peer does not support {}", kExtName);
    peerExt_ = static_cast<std::uint8_t>(theirs);
    break;
  }
  Identity hello_id = id;
  // An invite token proves membership; a plain connection could hand it to anyone.
  if (!sec_) hello_id.Invite.clear();
  if (auto r = send(ClientHello(hello_id)); !r) return r;
  if (!waitingSnapshot_) {
    if (auto r = sendVector(); !r) return r;
  }
  res_.Secured = sec_.has_value();
  res_.PeerNode = proven_;
  return base::Ok();
}

base::Result<void> round::sendVector() {
  auto v = local_.Vector();
  if (!v) return std::unexpected(v.error());
  auto json = encodeVector(*v);
  if (!json) return std::unexpected(json.error());
  bencode::Dict d{{"t", "vector"}, {"v", *json}};
  if (sec_ && !sec_->ExpectNodeID.empty()) {
    if (auto* dg = dynamic_cast<PeerBlobDigester*>(&local_)) {
      std::string hd = dg->PeerBlobDigest(sec_->ExpectNodeID);
      if (!hd.empty()) d["hd"] = std::move(hd);
    }
  }
  waitingSnapshot_ = false;
  return send(d);
}

void round::onHello(const bencode::Dict& d) {
  const std::string node = TextKey(d, "node");
  // The wire proved who answered; a hello naming someone else tells nothing of them.
  const bool believed = proven_.empty() || node == proven_;
  if (believed) res_.PeerNode = node;
  if (IntKey(d, "z") == 1) gzip_ = true;
  if (!believed) return;
  auto text = [&](const char* k, std::string& out) {
    auto it = d.find(k);
    if (it != d.end() && it->second.Str()) out = *it->second.Str();
  };
  auto integer = [&](const char* k, std::int64_t& out) {
    auto it = d.find(k);
    if (it != d.end() && it->second.Int()) out = *it->second.Int();
  };
  text("qhost", res_.PeerQuicHost);
  integer("qport", res_.PeerQuicPort);
  integer("qpub", res_.PeerQuicPub);
  integer("qn", res_.PeerQuicN);
  text("name", res_.PeerName);
  integer("tls", res_.PeerTls);
  integer("xp", res_.PeerXferPort);
  integer("kh", res_.PeerKh);
  text("ver", res_.PeerVersion);
  integer("dht", res_.PeerDht);
  text("res", res_.PeerRes);
  text("addr", res_.PeerAddr);
  integer("aport", res_.PeerAddrPort);
}

base::Result<void> round::onOps(const bencode::Dict& d) {
  auto body = opsBody(d);
  if (!body) return base::Wrapf(body.error(), "bad ops");
  auto list = ops::ParseList(*body);
  if (!list) return base::Wrapf(list.error(), "bad ops");
  auto counts = local_.Ingest(*list);
  if (!counts) return std::unexpected(counts.error());
  res_.Received = counts->Applied;
  res_.Rejected = counts->Rejected;
  if (auto it = d.find("more"); it != d.end() && it->second.Int()) {
    res_.MoreKnown = true;
    res_.MoreToReceive = *it->second.Int() == 1;
  }
  renew();
  if (theirs_) {
    OpsBatchWriter writer;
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
    if (auto r = send({{"t", "have"}, {"hashes", "[]"}}); !r) return r;
  }
  if (auto r = send({{"t", "bye"}}); !r) return r;
  renew();
  drain();
  return base::Ok();
}

base::Result<void> round::onShape(const bencode::Dict& d) {
  bencode::Dict shape = d;
  shape.erase("t");
  res_.Shape = std::move(shape);
  if (!TextKey(d, "error").empty() || !waitingSnapshot_) return sendVector();
  return send({{"t", "snapshot"}});
}

base::Result<void> round::onSnapshot(const bencode::Dict& d) {
  if (waitingSnapshot_) {
    const std::string z = TextKey(d, "z");
    const std::string err = TextKey(d, "error");
    if (!z.empty()) {
      auto* s = dynamic_cast<Snapshotter*>(&local_);
      if (s) {
        auto files = s->ApplySnapshot(z);
        if (!files) return base::Wrapf(files.error(), "snapshot");
        res_.SnapshotFiles = *files;
      }
    } else if (!err.empty()) {
      trace("snapshot refused: " + err);
    }
  }
  return sendVector();
}

void round::drain() {
  for (;;) {
    if (!w_.ReadExt()) return;
  }
}

base::Result<Result> round::run() {
  for (;;) {
    auto ext = w_.ReadExt();
    if (!ext) return base::Wrapf(ext.error(), "mid-sync");
    renew();
    const bencode::Dict& d = ext->Dict;
    const std::string t = TypeOf(d);
    trace("recv " + t);
    if (t == "hello") {
      onHello(d);
      if (waitingSnapshot_) {
        if (helloCanShape(d)) {
          if (auto r = send({{"t", "shape"}}); !r) return std::unexpected(r.error());
        } else if (auto r = sendVector(); !r) {
          return std::unexpected(r.error());
        }
      }
    } else if (t == "vector") {
      auto v = parseVector(TextKey(d, "v"));
      if (!v) return base::Wrapf(v.error(), "bad vector");
      theirs_ = std::move(*v);
    } else if (t == "have") {
      if (IntKey(d, "same") == 1) {
        res_.PeerBlobsSame = true;
      } else {
        auto j = nlohmann::json::parse(TextKey(d, "hashes"), nullptr, false);
        if (j.is_array()) {
          std::vector<std::string> list;
          for (const auto& e : j) {
            if (e.is_string()) list.push_back(e.get<std::string>());
          }
          res_.PeerBlobs = std::move(list);
        }
      }
    } else if (t == "ops") {
      if (auto r = onOps(d); !r) return std::unexpected(r.error());
      return std::move(res_);
    } else if (t == "shape") {
      if (auto r = onShape(d); !r) return std::unexpected(r.error());
    } else if (t == "snapshot") {
      if (auto r = onSnapshot(d); !r) return std::unexpected(r.error());
    } else if (t == "revwant") {
      if (auto it = d.find("want"); it != d.end() && it->second.Int()) res_.PeerRev = *it->second.Int();
    } else if (t == "bye") {
      return std::move(res_);
    }
  }
}

}  // namespace

void trace(std::string_view text) {
  if (!kTraceOn) return;
  const double secs = std::chrono::duration<double>(Clock::now() - kProcessStart).count();
  std::fprintf(stderr, "sync-trace %8.3fs %.*s\n", secs, static_cast<int>(text.size()), text.data());
}

base::Result<Result> SyncWithSecure(const std::string& host, int port, const std::string& library,
                                    const Identity& id, Peer& local, std::chrono::nanoseconds timeout,
                                    const std::optional<SecCfg>& sec) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kClientTimeout;
  const std::string addr = base::net::JoinHostPort(host, port);
  trace("dialing " + addr);
  auto dialled = dialler().dial(host, port, timeout, true);
  if (!dialled) {
    dialler().DialFailed("sync", addr, dialled.error());
    return std::unexpected(dialled.error());
  }
  std::unique_ptr<base::net::Conn> stream = std::make_unique<base::net::idleConn>(std::move(*dialled), timeout);
  closeOnReturn close_on_return{stream};
  stream->SetDeadline(Clock::now() + timeout);
  std::string proven;
  if (sec) {
    auto sess = secure::Client(stream, sec->PrivSeed, sec->Pub, sec->ExpectNodeID);
    if (!sess) return base::Wrapf(sess.error(), "secure");
    proven = sess->node_id;
    stream = std::move(sess->conn);
  }
  trace("dialed and secured");
  round r(*stream, local, timeout, sec);
  if (auto o = r.open(library, id, proven); !o) return std::unexpected(o.error());
  return r.run();
}

}  // namespace kestrune::sync

#include "engine/sync/messages.h"

#include <algorithm>
#include <atomic>
#include <ostream>

#include "base/env.h"
#include "base/gzip.h"
#include "base/net/net.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"

namespace kestrune::sync {

std::string LibraryInfohash(std::string_view library) {
  return keys::Sha256({"lirso-library:", library}).substr(0, 20);
}

std::int64_t IntKey(const bencode::Dict& d, std::string_view key, std::int64_t def) {
  auto it = d.find(std::string(key));
  if (it == d.end()) return def;
  const std::int64_t* i = it->second.Int();
  return i ? *i : def;
}

MsgType TypeOf(const bencode::Dict& d) {
  MsgType t;
  t.i_ = MsgType::indexOf(TextKey(d, "t"));
  return t;
}

void PrintTo(const MsgType& t, std::ostream* os) { *os << '"' << t.Wire() << '"'; }

std::string TextKey(const bencode::Dict& d, std::string_view key) {
  auto it = d.find(std::string(key));
  if (it == d.end()) return {};
  const std::string* s = it->second.Str();
  return s ? *s : std::string();
}

namespace {

// Published once; readers load it without a lock.
std::atomic<const Announced*> g_announced{nullptr};
std::atomic<std::int64_t> g_serving_port{0};

const Announced& noFacts() {
  static const Announced none;
  return none;
}

std::string versionOf(const Identity& id) { return id.Version.empty() ? AnnouncedFacts().Version : id.Version; }

// Every announced fact, as the server's and a round's hellos carry them.
void addFacts(bencode::Dict& d, const Identity& id) {
  const Announced& a = AnnouncedFacts();
  d["kh"] = std::int64_t{id.KeyHolder ? 1 : 0};
  d["ver"] = versionOf(id);
  d["dht"] = a.DhtPort;
  d["addr"] = a.Addr;
  d["aport"] = a.AddrPort;
  d["qport"] = a.QuicPort;
  d["qhost"] = a.QuicHost;
  d["qpub"] = a.QuicPub;
  d["qn"] = kQuicN;
  d["res"] = a.Res ? a.Res() : std::string();
  d["z"] = std::int64_t{1};
}

}  // namespace

const Announced& AnnouncedFacts() {
  const Announced* a = g_announced.load(std::memory_order_acquire);
  return a ? *a : noFacts();
}

void SetServingPort(std::int64_t port) { g_serving_port.store(port, std::memory_order_release); }

void ClearServingPort(std::int64_t port) { g_serving_port.compare_exchange_strong(port, 0, std::memory_order_acq_rel); }

std::int64_t AnnouncedListenPort() {
  const std::int64_t announced = AnnouncedFacts().ListenPort;
  if (announced <= 0) return announced;
  const std::int64_t serving = g_serving_port.load(std::memory_order_acquire);
  return serving > 0 ? serving : announced;
}

base::Result<void> Announce(Announced facts) {
  // Kept for the life of the process: hellos read it without a lock.
  auto* fresh = new Announced(std::move(facts));
  const Announced* expected = nullptr;
  if (!g_announced.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return base::Errorf("announced facts are already set");
  }
  return base::Ok();
}

bencode::Dict WriteHello(HelloKind kind, const Identity& id, const ServerPorts& ports) {
  bencode::Dict d{{"t", kMsgHello}, {"node", id.NodeID}, {"name", id.NodeName}};
  switch (kind) {
    case HelloKind::kServer:
      addFacts(d, id);
      d["port"] = ports.Port;
      d["xp"] = ports.XferPort;
      d["tls"] = ports.Tls ? 1 : 0;
      break;
    case HelloKind::kClient:
      addFacts(d, id);
      d["port"] = 0;
      d["xp"] = 0;
      d["tls"] = 1;
      d["lport"] = AnnouncedListenPort();
      d["inv"] = id.Invite;
      break;
    case HelloKind::kPeek:
      d["port"] = 0;
      d["xp"] = 0;
      d["tls"] = 1;
      d["ver"] = versionOf(id);
      d["z"] = 1;
      break;
    case HelloKind::kPush:
      d["port"] = 0;
      break;
    case HelloKind::kSession: {
      const Announced& a = AnnouncedFacts();
      d["port"] = 0;
      d["xp"] = 0;
      d["kh"] = id.KeyHolder ? 1 : 0;
      d["tls"] = 1;
      d["ver"] = versionOf(id);
      d["dht"] = a.DhtPort;
      d["res"] = a.Res ? a.Res() : std::string();
      break;
    }
    case HelloKind::kSessionShort:
      d["ver"] = versionOf(id);
      break;
    case HelloKind::kChannels:
      d["chan"] = 1;
      break;
    case HelloKind::kReverseOpen: {
      const Announced& a = AnnouncedFacts();
      d["t"] = kMsgReverseOpen;
      d["addr"] = a.Addr;
      d["aport"] = a.AddrPort;
      d["ver"] = versionOf(id);
      d["res"] = a.Res ? a.Res() : std::string();
      break;
    }
  }
  return d;
}

HelloInfo ReadHello(const bencode::Dict& h, std::string_view remote, std::string proven_id) {
  HelloInfo in;
  in.NodeID = TextKey(h, "node");
  in.Name = TextKey(h, "name");
  if (auto hp = base::net::SplitHostPort(remote)) {
    in.Host = hp->Host;
  } else {
    in.Host = std::string(remote);
  }
  in.Version = TextKey(h, "ver");
  in.Port = IntKey(h, "port");
  in.XferPort = IntKey(h, "xp");
  in.Tls = IntKey(h, "tls", -1);
  in.Kh = IntKey(h, "kh", -1);
  in.DhtPort = IntKey(h, "dht");
  in.Addr = TextKey(h, "addr");
  in.AddrPort = IntKey(h, "aport");
  in.ListenPort = IntKey(h, "lport");
  in.Invite = TextKey(h, "inv");
  in.QuicHost = TextKey(h, "qhost");
  in.QuicPort = IntKey(h, "qport");
  in.QuicPub = IntKey(h, "qpub");
  in.QuicN = IntKey(h, "qn");
  in.Res = TextKey(h, "res");
  in.ProvenID = std::move(proven_id);
  return in;
}

base::Result<bencode::Dict> opsFrame(std::string_view list_json, bool peer_gzip) {
  if (peer_gzip && list_json.size() > kGzipOver) {
    auto gz = base::Gzip(list_json);
    if (!gz) return std::unexpected(gz.error());
    return bencode::Dict{{"t", kMsgOps}, {"z", std::move(*gz)}};
  }
  return bencode::Dict{{"t", kMsgOps}, {"ops", list_json}};
}

base::Result<std::string> opsBody(const bencode::Dict& frame) {
  if (std::string z = TextKey(frame, "z"); !z.empty()) return base::Gunzip(z, kOpsGunzipLimit, base::OverLimit::kCut);
  return TextKey(frame, "ops");
}

bool BatchFit::Joins(std::string_view encoded) {
  if (closed_) return false;
  size_ += encoded.size() + 1;  // the operation and a separator
  if (size_ > limit_ && count_ > 0) {
    closed_ = true;
    return false;
  }
  ++count_;
  closed_ = size_ > limit_;
  return true;
}

bool OpsBatchWriter::Add(const ops::Op& op) {
  std::string one = ops::EncodeOp(op);
  if (!fit_.Joins(one)) return false;
  if (b_.Count > 0) b_.JSON += ',';
  b_.JSON += one;
  ++b_.Count;
  return true;
}

OpsBatch OpsBatchWriter::Finish(std::size_t total) {
  b_.More = b_.Count < total;
  b_.JSON += ']';
  return std::move(b_);
}

OpsBatch batchOpsJSON(std::span<const ops::Op> list, std::size_t limit) {
  OpsBatchWriter w(limit);
  for (const ops::Op& op : list) {
    if (!w.Add(op)) break;
  }
  return w.Finish(list.size());
}

std::pair<std::vector<ops::Op>, bool> batchOps(std::span<const ops::Op> list, std::size_t limit) {
  const OpsBatch b = batchOpsJSON(list, limit);
  return {std::vector<ops::Op>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(b.Count)), b.More};
}

bool versionAtLeast(std::string_view v, std::int64_t major, std::int64_t minor) {
  v = base::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty() || v == "dev") return true;
  const std::size_t dot = v.find('.');
  if (dot == std::string_view::npos) return true;
  std::string_view rest = v.substr(dot + 1);
  const std::string_view first = v.substr(0, dot);
  const std::string_view second = rest.substr(0, rest.find('.'));
  auto a = base::Atoi(first), b = base::Atoi(second);
  if (!a || !b) return true;
  if (*a != major) return *a > major;
  return *b >= minor;
}

bool helloCanShape(const bencode::Dict& hello) {
  if (!hello.contains("ver")) return false;
  return versionAtLeast(TextKey(hello, "ver"), 2, 171);
}

base::Result<ops::VersionVector> parseVector(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Errorf("version vector: not valid JSON");
  ops::VersionVector v;
  if (j.is_null()) return v;
  if (!j.is_object()) return base::Errorf("version vector: not a JSON object");
  for (const auto& [k, e] : j.items()) {
    if (!e.is_number_integer()) return base::Errorf("version vector: {} is not an integer", k);
    if (e.is_number_unsigned() && e.get<std::uint64_t>() > INT64_MAX) {
      return base::Errorf("version vector: {} is out of range", k);
    }
    v[k] = e.get<std::int64_t>();
  }
  return v;
}

base::Result<std::string> encodeVector(const ops::VersionVector& v) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, n] : v) j[k] = n;
  return base::GoJSON(j);
}

}  // namespace kestrune::sync

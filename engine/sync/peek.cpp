#include "engine/sync/peek.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/net/net.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

using nlohmann::ordered_json;

namespace {

constexpr std::int64_t kShapeMajor = 2;
constexpr std::int64_t kShapeMinor = 171;

std::string text(const bencode::Dict& d, const char* k) { return TextKey(d, k); }

std::optional<std::int64_t> integer(const bencode::Dict& d, const char* k) {
  auto it = d.find(k);
  if (it == d.end() || !it->second.Int()) return std::nullopt;
  return *it->second.Int();
}

// Each dictionary of the list under key, read by read; entries of another kind skipped.
template <typename T, typename F>
void readList(const bencode::Dict& d, const char* key, std::vector<T>& out, F read) {
  auto it = d.find(key);
  if (it == d.end() || !it->second.AsList()) return;
  for (const auto& e : *it->second.AsList()) {
    if (auto* entry = e.AsDict()) out.push_back(read(*entry));
  }
}

ordered_json shapeJSON(const bencode::Dict& shape) {
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : shape) {
    if (auto* i = v.Int()) {
      out[k] = *i;
    } else if (auto* s = v.Str()) {
      out[k] = *s;
    }
  }
  return out;
}

PeekNode readPeekNode(const bencode::Dict& d);

class peek {
 public:
  peek(wire::Conn& w, const std::string& library, const Identity& id, bool want_snapshot)
      : w_(w), id_(id), want_(want_snapshot) {
    res_.Library = library;
  }
  base::Result<PeekResult> run();

 private:
  base::Result<void> send(const bencode::Dict& d) { return w_.WriteExt(ext_, d); }
  void onShape(const bencode::Dict& d);

  wire::Conn& w_;
  const Identity& id_;
  const bool want_;
  std::uint8_t ext_ = 0;
  bool asked_ = false;
  PeekResult res_;
};

base::Result<PeekResult> peek::run() {
  for (;;) {
    auto ext = w_.ReadExt();
    if (!ext) return base::Wrapf(ext.error(), "mid-peek");
    const bencode::Dict& d = ext->Dict;
    if (ext->ID == wire::kExtHandshakeID) {
      if (const std::uint8_t theirs = detail::syncIDOf(d); theirs != 0) ext_ = theirs;
      if (ext_ == 0) return base::Errorf("peer does not support {}", kExtName);
      if (auto r = send(WriteHello(HelloKind::kPeek, id_)); !r) return std::unexpected(r.error());
      continue;
    }
    const MsgType t = TypeOf(d);
    if (t == kMsgHello) {
      const HelloInfo hello = ReadHello(d, "", "");
      res_.PeerNode = hello.NodeID;
      res_.PeerName = hello.Name;
      res_.PeerVer = hello.Version;
      if (!versionAtLeast(res_.PeerVer, kShapeMajor, kShapeMinor)) {
        return base::Errorf("the node runs {}, which cannot describe its library (v2.171.0 or later can)",
                            res_.PeerVer);
      }
      if (!asked_) {
        asked_ = true;
        if (auto r = send({{"t", kMsgShape}}); !r) return std::unexpected(r.error());
      }
    } else if (t == kMsgShape) {
      if (std::string err = text(d, "error"); !err.empty()) return base::Errorf("shape: {}", err);
      onShape(d);
      if (!want_) return std::move(res_);
      if (auto r = send({{"t", kMsgSnapshot}}); !r) return std::unexpected(r.error());
    } else if (t == kMsgSnapshot) {
      if (std::string err = text(d, "error"); !err.empty()) return base::Errorf("catalog: {}", err);
      res_.Snapshot = text(d, "z");
      return std::move(res_);
    }
  }
}

void peek::onShape(const bencode::Dict& d) {
  static const char* const kLists[] = {"t", "nodes", "stores", "library", "notebooks", "pipelines"};
  for (const auto& [k, v] : d) {
    if (std::find(std::begin(kLists), std::end(kLists), k) == std::end(kLists)) res_.Shape[k] = v;
  }
  if (std::string lib = text(d, "library"); !lib.empty()) res_.Library = std::move(lib);
  readList(d, "nodes", res_.Nodes, readPeekNode);
  readList(d, "pipelines", res_.Pipelines, [](const bencode::Dict& e) {
    return PeekPipeline{text(e, "name"), text(e, "state"), text(e, "mode"), text(e, "priority")};
  });
  readList(d, "notebooks", res_.Notebooks, [](const bencode::Dict& e) {
    return PeekNotebook{text(e, "name"), IntKey(e, "cells"), IntKey(e, "ts")};
  });
  readList(d, "stores", res_.Stores, [](const bencode::Dict& e) { return PeekStore{text(e, "root"), text(e, "by")}; });
}

PeekNode readPeekNode(const bencode::Dict& d) {
  PeekNode n;
  n.NodeID = text(d, "node_id");
  n.Name = text(d, "name");
  n.Version = text(d, "version");
  n.LastSeen = integer(d, "last_seen").value_or(0);
  n.Self = integer(d, "self") == 1;
  auto cores = integer(d, "cores");
  if (!cores) return n;
  n.Cores = *cores;
  n.HasRes = true;
  if (auto it = d.find("spare"); it != d.end()) {
    if (auto* tenths = it->second.Int()) {
      n.Spare = static_cast<double>(*tenths) / 10;
    } else if (auto* f = std::get_if<double>(&it->second.variant())) {
      n.Spare = *f;
    }
  }
  n.MemFree = integer(d, "mem_free").value_or(0);
  n.DiskFree = integer(d, "disk_free").value_or(0);
  n.Slots = integer(d, "slots").value_or(0);
  n.Machine = text(d, "machine");
  return n;
}

}  // namespace

std::string PeekJSON(const PeekResult& r) {
  ordered_json nodes = ordered_json::array();
  for (const auto& n : r.Nodes) {
    ordered_json e{{"node_id", n.NodeID}, {"name", n.Name},   {"version", n.Version}, {"last_seen", n.LastSeen},
                   {"self", n.Self},      {"cores", n.Cores}, {"spare", n.Spare},     {"mem_free", n.MemFree},
                   {"disk_free", n.DiskFree}, {"slots", n.Slots}, {"has_res", n.HasRes}};
    if (!n.Machine.empty()) e["machine"] = n.Machine;
    nodes.push_back(std::move(e));
  }
  ordered_json pipelines = ordered_json::array();
  for (const auto& p : r.Pipelines) {
    pipelines.push_back({{"name", p.Name}, {"state", p.State}, {"mode", p.Mode}, {"priority", p.Priority}});
  }
  ordered_json notebooks = ordered_json::array();
  for (const auto& b : r.Notebooks) notebooks.push_back({{"name", b.Name}, {"cells", b.Cells}, {"ts", b.TS}});
  ordered_json stores = ordered_json::array();
  for (const auto& s : r.Stores) stores.push_back({{"root", s.Root}, {"by", s.By}});
  ordered_json out{{"library", r.Library},       {"shape", shapeJSON(r.Shape)}, {"nodes", std::move(nodes)},
                   {"pipelines", std::move(pipelines)}, {"notebooks", std::move(notebooks)},
                   {"stores", std::move(stores)}, {"peer_node", r.PeerNode}, {"peer_name", r.PeerName},
                   {"peer_version", r.PeerVer}};
  // Only finite numbers go in, so the writer cannot fail.
  return base::GoJSON(out).value_or("{}");
}

base::Result<PeekResult> Peek(const std::string& host, int port, const std::string& library, const Identity& id,
                              std::chrono::nanoseconds timeout, const std::optional<SecCfg>& sec,
                              bool want_snapshot) {
  // A peek's failed dial is not counted among the dialler's failures.
  auto o = detail::openPeer("", host, port, library, timeout, sec, true);
  if (!o) {
    if (o.error().At == detail::Stage::kSecure) return base::Wrapf(o.error().Err, "secure");
    return std::unexpected(o.error().Err);
  }
  return peek((*o)->w(), library, id, want_snapshot).run();
}

}  // namespace kestrune::sync

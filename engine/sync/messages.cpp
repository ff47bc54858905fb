#include "engine/sync/messages.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "base/env.h"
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

std::string TextKey(const bencode::Dict& d, std::string_view key) {
  auto it = d.find(std::string(key));
  if (it == d.end()) return {};
  const std::string* s = it->second.Str();
  return s ? *s : std::string();
}

namespace {

// Published once; readers load it without a lock.
std::atomic<const Announced*> g_announced{nullptr};

const Announced& noFacts() {
  static const Announced none;
  return none;
}

// The keys both hellos share.
bencode::Dict commonHello(const Identity& id, std::int64_t port, std::int64_t xp, std::int64_t tls) {
  const Announced& a = AnnouncedFacts();
  return bencode::Dict{
      {"t", "hello"},
      {"node", id.NodeID},
      {"name", id.NodeName},
      {"port", port},
      {"xp", xp},
      {"kh", std::int64_t{id.KeyHolder ? 1 : 0}},
      {"tls", tls},
      {"ver", id.Version.empty() ? a.Version : id.Version},
      {"dht", a.DhtPort},
      {"addr", a.Addr},
      {"aport", a.AddrPort},
      {"qport", a.QuicPort},
      {"qhost", a.QuicHost},
      {"qpub", a.QuicPub},
      {"qn", kQuicN},
      {"res", a.Res ? a.Res() : std::string()},
      {"z", std::int64_t{1}},
  };
}

}  // namespace

const Announced& AnnouncedFacts() {
  const Announced* a = g_announced.load(std::memory_order_acquire);
  return a ? *a : noFacts();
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

bencode::Dict ServerHello(const Identity& id, int port, int xfer_port, bool tls) {
  return commonHello(id, port, xfer_port, tls ? 1 : 0);
}

bencode::Dict ClientHello(const Identity& id) {
  bencode::Dict d = commonHello(id, 0, 0, 1);
  d["lport"] = AnnouncedFacts().ListenPort;
  d["inv"] = id.Invite;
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
    auto gz = gzipBytes(list_json);
    if (!gz) return std::unexpected(gz.error());
    return bencode::Dict{{"t", "ops"}, {"z", std::move(*gz)}};
  }
  return bencode::Dict{{"t", "ops"}, {"ops", list_json}};
}

base::Result<std::string> opsBody(const bencode::Dict& frame) {
  if (std::string z = TextKey(frame, "z"); !z.empty()) return gunzipBytes(z, kOpsGunzipLimit);
  return TextKey(frame, "ops");
}

base::Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  // 16 + window bits writes a gzip header and trailer.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Errorf("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Errorf("gzip: compression failed");
  return out;
}

base::Result<std::string> gunzipBytes(std::string_view gz, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Errorf("gzip: cannot start the decompressor");
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - zs.avail_out;
    out.append(buf, std::min(got, limit - out.size()));
    if (rc == Z_STREAM_END) {
      // Further members follow, as gzip allows.
      if (zs.avail_in == 0) return out;
      if (inflateReset(&zs) != Z_OK) return base::Errorf("gzip: invalid header");
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return base::Errorf("gzip: unexpected EOF");
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return base::Errorf("gzip: {}", zs.msg ? zs.msg : "corrupt input");
    }
  }
  return out;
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

// The catalogue family: the file listings, search, peers, the graph, one
// file's detail and its bytes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/os_file.h"
#include "base/fd.h"
#include "engine/lake/tables/catalog.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/listing.h"
#include "engine/repo/repo.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/catalogue_internal.h"
#include "engine/ui/helpers.h"
#include "engine/ui/patterns_internal.h"
#include "engine/ui/peers_internal.h"
#include "engine/ui/server.h"
#include "engine/util/hex.h"
#include "engine/xfer/torrent.h"

namespace kestrune::ui {

using nlohmann::json;

namespace {

// How long memberParents hands out the same map; a table that has just changed can show its old
// members for this long.
constexpr auto kParentsFor = std::chrono::seconds(5);
constexpr std::int64_t kPreviewDefault = 16384;
constexpr std::int64_t kPreviewMax = 65536;
constexpr std::size_t kBlobChunk = 64 * 1024;

// Narrower than the kind "engine" in classify, which takes in every other name starting with an
// underscore; such a file has that kind but "internal" false.
bool IsInternalName(std::string_view name) {
  return name.starts_with("_lirso_stores.") || name.starts_with("_lirso_kafka_offsets.");
}

// Catalogue texts replicate from peers: a header value made of one keeps no
// control character, so it can neither end the header nor start another.
std::string HeaderSafe(std::string_view v) {
  // Bytes from 0x80 up are kept, so UTF-8 text survives. The cast is needed for that: where char
  // is signed they would be negative and fail the test against 0x20.
  std::string out;
  for (char ch : v) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x20 && u != 0x7f) out += ch;
  }
  return out;
}

// The host of a Host header: what comes before its port, without the
// brackets of an IPv6 address.
std::string HostPart(std::string_view h) {
  // "[::1]:8080" gives "::1". With no closing bracket the text comes back unchanged.
  if (h.starts_with('[')) {
    const auto end = h.find(']');
    return std::string(end == std::string_view::npos ? h : h.substr(1, end - 1));
  }
  const auto colon = h.find(':');
  // Only a lone colon marks a port: "node:8080" gives "node", while a bare "::1" has several and
  // is returned whole.
  if (colon != std::string_view::npos && colon == h.rfind(':')) return std::string(h.substr(0, colon));
  return std::string(h);
}

// Loads the listing index once for all rows, so that rowWith need not query the catalogue for each
// file. If the index cannot be had, rowWith gets null and asks file by file.
json FileList(repo::Repo& r, const std::vector<repo::FileRec>& files, const std::map<std::string, std::string>& parents) {
  auto idx = r.Catalog().Listing();
  json out = json::array();
  for (const auto& f : files) out.push_back(rowWith(r, f, parents, idx ? &*idx : nullptr));
  return out;
}

// Starting from an object makes an empty map come out as {} and not as null.
json MetaObject(const std::map<std::string, std::string>& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// The pieces of a file: its length over its piece length rounded up, at least
// one; a piece length of 0 makes the whole file one piece.
std::int64_t PieceCount(std::int64_t length, std::int64_t piece_length) {
  if (piece_length <= 0) return 1;
  // With pieces of 16, a length of 33 gives (33 + 15) / 16 = 3. An empty file gives 0 before the
  // max and so counts as one piece.
  return std::max<std::int64_t>(1, (length + piece_length - 1) / piece_length);
}

}  // namespace

// The first rule that matches decides, so the order counts: a name starting with an underscore is
// "engine" even if it ends in ".table", and a table is never shown as a member. The parent is
// filled only for members, the version only for releases.
Classified classify(std::string_view hash, std::string_view name, const std::map<std::string, std::string>& parents) {
  const Patterns& re = patterns();
  const re2::StringPiece text(name.data(), name.size());
  std::string version;
  if (RE2::FullMatch(text, re.releaseManifest, &version) || RE2::PartialMatch(text, re.releaseBinary, &version)) {
    return {"release", "", version};
  }
  if (IsInternalName(name) || name.starts_with("_")) return {"engine", "", ""};
  if (name.ends_with(".table")) return {"table", "", ""};
  if (name.ends_with(".collection")) return {"collection", "", ""};
  // The manifests' own word on a hash comes before any guess from the name. The name pattern then
  // serves for delta members no listed table claims, and a remaining ".parquet" is a member with
  // an empty parent.
  if (auto it = parents.find(std::string(hash)); it != parents.end()) return {"member", it->second, ""};
  std::string collection;
  if (RE2::FullMatch(text, re.deltaMember, &collection)) return {"member", collection, ""};
  if (name.ends_with(".parquet")) return {"member", "", ""};
  return {"file", "", ""};
}

// Builds one row of a listing. With idx the catalogue facts come from that preloaded index,
// without it from a query each; both ways must fill the same keys. Whether the blob is local is
// asked of the repo either way.
json rowWith(repo::Repo& r, const repo::FileRec& f, const std::map<std::string, std::string>& parents,
             const repo::ListingIndex* idx) {
  const Classified k = classify(f.Hash, f.Name, parents);
  const bool local = r.HasBlob(f.Hash);
  json holders = json::array();
  for (const auto& h : idx ? idx->Holders(f.Hash) : r.Catalog().BlobHolders(f.Hash)) {
    holders.push_back({{"nodeId", h.NodeID},
                       {"name", h.Name.empty() ? json(nullptr) : json(h.Name)},
                       {"lastSeen", h.LastSeen}});
  }
  // Stays null for a file held whole and for one with no piece yet, so an object here means a
  // download that has begun.
  json partial = nullptr;
  if (!local) {
    const std::int64_t have = idx ? idx->PartialPieces(f.Hash) : r.PartialPieceCount(f.Hash);
    if (have > 0) partial = {{"have", have}, {"total", PieceCount(f.Length, f.PieceLength)}};
  }
  json meta = json::object();
  if (idx) {
    meta = MetaObject(idx->Meta(f.Hash));
  } else if (auto m = r.Catalog().GetMeta(f.Hash)) {
    meta = MetaObject(*m);
  }
  return json{{"hash", f.Hash},
              {"name", f.Name},
              {"length", f.Length},
              {"mime", f.Mime},
              {"ts", f.Ts},
              {"internal", IsInternalName(f.Name)},
              {"kind", k.kind},
              {"parent", k.parent},
              {"release", k.release},
              {"local", local},
              {"head", idx ? idx->IsHead(f.Hash) : r.Catalog().IsHead(f.Hash)},
              {"tags", idx ? idx->Tags(f.Hash) : r.Catalog().GetTags(f.Hash)},
              {"meta", std::move(meta)},
              {"holders", std::move(holders)},
              {"partial", std::move(partial)}};
}

// Counts how many of a table's members are held here and by each peer. The name may come with or
// without its ".table" or ".collection" ending. An unknown table, or one without a manifest hash,
// gives the zero counts.
MemberCounts tableMemberCounts(repo::Repo& r, std::string_view name) {
  MemberCounts out;
  auto tables = lake::localTables(r, true);
  if (!tables) return out;
  const std::string n(name);
  auto it = std::find_if(tables->begin(), tables->end(), [&](const lake::Table& t) {
    return t.Name == n || t.Name == n + ".table" || t.Name == n + ".collection";
  });
  if (it == tables->end() || it->Hash.empty()) return out;
  const auto& members = it->Manifest.Members;
  // The set is only for looking up the hashes of peer_blobs; the totals below count the manifest's
  // list itself, so a hash listed twice counts twice there.
  std::set<std::string, std::less<>> wanted(members.begin(), members.end());
  out.members = static_cast<std::int64_t>(members.size());
  for (const auto& m : members) out.local += r.HasBlob(m) ? 1 : 0;
  // The local counts are complete by now, so the returns from here on still give them, only with
  // no peers.
  if (members.empty()) return out;
  auto rows = r.DB().Query("SELECT node_id, hash FROM peer_blobs");
  if (!rows) return out;
  while (rows->Next()) {
    std::string node, hash;
    if (!rows->Scan(node, hash)) continue;
    if (wanted.contains(hash)) ++out.byNode[node];
  }
  return out;
}

// Maps each member's hash to the name of its table. The lock is held while the map is built, so
// callers arriving together wait for one build instead of each making their own. The result is
// shared: a caller's map stays valid after a newer one replaces it.
Server::Parents Server::memberParents() {
  std::lock_guard lock(parents_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (parents_ && now - parents_at_ < kParentsFor) return parents_;
  auto built = std::make_shared<std::map<std::string, std::string>>();
  if (auto tables = lake::localTables(library(), true)) {
    for (const auto& t : *tables) {
      // A member listed by several tables keeps the last one's name.
      for (const auto& m : t.Manifest.Members) (*built)[m] = t.Name;
    }
  }
  // Stored even when the tables could not be listed: the empty map then stands until its time is
  // up.
  parents_ = std::move(built);
  parents_at_ = now;
  return parents_;
}

// Rows cover every file ListFiles gives for the all flag; a failed listing is answered as an empty
// array with 200, so the page always gets a list.
void Server::serveFiles(Call& c) {
  auto files = library().Catalog().ListFiles(c.param("all") == "1");
  if (!files) return sendJSON(c.ex, 200, json::array());
  sendJSON(c.ex, 200, FileList(library(), *files, *memberParents()));
}

void Server::serveSearch(Call& c) {
  repo::Repo& r = library();
  const std::string& q = c.param("q");
  const std::string& tag = c.param("tag");
  const bool all = c.param("all") == "1";
  base::Result<std::vector<repo::FileRec>> files;
  // A query of nothing but spaces counts as none. With a real query the tag and the all flag
  // narrow the search, which asks for at most 50 files; a tag alone ignores the all flag; with
  // neither this is the plain listing.
  if (q.find_first_not_of(' ') != std::string::npos) {
    files = r.Catalog().Search(q, tag, all, 50);
  } else if (!tag.empty()) {
    files = r.Catalog().FilesByTag(tag);
  } else {
    files = r.Catalog().ListFiles(all);
  }
  if (!files) return sendJSON(c.ex, 200, json::array());
  sendJSON(c.ex, 200, FileList(r, *files, *memberParents()));
}

void Server::servePeers(Call& c) { sendJSON(c.ex, 200, peerRows(library(), latestRelease())); }

void Server::serveGraph(Call& c) {
  repo::Repo& r = library();
  // Asks for all files, as all=1 does in serveFiles, whatever the request's query says.
  auto files = r.Catalog().ListFiles(true);
  json nodes = files ? FileList(r, *files, *memberParents()) : json::array();
  json edges = json::array();
  if (auto rows = r.DB().Query("SELECT from_hash, to_hash, type FROM relations WHERE deleted = 0 ORDER BY rowid")) {
    while (rows->Next()) {
      const util::Row& row = rows->Current();
      const std::string type = row.Text(2);
      edges.push_back({{"from", row.Text(0)}, {"to", row.Text(1)}, {"type", type}, {"version", type == "prev-version"}});
    }
    if (!rows->Err()) edges = json::array();
  }
  sendJSON(c.ex, 200, json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}});
}

void Server::serveFile(Call& c) {
  const std::string& hash = c.caught;
  repo::Repo& r = library();
  auto f = r.Catalog().FileRecord(hash);
  if (!f) return notFound(c, "unknown file");
  // Starts from the listing's row, without a preloaded index, and adds the detail keys. The row's
  // meta is then replaced: a file with none shows null here, where a listing shows {}.
  json out = row(r, *f, *memberParents());
  auto meta = r.Catalog().GetMeta(hash);
  out["meta"] = meta ? MetaObject(*meta) : json(nullptr);
  out["pieceLength"] = f->PieceLength;
  json relations = json::array();
  auto nameOf = [&](const std::string& other) {
    auto rec = r.Catalog().FileRecord(other);
    // A relation may name a file the catalogue has no record of; the first ten characters of its
    // hash then stand in for the name.
    return rec ? rec->Name : other.substr(0, 10);
  };
  auto [outgoing, incoming] = r.Catalog().RelationsOf(hash);
  for (const auto& rel : outgoing) {
    relations.push_back({{"dir", "out"}, {"type", rel.Type}, {"hash", rel.ToHash}, {"name", nameOf(rel.ToHash)}});
  }
  for (const auto& rel : incoming) {
    relations.push_back({{"dir", "in"}, {"type", rel.Type}, {"hash", rel.FromHash}, {"name", nameOf(rel.FromHash)}});
  }
  out["relations"] = std::move(relations);
  json versions = json::array();
  for (const auto& v : r.Catalog().Versions(hash)) {
    versions.push_back({{"hash", v.Hash},
                        {"name", v.Name},
                        {"length", v.Length},
                        {"ts", v.Ts},
                        {"head", v.Head},
                        {"local", r.HasBlob(v.Hash)}});
  }
  out["versions"] = std::move(versions);
  // The file's hash doubles as the root its v2 infohash is computed from, so a magnet link needs
  // no local bytes. If either step fails, both keys are left out and the rest of the detail is
  // still sent.
  if (auto root = util::FromHex(hash)) {
    if (auto ih = xfer::InfohashV2(f->Name, f->Length, f->PieceLength, *root)) {
      const std::string hex = util::ToHex(*ih);
      out["infohash"] = hex;
      out["magnet"] = fmt::format("magnet:?xt=urn:btmh:1220{}&dn={}&xl={}", hex, urlEncode(f->Name), f->Length);
    }
  }
  sendJSON(c.ex, 200, out);
}

void Server::servePreview(Call& c) {
  const std::string& hash = c.caught;
  repo::Repo& r = library();
  auto f = r.Catalog().FileRecord(hash);
  if (!f || !r.HasBlob(hash)) return notFound(c, "bytes not local");
  // Clamping to the length keeps the subtraction below from going negative: an offset past the end
  // becomes the end, which leaves a size of 0 and an empty body.
  const std::int64_t off = std::clamp<std::int64_t>(parseI64(c.param("off")), 0, f->Length);
  std::int64_t size = c.param("len").empty() ? kPreviewDefault
                                             : std::clamp<std::int64_t>(parseI64(c.param("len")), 1, kPreviewMax);
  // For a file of 100 bytes, off=90 and len=50 leave 10. An explicit len=0 was raised to 1 above;
  // only a missing len takes the default.
  size = std::min(size, f->Length - off);
  // Only the bytes read are sent: a short read gives a shorter body, never
  // zeros that would pass for content.
  std::string body;
  base::Fd fd(base::OpenFd(r.BlobPathEnsured(hash), O_RDONLY));
  if (fd.get() >= 0 && size > 0) {
    body.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    // pread may return less than asked, so it is repeated from where it stopped. The end of the
    // file or an error ends the loop, and the resize below cuts off the unfilled tail.
    while (got < body.size()) {
      const ssize_t n = ::pread(fd.get(), body.data() + got, body.size() - got, off + static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
  }
  c.ex.Reply(base::http::Response{.status = 200,
                                  .headers = {{"Content-Type", "application/octet-stream"},
                                              {"X-File-Length", std::to_string(f->Length)},
                                              {"X-Mime", HeaderSafe(f->Mime)}},
                                  .body = std::move(body)});
}

void Server::serveBlob(Call& c) {
  const std::string& hash = c.caught;
  repo::Repo& r = library();
  auto f = r.Catalog().FileRecord(hash);
  if (!f || !r.HasBlob(hash)) return notFound(c, "bytes not local");
  // Opened before the head goes out, so a file that cannot be read is a 404
  // and not a 200 with no body.
  base::Fd fd(base::OpenFd(r.BlobPathEnsured(hash), O_RDONLY));
  if (fd.get() < 0) return notFound(c, "bytes not local");
  // A peer's HTML or SVG served from the API's own origin must not run script
  // there: no sniffing, and the page is sandboxed.
  base::http::Headers h = {{"Content-Type", HeaderSafe(f->Mime)},
                           {"Content-Length", std::to_string(f->Length)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", "sandbox"}};
  // Without dl=1 there is no such header and the browser may show the file in place.
  if (c.param("dl") == "1") h.emplace_back("Content-Disposition", "attachment; filename*=UTF-8''" + urlEncode(f->Name));
  auto& out = c.ex.Stream();
  // After this the status can no longer change, so from here on a failure just ends the stream.
  if (!out.WriteHead(200, h)) return;
  // One buffer is reused for the whole file, so memory use does not grow with the file's size.
  std::string buf(kBlobChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) return;
    if (!out.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
  }
}

// Makes the .torrent from the bytes on disk, not from the catalogue alone. A file unknown to the
// catalogue is a 404, a known one not held here a 409, and a failure while hashing or building a
// 500.
void Server::serveTorrent(Call& c) {
  const std::string& hash = c.caught;
  repo::Repo& r = library();
  auto f = r.Catalog().FileRecord(hash);
  if (!f) return notFound(c, "no such file");
  if (!r.HasBlob(hash)) {
    return sendJSON(c.ex, 409,
                    json{{"error", "this node does not hold " + f->Name +
                                       " — a torrent for bytes nobody here can serve would fail at the client"}});
  }
  auto fail = [&](const std::string& why) { sendJSON(c.ex, 500, json{{"error", why}}); };
  // Reads and hashes the whole blob within the request, so the answer takes longer the larger the
  // file is.
  auto hashes = merkle::HashBlocksFile(r.BlobPathEnsured(hash));
  if (!hashes) return fail(hashes.error().Text());
  auto tree = merkle::FileTree(hashes->Leaves, hashes->Length, f->PieceLength);
  if (!tree) return fail(tree.error().Text());
  // A file's catalogue name is the root of its hash tree, so equal roots show that the bytes are
  // the ones named. The texts are compared as they are, so the hash must be spelled as ToHex
  // writes it.
  if (util::ToHex(tree->PiecesRoot) != hash) {
    return fail("the blob on disk does not hash to its catalog name; refusing to publish a torrent for it");
  }
  std::vector<std::pair<std::string, int>> nodes;
  // The torrent points clients back to the host name they used to reach this API, but at the wire
  // port: "node:8080" with a wire port of 7000 gives ("node", 7000). Without a wire port or a Host
  // header the list stays empty.
  if (opts_.WirePort > 0) {
    const std::string host = HostPart(c.req.Header("Host").value_or(""));
    if (!host.empty()) nodes.emplace_back(host, opts_.WirePort);
  }
  auto torrent = xfer::TorrentFile(f->Name, hashes->Length, f->PieceLength, tree->PiecesRoot, tree->PieceLayer, nodes);
  if (!torrent) return fail(torrent.error().Text());
  std::string name = f->Name;
  // The name goes between double quotes in the header below, so a quote inside it would end the
  // value early.
  std::erase(name, '"');
  c.ex.Reply(base::http::Response{.status = 200,
                                  .headers = {{"Content-Type", "application/x-bittorrent"},
                                              {"Content-Disposition", "attachment; filename=\"" +
                                                                          HeaderSafe(name) + ".torrent\""}},
                                  .body = std::move(*torrent)});
}

}  // namespace kestrune::ui

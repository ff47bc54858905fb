// The saved-library family: other libraries kept as documents of this one, a
// look into one without joining it, a new node started beside this one to
// join it, and this library's entry in a rendezvous service's public
// directory.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/net/net.h"
#include "base/process.h"
#include "base/utf8.h"
#include "engine/directory/directory.h"
#include "engine/invite/invite.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docdelete.h"
#include "engine/lake/write/docput.h"
#include "engine/repo/repo.h"
#include "engine/repo/snapshot.h"
#include "engine/sync/peek.h"
#include "engine/ui/call_internal.h"
#include "engine/ui/catalogue_internal.h"
#include "engine/ui/patterns_internal.h"
#include "engine/ui/peers_internal.h"
#include "engine/ui/reads_internal.h"
#include "engine/ui/server.h"
#include "engine/ui/tls.h"
#include "engine/util/hex.h"

namespace kestrune::ui {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using namespace std::chrono_literals;

// The collection of this library in which the saved entries live; listing, saving and removing all
// go through this one name.
constexpr std::string_view kLibraries = "_lirso_libraries";
// The most saved entries one listing reads back; the sort by _id happens after this cut.
constexpr std::int64_t kListLimit = 500;
constexpr std::size_t kTopFiles = 50;
// Counted in bytes and applied to both output streams together.
constexpr std::size_t kOutputTail = 1500;
// Two limits because a peek with a catalogue also waits for the peer's whole snapshot, while a
// plain one waits for a short description.
constexpr auto kPeekTimeout = 20s;
constexpr auto kPeekCatalogTimeout = 90s;
constexpr std::string_view kJoinNote =
    "the new node's page appears when the join finishes; a join without an invite link is a guest that the "
    "library's nodes serve no bytes to";

// Returns nothing, so that a handler can refuse and leave in one statement, as in return Answer(c,
// 400, ...).
void Answer(Call& c, int status, std::string_view error) {
  sendJSON(c.ex, status, json{{"error", std::string(error)}});
}

// Milliseconds since the clock's epoch with the fraction dropped: 1.9996 s gives 1999.
std::int64_t NowMs(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

// What a peek or a join aims at.
struct Target {
  std::string Library;
  std::string Host;
  // 0 stands for a port that is absent or did not read as a number.
  int Port = 0;
  std::string NodeID;  // the node to expect, "" for any
};

// A non-empty link decides everything, and the other fields of the body are then not looked at.
// Without one, library and address are both required, while node_id may stay empty, which accepts
// whichever node answers.
base::Result<Target> TargetOf(const json& body) {
  if (const std::string link = trimmedKey(body, "link"); !link.empty()) {
    auto inv = invite::Parse(link);
    if (!inv) return base::Errorf("that is not an invite link: {}", inv.error().Text());
    return Target{inv->Library, inv->Host, inv->Port, inv->NodeID};
  }
  Target t{.Library = trimmedKey(body, "library"), .NodeID = trimmedKey(body, "node_id")};
  auto split = base::net::SplitHostPort(trimmedKey(body, "address"));
  if (t.Library.empty() || !split) return base::Errorf("a library name and an address (host:port) are needed");
  t.Host = split->Host;
  const std::string& p = split->Port;
  // The whole text has to be a number. For "7000x" from_chars stores 7000 but stops before the x,
  // so the port is put back to 0. That is no refusal here, since a target that names a node may
  // still be found through the known peers.
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), t.Port);
  if (ec != std::errc() || end != p.data() + p.size()) t.Port = 0;
  return t;
}

// This library's keys; a key that does not decode is left empty.
struct Keys {
  std::string seed, pub;
};
Keys KeysOf(const repo::Repo& r) {
  // The configuration holds the keys as hex text, while the peek and the directory calls below
  // take the decoded bytes.
  return {util::FromHex(r.Config().PrivateKey).value_or(""), util::FromHex(r.Config().PublicKey).value_or("")};
}

// Dials the target, or, when it names a node, where that node is known to
// be (this node itself at its own peer port).
base::Result<sync::PeekResult> Peek(repo::Repo& r, int wire_port, const Target& t, bool catalog) {
  const auto& cfg = r.Config();
  std::string host = t.Host;
  int port = t.Port;
  // The target's own host and port are the fallback: they stay in use when no node is named, when
  // the peer list cannot be read, or when the named node is not in it with a usable address.
  if (!t.NodeID.empty()) {
    // Both the node and the library must match; an invite to another library that carries this
    // node's id is still looked up like any other.
    if (t.NodeID == cfg.NodeID && t.Library == cfg.Library) {
      host = "127.0.0.1";
      port = wire_port;
    } else if (auto peers = r.Peers().KnownPeers(0)) {
      for (const auto& p : *peers) {
        // An entry without a host or a port cannot be dialled, so the search goes on to the next
        // one; the first usable address wins.
        if (p.NodeID != t.NodeID || p.Host.empty() || p.Port <= 0) continue;
        host = p.Host;
        port = p.Port;
        break;
      }
    }
  }
  const Keys keys = KeysOf(r);
  // The expected id travels with the dial, because an address from the body or the peer list may
  // by now belong to another node. Empty means any node may answer.
  const sync::SecCfg sec{.PrivSeed = keys.seed, .Pub = keys.pub, .ExpectNodeID = t.NodeID};
  return sync::Peek(host, port, t.Library, sync::Identity{.NodeID = cfg.NodeID, .NodeName = cfg.NodeName},
                    catalog ? kPeekCatalogTimeout : kPeekTimeout, sec, catalog);
}

bool PortFree(int port) {
  // The port has to be free for TCP and for UDP. Each listener is a temporary that lasts only for
  // its own check, so nothing is still held here when the new node binds the port.
  if (!base::net::Listen(port)) return false;
  return base::net::ListenUDP(port).has_value();
}

}  // namespace

// Makes one pass over the snapshot's files, sorting each by the kind classify gives it, then cuts
// the plain files down to the longest. The text comes from another node, so decoding is bounded by
// kSnapshotTextLimit, and a snapshot that does not decode is returned as an error.
base::Result<json> summarizeCatalog(std::string_view gz) {
  auto snap = repo::DecodeSnapshot(gz, repo::kSnapshotTextLimit);
  if (!snap) return std::unexpected(snap.error());
  struct Group {
    std::int64_t members = 0, bytes = 0;
  };
  std::map<std::string, Group> tables, collections;
  std::map<std::string, std::int64_t> kinds, bytesByKind;
  // Pointers into snap->Files, which is not changed while they are in use; this spares copying the
  // entries for the sort.
  std::vector<const repo::snapFile*> plain;
  std::int64_t files = 0, bytes = 0;
  for (const repo::snapFile& f : snap->Files) {
    if (f.Deleted != 0) continue;
    const Classified k = classify(f.Hash, f.Name, {});
    // A table or collection gets its group even if no member follows. With a.collection of 0 bytes
    // and two deltas of 10 and 20, the group ends with 2 members and 30 bytes; the collection
    // file's own length goes into the totals but not into the group.
    if (k.kind == "table") tables.try_emplace(f.Name);
    if (k.kind == "collection") collections.try_emplace(f.Name);
    if (k.kind == "member" && !k.parent.empty()) {
      // Creates the group when it is not there yet, so a member may come before its collection in
      // the file order, or without it.
      Group& g = collections[k.parent];
      ++g.members;
      g.bytes += f.Length;
    }
    if (k.kind == "file") plain.push_back(&f);
    ++kinds[k.kind];
    bytesByKind[k.kind] += f.Length;
    ++files;
    bytes += f.Length;
  }
  // Longest first; the stable sort keeps files of equal length in snapshot order, so the same
  // snapshot gives the same fifty.
  std::stable_sort(plain.begin(), plain.end(), [](auto* a, auto* b) { return a->Length > b->Length; });
  if (plain.size() > kTopFiles) plain.resize(kTopFiles);
  json top = json::array();
  for (const auto* f : plain) top.push_back({{"name", f->Name}, {"length", f->Length}, {"mime", f->Mime}, {"hash", f->Hash}});
  auto groups = [](const std::map<std::string, Group>& m) {
    json out = json::array();
    for (const auto& [name, g] : m) out.push_back({{"name", name}, {"members", g.members}, {"bytes", g.bytes}});
    return out;
  };
  // One node holds many files and appears once per file, so the ids go through a set: n1, n2, n1
  // counts as 2 holders.
  std::set<std::string> holders;
  for (const auto& h : snap->Holders) holders.insert(h.NodeID);
  return json{{"files", files},
              {"bytes", bytes},
              {"kinds", kinds},
              {"bytes_by_kind", bytesByKind},
              {"collections", groups(collections)},
              {"tables", groups(tables)},
              {"top_files", std::move(top)},
              {"holders", holders.size()},
              {"nodes_in_vector", snap->Vector.size()}};
}

base::Result<FreePorts> freePorts() {
  FreePorts got;
  // Tries 47910, 47920 and so on up to 47980, and stops at the first hit because got.Peer is then
  // no longer 0. The port after the candidate must be free as well.
  for (int p = 47910; p <= 47980 && got.Peer == 0; p += 10) {
    if (PortFree(p) && PortFree(p + 1)) got.Peer = p;
  }
  for (int p = 7500; p <= 7599 && got.Page == 0; ++p) {
    if (PortFree(p)) got.Page = p;
  }
  // Both ports or none: a caller never receives a half-filled pair.
  if (got.Peer == 0 || got.Page == 0) return base::Errorf("no free ports in the 479x0 / 75xx ranges");
  return got;
}

void Server::serveLibraries(Call& c) {
  auto found = lake::docFindCore(library(), kLibraries, json::object(), {}, 0, kListLimit, false);
  std::vector<json> docs;
  if (found) {
    for (const std::string& text : found->Docs) {
      // Parsing without exceptions turns bad text into a discarded value, which is not an object,
      // so one unreadable document drops out and the rest are still listed.
      json d = json::parse(text, nullptr, false);
      if (d.is_object()) docs.push_back(std::move(d));
    }
  }
  auto id = [](const json& d) { return stringKey(d, "_id"); };
  std::stable_sort(docs.begin(), docs.end(), [&](const json& a, const json& b) { return id(a) < id(b); });
  // Round brackets matter: they convert the vector itself, so no documents gives [], where braces
  // could wrap the value in a further array.
  sendJSON(c.ex, 200, json(std::move(docs)));
}

// Takes the entry from an invite link or from library and address, as a peek does, but contacts
// nobody: a library that is down can be saved too. The link is stored as given and the node id it
// names beside it; entries saved by address get empty strings there.
void Server::saveLibrary(Call& c) {
  const json body = bodyObject(c);
  const std::string link = trimmedKey(body, "link");
  std::string lib, address, node_id;
  if (!link.empty()) {
    auto inv = invite::Parse(link);
    if (!inv) return Answer(c, 400, "that is not an invite link: " + inv.error().Text());
    lib = inv->Library;
    address = base::net::JoinHostPort(inv->Host, inv->Port);
    node_id = inv->NodeID;
  } else {
    lib = trimmedKey(body, "library");
    address = trimmedKey(body, "address");
  }
  if (lib.empty() || address.empty()) return Answer(c, 400, "a library name and an address (host:port), or an invite link");
  // Only the form is checked, and the text is stored as the user gave it.
  if (!base::net::SplitHostPort(address)) return Answer(c, 400, "address must be host:port");
  repo::Repo& r = library();
  const std::string id = lib + "@" + address;
  const json doc = {{"_id", id},          {"library", lib},   {"address", address},
                    {"link", link},       {"note", trimmedKey(body, "note")}, {"node_id", node_id},
                    {"added_by", r.Config().NodeName}, {"added_at", NowMs(*clock_)}};
  if (auto put = lake::DocPutTS(r, kLibraries, json::array({doc})); !put) return Answer(c, 500, put.error().Text());
  sendJSON(c.ex, 200, json{{"ok", true}, {"id", id}});
}

void Server::removeLibrary(Call& c) {
  const std::string id = trimmedKey(bodyObject(c), "id");
  // An id that matches nothing is no error: the answer is ok with removed 0. An empty id still
  // filters on _id and so does not widen the delete.
  auto n = lake::DocDelete(library(), kLibraries, json{{"_id", id}});
  if (!n) return Answer(c, 500, n.error().Text());
  sendJSON(c.ex, 200, json{{"ok", true}, {"removed", *n}});
}

void Server::servePublic(Call& c) {
  if (opts_.Rendezvous.empty()) {
    return sendJSON(c.ex, 200, json{{"entries", json::array()},
                                    {"note", "this node runs with no rendezvous service, so there is no public "
                                             "directory to read"}});
  }
  auto listed = directory::List(opts_.Rendezvous);
  if (!listed) return Answer(c, 502, "the directory could not be read: " + listed.error().Text());
  ordered_json entries = ordered_json::array();
  // Entries whose signature does not verify are passed on too, marked as such, so that the page
  // can show the reason.
  for (const auto& l : *listed) entries.push_back(l);
  sendJSON(c.ex, 200, ordered_json{{"directory", opts_.Rendezvous},
                                   {"entries", std::move(entries)},
                                   {"self", library().Config().NodeID}});
}

void Server::publishLibrary(Call& c) {
  if (opts_.Rendezvous.empty()) {
    return Answer(c, 400, "this node runs with no rendezvous service, so there is nowhere to publish");
  }
  const json body = bodyObject(c);
  repo::Repo& r = library();
  const Keys keys = KeysOf(r);
  // The library folder: its store folder holds the node state and the mark
  // that lets the peer server admit guests.
  const std::string folder = fs::path(r.Root()).parent_path().string();
  // Withdrawing is asked for by the JSON value true; this comes first because it needs no address.
  if (auto un = body.find("unpublish"); un != body.end() && un->is_boolean() && un->get<bool>()) {
    // Guests are turned away at once, even when the directory cannot be told.
    if (auto off = invite::MarkWithdrawn(folder); !off) return Answer(c, 500, off.error().Text());
    // If this fails the answer is 502 although the local mark is already withdrawn; asking again
    // repeats both steps.
    if (auto gone = directory::Unpublish(opts_.Rendezvous, keys.seed, keys.pub, *clock_); !gone) {
      return Answer(c, 502, gone.error().Text());
    }
    return sendJSON(c.ex, 200, json{{"ok", true}, {"published", false}});
  }
  // An address in the request wins; otherwise the public one from the node's state is used, read
  // through the hook when one is set and from the file in the library folder when not.
  std::string address = trimmedKey(body, "address");
  if (address.empty()) {
    const auto state = hooks_.ReadNodeState ? hooks_.ReadNodeState(folder) : readNodeStateFile(folder);
    if (state) address = state->Public;
  }
  if (address.empty()) {
    return Answer(c, 400, "no address to publish: give host:port a guest can reach, or run the node with --nat so it has one");
  }
  // A failed read of the peers does not stop publishing; the entry then counts this node alone.
  // With two known peers Nodes is 3.
  auto peers = r.Peers().KnownPeers(0);
  const directory::Entry entry{.NodeID = r.Config().NodeID,
                               .Library = r.Config().Library,
                               .Description = trimmedKey(body, "description"),
                               .Address = address,
                               .Nodes = static_cast<std::int64_t>(peers ? peers->size() : 0) + 1,
                               .PublishedAt = NowMs(*clock_)};
  // The directory comes before the local mark, so a refusal by the service leaves this node's mark
  // as it was.
  if (auto put = directory::Publish(opts_.Rendezvous, entry, keys.seed, keys.pub); !put) {
    return Answer(c, 502, put.error().Text());
  }
  // Serialized once, so the recorded text and the entry in the answer are the same.
  const ordered_json published = entry;
  if (auto on = invite::MarkPublished(folder, published.dump()); !on) {
    return Answer(c, 500, "the directory lists this library, but this node could not record it: " + on.error().Text());
  }
  sendJSON(c.ex, 200, ordered_json{{"entry", published}, {"ok", true}, {"published", true}});
}

void Server::peekLibrary(Call& c) {
  const json body = bodyObject(c);
  auto target = TargetOf(body);
  if (!target) return Answer(c, 400, target.error().Text());
  const auto want = body.find("catalog");
  // A missing field or a value that is not a boolean counts as no, and the peek then leaves the
  // snapshot out.
  const bool catalog = want != body.end() && want->is_boolean() && want->get<bool>();
  auto peeked = Peek(library(), opts_.WirePort, *target, catalog);
  if (!peeked) return Answer(c, 502, peeked.error().Text());
  ordered_json out = ordered_json::parse(sync::PeekJSON(*peeked), nullptr, false);
  // A snapshot that does not read costs only the summary: the answer stays 200 and says why in
  // catalog_error beside the rest of the description.
  if (catalog && !peeked->Snapshot.empty()) {
    // The snapshot is whatever the answering node sent.
    if (auto summary = summarizeCatalog(peeked->Snapshot)) {
      // Through text, because the summary is a plain json and the answer keeps its keys in order.
      out["catalog"] = ordered_json::parse(summary->dump());
    } else {
      out["catalog_error"] = summary.error().Text();
    }
  }
  sendJSON(c.ex, 200, out);
}

// Goes through every refusal before it makes a folder or starts a program, then hands the slow
// part to libraryJoinTask and answers at once with the job key to watch.
void Server::joinLibrary(Call& c) {
  const json body = bodyObject(c);
  auto target = TargetOf(body);
  if (!target) return Answer(c, 400, target.error().Text());
  repo::Repo& r = library();
  std::string link = trimmedKey(body, "link");
  // The new node is started with a link, so one is made when the user gave an address. It has to
  // name a node, and when the body does not, a short peek asks the address who it is.
  if (link.empty()) {
    std::string node_id = target->NodeID;
    if (node_id.empty()) {
      auto peeked = Peek(r, opts_.WirePort, *target, false);
      if (!peeked) return Answer(c, 502, "cannot reach the library to join it: " + peeked.error().Text());
      node_id = peeked->PeerNode;
    }
    link = invite::Format(target->Host, target->Port, target->Library, node_id);
  }
  const std::string& lib = target->Library;
  // The name becomes a path component below, so it must pass this pattern before a path is built
  // from it.
  if (!RE2::FullMatch(lib, patterns().savedLibraryName)) {
    return Answer(c, 400, "the library name is not usable as a directory name");
  }
  if (lib == r.Config().Library) return Answer(c, 400, "this node is already in " + lib);
  // Two levels up from the store folder and down again: for a library folder /x/corvale the new
  // one is /x/atlas.
  const fs::path folder = fs::path(r.Root()).parent_path().parent_path() / lib;
  std::error_code ec;
  // Looks at the entry itself and not at what it links to, so a dangling symbolic link also counts
  // as taken. A status that cannot be read is refused as well, since its type is not not_found.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
    return Answer(c, 400, "a directory named " + lib + " already exists beside this node's; join it from there, or remove it");
  }
  if (opts_.NodeProgram.empty()) return Answer(c, 500, "this program cannot start a node for another library");
  auto ports = freePorts();
  if (!ports) return Answer(c, 500, ports.error().Text());

  const std::string bind = opts_.UIBind.empty() ? "127.0.0.1" : opts_.UIBind;
  const std::string ui = "http://" + base::net::JoinHostPort(bind, ports->Page) + "/";
  // The chosen ports and bind address are passed on, so the page address answered here is the one
  // the new node is told to use.
  std::vector<std::string> args = {"join",        link,         "--port",
                                   std::to_string(ports->Peer), "--ui-port", std::to_string(ports->Page),
                                   "--bind",      bind,         "--node-name",
                                   r.Config().NodeName + "-" + lib, "--detach"};
  if (!opts_.Rendezvous.empty()) {
    args.push_back("--rendezvous");
    args.push_back(opts_.Rendezvous);
  }
  // One key per library, so two requests for the same one meet in the same job.
  const std::string key = "join:" + lib;
  auto started = jobs_->Start(key, NowMs(*clock_), [&](job& j) {
    j.Note = "starting a node for " + lib + " in " + folder.string();
  });
  // A join of this library is already running: its record is answered and no second program is
  // started.
  if (!started.fresh) return sendJSON(c.ex, 200, ordered_json(started.record));
  {
    std::lock_guard lock(tasks_mu_);
    // The task outlives this request, so it takes its own copies of all it needs; only the server
    // is captured by pointer.
    tasks_.emplace_back([this, key, args = std::move(args), dir = folder.string(), ui] {
      libraryJoinTask(key, args, dir, ui);
    });
  }
  sendJSON(c.ex, 200, json{{"job", key}, {"dir", folder.string()}, {"port", ports->Peer}, {"ui", ui}, {"note", kJoinNote}});
}

// Runs in the background and reports through the job record alone: done with the page address in
// Code, or error with the reason. The folder has to exist first because it is the program's
// working folder.
void Server::libraryJoinTask(const std::string& key, const std::vector<std::string>& args, const std::string& folder,
                             const std::string& ui) {
  if (auto made = base::MkdirAll(folder, 0755); !made) {
    return jobs_->Update(key, [&](job& j) {
      j.Status = "error";
      j.Error = made.error().Text();
    });
  }
  // Both outputs in one buffer, of which only the end is kept.
  std::mutex mu;
  std::string tail;
  // One sink serves both streams, hence the lock. With 1400 bytes kept and 300 more arriving, the
  // first 200 are erased and 1500 remain.
  const base::OutputSink keep = [&](std::string_view bytes) -> base::Result<void> {
    std::lock_guard lock(mu);
    tail.append(bytes);
    if (tail.size() > kOutputTail) tail.erase(0, tail.size() - kOutputTail);
    return base::Ok();
  };
  std::optional<base::Error> failure;
  if (auto child = base::Process::Start({.program = opts_.NodeProgram, .args = args, .dir = folder})) {
    // Waits under the server's context, so stopping the node also ends a program that is still
    // running.
    failure = (*child)->Wait(ctx_, keep, keep).failure;
  } else {
    failure = child.error();
  }
  std::string output;
  {
    std::lock_guard lock(mu);
    output = std::string(base::TrimSpace(tail));
  }
  jobs_->Update(key, [&](job& j) {
    // The output goes into the note on success and on failure alike; the error names just how the
    // run ended.
    j.Note = output;
    if (failure) {
      j.Status = "error";
      j.Error = "join failed: " + failure->Text();
      return;
    }
    j.Status = "done";
    j.Code = ui;
  });
}

}  // namespace kestrune::ui

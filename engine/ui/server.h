#pragma once
// The node API: the HTTP door of a node for local clients (the client
// library, the browser page, scripts, the node's own Python programs). The
// node builds it from a ServerOptions and a ServerHooks record and serves
// Handler().

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "base/log.h"
#include "engine/sync/identity.h"
#include "engine/xfer/fetch.h"
#include "engine/ui/jobs.h"

namespace kestrune::repo {
class Repo;
struct PeerInfo;
struct FileRec;
}
namespace kestrune::channel {
class Hub;
}
namespace kestrune::lake {
struct ScatterEnv;
}
namespace kestrune::access {
class Guard;
}
namespace kestrune::invite {
class Rendezvous;
struct Invite;
}

namespace kestrune::ui {

// A read answered by a node that holds the whole collection.
struct RemoteFind {
  std::string documents;  // a JSON array
  std::string distances;  // a JSON array
  std::int64_t count = 0;
  std::string node;  // the node that answered
};

// A memory recall forwarded to a node that can embed.
struct RemoteRecallResult {
  std::string documents;  // a JSON array
  std::string node;
  std::int64_t embedMs = 0;
  std::int64_t queryMs = 0;
};

// A recall spread over the nodes that hold a collection.
struct ScatterResult {
  struct Hit {
    std::string doc;
    double dist = 0;
    std::int64_t ts = 0;
  };
  std::vector<Hit> hits;
  std::vector<std::string> asked;
};

using SecCfg = xfer::SecCfg;
using Endpoint = xfer::Endpoint;

// The peer network's blob transfers as the fetch and push jobs call them;
// each one left unset is the engine's own, over the library.
struct TransferOps {
  std::function<std::optional<SecCfg>(const repo::PeerInfo& peer)> SecFor;
  std::function<std::optional<SecCfg>(const std::string& node_id)> SecForNodeID;
  // A one-piece blob from one holder.
  std::function<base::Result<void>(const std::string& hash, const Endpoint& from, std::chrono::seconds timeout)>
      WireFetchEndpoint;
  // A blob from several holders at once.
  std::function<base::Result<void>(const std::string& hash, const std::vector<Endpoint>& from,
                                   std::chrono::seconds timeout)>
      WireFetchSwarm;
  std::function<base::Result<void>(const std::string& library, const sync::Identity& id, const std::string& hash,
                                   const std::string& host, int port,
                                   const std::function<void(std::int64_t sent, std::int64_t total)>& progress)>
      PushBlobWith;
};

struct Call;     // one request on its way through route
struct TLSCert;  // the stand-alone listener's certificate

// What the server serves with: the library, the node's facts and the
// components its routes call. Filled by the node before it builds the server.
struct ServerOptions {
  repo::Repo* Repo = nullptr;  // the node's library; outlives the server
  base::Logf Log{};
  int WirePort = 0;                        // the peer server's port, 0 without one
  std::string Library{};                   // announced by the push route
  sync::Identity Identity{};               // this node, as pushes name it
  std::vector<std::string> TrustedKeys{};  // keys trusted to sign release manifests
  bool SeedOpen = false;                   // shown by the status route
  // The channel routes' hub; without one they answer that the node has none.
  std::shared_ptr<channel::Hub> Channels{};
  // Admits every connection; the API serves off loopback only behind one.
  std::shared_ptr<access::Guard> Access{};
  std::shared_ptr<invite::Rendezvous> Meet{};  // where invitations meet their joiners
  // The base address of a rendezvous service that keeps the public library
  // directory; "" for none.
  std::string Rendezvous{};
  std::string UIBind{};  // the page's bind address; "" is the IPv4 loopback address
  // A node program that joins a library from a link ("join", the link and
  // the flags of a new node); "" refuses to start a node for another library.
  std::string NodeProgram{};
  std::shared_ptr<const TLSCert> TLS{};        // TLS beside plain HTTP on the listener's port
  // The clock of the release cache and the manifest-miss memory; the
  // system's when null.
  std::shared_ptr<base::Clock> Clock{};
};

// What the node state file of a library folder says, as far as the routes
// read it.
struct NodeState {
  int Port = 0;          // the node's peer port, above 0
  std::string Public{};  // an address reachable from outside, or ""
};
using ReadNodeStateFunc = std::function<std::optional<NodeState>(const std::string& folder)>;

// One holder of a table as a holder hook reports it.
struct TableHolder {
  std::string Host{};
  int Port = 0;
  bool Self = false;
  std::string Name{};
  std::string NodeID{};
  bool Known = false;
};

// Where ListenAndServeOn records the API's base address: the library's folder
// (the one holding ".lirso"), then the address.
using NodeStateUIFunc = std::function<base::Result<void>(const std::string& folder, const std::string& ui)>;

// The distributed query, with lake::ScatterRun's arguments (views: each
// table's member view names).
using ScatterRunFunc = std::function<base::Result<std::string>(
    const lake::ScatterEnv& env, const std::string& sql, const std::string& merge, bool json, bool explain,
    bool sizing, const std::map<std::string, std::vector<std::string>>& views, bool noRefresh, bool requirePeer)>;

// What a host offers the routes; a hook left empty makes its routes answer
// that the feature is absent (or use the engine's own, as Transfers says).
struct ServerHooks {
  std::function<void(const std::string& collection, const nlohmann::json& docs, bool after)> Publish{};
  std::function<std::string()> UpdateSelf{};
  std::function<base::Result<RemoteRecallResult>(const std::string& collection, const std::string& text, int k,
                                                 int maxChars, bool scatter, const std::string& agent)>
      RemoteRecall{};
  std::function<base::Result<ScatterResult>(const std::string& collection, const nlohmann::json& filter, int k)>
      ScatterDocFind{};
  std::function<base::Result<RemoteFind>(const std::string& collection, const nlohmann::json& filter,
                                         std::int64_t limit, bool countOnly)>
      RemoteDocFind{};
  std::function<base::Result<std::string>(const std::string& hash)> FetchManifest{};  // -> path
  TransferOps Transfers{};  // the fetch and push jobs fail while these are unset
  // The node state file in the library folder when unset.
  NodeStateUIFunc NodeStateUI{};
  ReadNodeStateFunc ReadNodeState{};  // the node state file of the folder when unset
  // A distributed hash table's view of a table's holders, and its check of
  // a new holder (-> the holder's name); without them the holder routes say
  // that this node has no DHT.
  std::function<std::vector<TableHolder>(const std::string& table)> TableHolders{};
  std::function<base::Result<std::string>(const std::string& host, int port)> AddPeer{};
  // Fetches a table's members to this node (-> a message for a person).
  std::function<std::string(const std::string& table)> ReplicateHere{};
  // A route tried before all others (true: it answered), for tests.
  std::function<bool(base::http::Exchange&)> FirstRouteForTest{};
  // What the SQL route scatters through; lake::ScatterRun when unset.
  ScatterRunFunc ScatterRun{};
};

class Server {
 public:
  explicit Server(ServerOptions opts = {}, ServerHooks hooks = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler to serve, built on the first call: every request goes to
  // route, a path not in clean form is first redirected to the clean one.
  base::http::Handler Handler();

  // The listener settings that go with Handler on host:port: each route's
  // body limit and the routes that stream their bodies; with Access, the
  // guard admits every connection (on an address other than loopback, only
  // loopback sources while its allow list is empty); with TLS, TLS and plain
  // HTTP share the port.
  base::http::Options ListenOptions(std::string host, std::uint16_t port) const;
  // Whether the API may listen on bind: on loopback always, elsewhere only
  // behind a guard whose allow list is not empty.
  base::Result<void> CheckBind(const std::string& bind) const;

  // The stand-alone listener: ListenAndServeOn on the IPv4 loopback address.
  base::Result<void> ListenAndServe(int port, const base::Context& ctx);
  // Listens on bind:port (every interface for an empty bind) under
  // CheckBind, logs where, records the API's base address ("http://host:port")
  // through NodeStateUI, and serves until ctx ends; the listen failure.
  base::Result<void> ListenAndServeOn(const std::string& bind, int port, const base::Context& ctx);

  // The records the server was built with.
  const ServerOptions& Options() const { return opts_; }

  // The newest verified release version held in the library, "" for none:
  // "" at once without trusted keys, else kept 60 s or until the op log grows.
  std::string latestRelease();

 private:
  friend struct Call;
  friend struct RouteTable;
  void route(base::http::Exchange& ex);
  // The route table's row for the request runs (routes_internal.h).
  void dispatch(Call& c);
  void servePage(Call& c);
  // The 404s of the families' prefixes.
  void unknownStore(Call& c);
  void unknownDebug(Call& c);
  void unknownLibrary(Call& c);
  // The library; a route of a server without one fails (500).
  repo::Repo& library() const;
  // The status counts, computed again when older than 30 s.
  void statusCounts(int& heads, int& versions, int& local);
  // Whether the status counts are fresh enough that the status route
  // answers without listing the library.
  bool statusCountsFresh() const;
  // Whether the request may be answered on the I/O thread that read it:
  // the page, and the status while its counts are fresh.
  bool quickRoute(const base::http::Request& head) const;
  void serveStatus(Call& c);
  void docPut(Call& c);
  void docFind(Call& c);
  void docCount(Call& c);
  void docSample(Call& c);
  void docAggregate(Call& c);
  void docUpdate(Call& c);
  void docCreateIndexes(Call& c);
  void docListIndexes(Call& c);
  void docDropIndex(Call& c);
  void docDelete(Call& c);
  void docCompact(Call& c);
  // The channel routes, answered by the hub (channels.cpp).
  channel::Hub* hubFor(Call& c);
  void channelOpen(Call& c);
  void channelClose(Call& c);
  void channelSend(Call& c);
  void channelFile(Call& c);
  void channelWait(Call& c);
  void channelList(Call& c);
  void unknownChannel(Call& c);

  // Agent memory routes.
  void docRemember(Call& c);
  void docRecall(Call& c);
  void docLinks(Call& c);
  void serveMemory(Call& c);

  // Catalogue routes.
  using Parents = std::shared_ptr<const std::map<std::string, std::string>>;
  // Member hash -> the table or collection whose head lists it, rebuilt when
  // older than 5 s; a failed listing is kept as an empty map.
  Parents memberParents();
  void serveFiles(Call& c);
  void serveSearch(Call& c);
  void servePeers(Call& c);
  void serveGraph(Call& c);
  // The file routes take the hash from the path (Call::caught).
  void serveFile(Call& c);
  void servePreview(Call& c);
  void serveBlob(Call& c);
  void serveTorrent(Call& c);

  // File change routes.
  void addFile(Call& c);
  void setMeta(Call& c);
  void setTags(Call& c);
  void linkFiles(Call& c);  // "/api/link" and "/api/unlink"
  void renameFile(Call& c);
  void removeFile(Call& c);

  // Transfers and jobs.
  void startFetch(Call& c);
  void startPush(Call& c);
  void serveJobs(Call& c);
  void serveTransfers(Call& c);
  void fetchTask(const std::string& hash, const repo::FileRec& f);

  // Invitations and joining (invites.cpp).
  void serveInvite(Call& c);
  void acceptInvite(Call& c);
  void startJoin(Call& c);
  void joinTask(const invite::Invite& inv);
  void pushTask(const std::string& hash, const repo::FileRec& f, const std::vector<repo::PeerInfo>& peers);

  // Peer and replication routes (peers.cpp).
  void updatePeer(Call& c);
  void replicateTable(Call& c);
  void syncPeers(Call& c);
  void serveReverse(Call& c);
  void serveReachability(Call& c);
  void serveUnreachable(Call& c);
  void serveHolders(Call& c);
  void addHolder(Call& c);

  // Saved libraries and the public directory (libraries.cpp).
  void serveLibraries(Call& c);
  void saveLibrary(Call& c);
  void removeLibrary(Call& c);
  void servePublic(Call& c);
  void publishLibrary(Call& c);
  void peekLibrary(Call& c);
  void joinLibrary(Call& c);
  void libraryJoinTask(const std::string& key, const std::vector<std::string>& args, const std::string& folder,
                       const std::string& ui);

  // Tables and SQL.
  void serveTables(Call& c);
  void serveSql(Call& c);
  void sqlDocs(Call& c, const std::string& collection, const nlohmann::json& filter);
  void serveQueries(Call& c);
  void offloadTable(Call& c);
  void serveSqlServe(Call& c);
  // Runs work holding the maintenance flag, or answers at once that another
  // maintenance route holds it.
  void withMaintenance(Call& c, const std::function<void()>& work);

  // Saved filters, notebooks and the migration answers.
  void serveFilters(Call& c);
  void saveFilter(Call& c);
  void deleteFilter(Call& c);
  void serveNotebooks(Call& c);
  void serveNotebook(Call& c);
  void saveNotebook(Call& c);
  void deleteNotebook(Call& c);
  void serveMigrate(Call& c);

  // The access routes (access.cpp).
  bool guarded(Call& c);
  void accessStats(Call& c);
  void accessSave(Call& c);
  void accessUnban(Call& c);
  void unknownAccess(Call& c);

  // Record ingest.
  void ingest(Call& c);
  void serveIngestOffsets(Call& c);
  void serveKafka(Call& c);

  // Release manifests.
  std::string latestReleaseUncached();
  // Whether the manifest blob's fetch failed less than 300 s ago.
  bool missedRecently(const std::string& hash);
  void noteMiss(const std::string& hash);
  std::int64_t unixNow();
  void updateSelf(Call& c);

  const ServerOptions opts_;
  const ServerHooks hooks_;
  const std::shared_ptr<base::Clock> clock_;

  std::once_flag handler_once_;
  base::http::Handler handler_;
  std::atomic<std::int32_t> maintain_busy_{0};

  mutable std::mutex status_mu_;  // the status counts below
  std::chrono::steady_clock::time_point status_at_{};
  std::int64_t status_ops_ = 0;
  int status_heads_ = 0, status_versions_ = 0, status_local_ = 0;

  std::mutex manifest_miss_mu_;                       // manifest_miss_
  std::map<std::string, std::int64_t> manifest_miss_;  // release manifest hash -> seconds

  // Ends with the server, so that a job's task (a child's run) stops first.
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  std::mutex tasks_mu_;               // tasks_
  std::vector<std::jthread> tasks_;  // the background jobs, joined when the server goes

  std::mutex parents_mu_;  // parents_, parents_at_ (jobs_ has its own lock)
  std::unique_ptr<JobTable> jobs_;
  Parents parents_;  // member hash -> table name
  std::chrono::steady_clock::time_point parents_at_{};

  std::mutex rel_mu_;  // the newest release below
  std::optional<std::string> rel_val_;
  std::int64_t rel_high_ = 0;
  base::Time rel_at_{};
};

// Every JSON reply: Content-Type "application/json; charset=utf-8", status,
// the value in the API's JSON form with no line end; a value that cannot be
// written (NaN) gives an empty body.
base::http::Response jsonReply(int status, const nlohmann::json& v);
base::http::Response jsonReply(int status, const nlohmann::ordered_json& v);
// The same for a body already written in that form.
base::http::Response jsonBytesReply(int status, std::string body);
template <typename V>
void sendJSON(base::http::Exchange& ex, int status, const V& v) {
  ex.Reply(jsonReply(status, v));
}

// A request body as one JSON object, read under limit (the listener's limit
// for its route, see bodyLimitFor): an empty body and null read as {}, else
// "invalid JSON body (or larger than the %d-byte limit)".
base::Result<nlohmann::json> readJSONLimit(const base::http::Request& req, std::size_t limit);
// readJSONLimit under 1 MiB.
base::Result<nlohmann::json> readJSON(const base::http::Request& req);

// The body limit of a request: its route's (256 MiB for document puts and
// ingests, 24,466,773 bytes for a channel message, 1 GiB for an added file),
// 1 MiB for the rest.
std::size_t bodyLimitFor(std::string_view method, std::string_view path);

// The raw-put switch: on unless LIRSO_PUT_RAW is exactly "0", read once.
bool rawPutEnabled();

}  // namespace kestrune::ui

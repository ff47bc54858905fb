/*
 * Lays out one library over three stores on disk, then runs node A in this process and B and C as
 * child processes. Data takes one path: parquet files written by DuckDB, blobs and manifests of an
 * origin store, that store's operations, then the imports that give each node its share. Each
 * store is closed before the node that serves it starts, and A starts before B and C because they
 * must know its port. The maps filled on the way, by table view or node name, later serve the
 * lookups and Oracle, which answers a statement from the origin's files without the nodes.
 */
#include "engine/node/testing/three_nodes.h"

#include <csignal>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/duckexec/duckexec.h"
#include "engine/lake/sqltext/quote.h"
#include "engine/lake/sqltext/quote_internal.h"
#include "engine/lake/tables/runner.h"
#include "engine/lake/tables/sql_stats_internal.h"
#include "engine/lake/testing/scatter_statements.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"

namespace kestrune::node::testing {
namespace {

constexpr std::string_view kLibrary = "corvale";
constexpr auto kStartWithin = std::chrono::seconds(60);
// Each name is at once a store folder, a node name and the letter searched for in On, ManifestOn
// and KeyOn, so none may be contained in another.
constexpr const char* kNodes[] = {"A", "B", "C"};
constexpr std::string_view kFooterKey = "three_nodes";

// What a DuckDB needs before it writes or reads a table encrypted with key.
std::vector<std::string> keySetup(const std::string& key) {
  return {fmt::format("PRAGMA add_parquet_key('{}', {})", kFooterKey, lake::SqlKeyLiteral(key))};
}

base::Result<std::unique_ptr<repo::Repo>> openOrInit(const std::string& dir, const std::string& name) {
  return repo::Init(dir, std::string(kLibrary), name);
}

// The "node <id> <peer port> <API address>" line of a started node.
struct started {
  std::string id;
  int port = 0;
};
// Waits for a whole line, so that a half-written port is never parsed. "node 7f3a 41873 ..." gives
// id 7f3a and port 41873; the API address is left unread. A failure carries both output streams of
// the child.
base::Result<started> readStarted(zelt::testkit::ChildProcess& p, const std::string& name) {
  const bool up = p.WaitUntil([](const std::string& out) { return out.find('\n') != std::string::npos; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(kStartWithin));
  std::istringstream line(p.Out());
  std::string word;
  started s;
  if (!up || !(line >> word >> s.id >> s.port) || word != "node") {
    return base::Errorf("node {} did not start: {}{}", name, p.Out(), p.Err());
  }
  return s;
}

}  // namespace

std::vector<TableSpec> ThreeNodes::SalesTables(const std::string& customersOn) {
  TableSpec sales{.View = "sales"};
  for (int m = 0; m < 48; ++m) {
    sales.Selects.push_back(lake::testing::SalesMember(m));
    // Members 0 to 15 go to B, 16 to 31 to C, 32 to 39 to both and 40 to 47 to A and B; member 35,
    // for example, gets "BC".
    sales.On.emplace_back(m < 16 ? "B" : m < 32 ? "C" : m < 40 ? "BC" : "AB");
  }
  TableSpec customers{.View = "customers"};
  for (int m = 0; m < 2; ++m) {
    customers.Selects.push_back(lake::testing::CustomersMember(m));
    customers.On.push_back(customersOn);
  }
  // Backed by a real customers file, though Oracle stands in an empty table for it. The two
  // columns here and in Oracle must change together.
  TableSpec empty{.View = "empty",
                  .Selects = {lake::testing::CustomersMember(0)},
                  .On = {"ABC"},
                  .Schema = {{.Name = "qty", .Type = "INTEGER"}, {.Name = "region", .Type = "VARCHAR"}},
                  .Stats = false};
  return {sales, customers, empty};
}

const std::string& ThreeNodes::LibraryKey() {
  static const std::string key = "corvale's library key, 32 bytes.";
  return key;
}

base::Result<std::unique_ptr<ThreeNodes>> ThreeNodes::Start(ThreeNodeOptions o) {
  // The constructor is private, which make_unique cannot reach. If start fails, destroying n stops
  // whatever had already been started.
  std::unique_ptr<ThreeNodes> n(new ThreeNodes());
  if (auto s = n->start(o); !s) return std::unexpected(s.error());
  return n;
}

base::Result<void> ThreeNodes::start(ThreeNodeOptions& o) {
  auto origin = openOrInit(tmp_.Join("origin"), "origin");
  if (!origin) return std::unexpected(origin.error());
  if (!o.KeyOn.empty()) {
    auto saved = repo::testing::Internals::SaveConfigField(**origin, "encryptionKey", LibraryKey());
    if (!saved) return std::unexpected(saved.error());
  }
  std::vector<repo::TableEntry> entries;
  for (const TableSpec& t : o.Tables) {
    repo::TableEntry e;
    e.Name = t.View + ".table";
    // Set to an empty list first, since the loop below appends through the dereferenced value.
    e.Members = std::vector<std::string>{};
    e.Schema = t.Schema;
    if (t.Encrypted) {
      e.Encrypted = true;
      encrypted_.insert(t.View);
    }
    for (std::size_t m = 0; m < t.Selects.size(); ++m) {
      const std::string path = tmp_.Join(fmt::format("{}-{}.parquet", t.View, m));
      auto w = lake::runDuckTimed(
          lake::kInProc, t.Encrypted ? keySetup(LibraryKey()) : std::vector<std::string>{},
          fmt::format("COPY ({}) TO {} (FORMAT parquet{})", t.Selects[m], lake::SqlLiteral(path),
                      t.Encrypted ? fmt::format(", ENCRYPTION_CONFIG {{footer_key: '{}'}}", kFooterKey) : ""),
          false, std::chrono::seconds(0));
      if (!w) return std::unexpected(w.error());
      auto added = (*origin)->Files().addFileInner(path, "", "", {}, {});
      if (!added) return std::unexpected(added.error());
      e.Members->push_back(added->Hash);
      // Position m here matches Selects[m] and On[m]; the imports below rely on it to find the
      // file of a member.
      files_[t.View].push_back(path);
    }
    members_[t.View] = *e.Members;
    // An encrypted table is committed without statistics even when Stats is set.
    if (t.Stats && !t.Encrypted) {
      const lake::FooterStats stats = lake::AllStatsForMembers(**origin, *e.Members);
      e.Stats = stats.Num.value_or(repo::NumStats{});
      e.StrStats = stats.Text.value_or(repo::TextStats{});
    }
    entries.push_back(std::move(e));
  }
  auto committed = (*origin)->Files().CommitTables(entries);
  if (!committed) return std::unexpected(committed.error());
  // manifests[t] is paired with Tables[t] by position below, so a differing count must end the
  // setup here.
  if (committed->size() != o.Tables.size()) {
    return base::Errorf("{} tables committed as {}", o.Tables.size(), committed->size());
  }
  std::vector<std::string> manifests;
  for (const repo::TableResult& t : *committed) {
    auto path = (*origin)->BlobPath(t.Hash);
    if (!path) return std::unexpected(path.error());
    manifests.push_back(*path);
  }
  auto ops = (*origin)->OpsSince({});
  if (!ops) return std::unexpected(ops.error());

  for (const char* node : kNodes) {
    auto r = openOrInit(tmp_.Join(node), node);
    if (!r) return std::unexpected(r.error());
    // Each node takes in the same operations. What sets the nodes apart is the key, the manifests
    // and the members they are given next.
    if (auto in = (*r)->IngestOps(*ops); !in.Err) return std::unexpected(in.Err.error());
    if (o.KeyOn.find(node) != std::string::npos) {
      auto saved = repo::testing::Internals::SaveConfigField(**r, "encryptionKey", LibraryKey());
      if (!saved) return std::unexpected(saved.error());
    }
    for (std::size_t t = 0; t < manifests.size(); ++t) {
      if (o.Tables[t].ManifestOn.find(node) == std::string::npos) continue;
      if (auto imp = (*r)->Files().ImportFile(manifests[t], ""); !imp) return std::unexpected(imp.error());
    }
    for (const TableSpec& t : o.Tables) {
      for (std::size_t m = 0; m < t.On.size(); ++m) {
        if (t.On[m].find(node) == std::string::npos) continue;
        if (auto imp = (*r)->Files().ImportFile(files_[t.View][m], ""); !imp) return std::unexpected(imp.error());
      }
    }
    // Read while the store is open: B and C need A's id before they start, and their own ids are
    // checked once they run.
    ids_[node] = (*r)->Config().NodeID;
    (void)(*r)->Close();
  }
  (void)(*origin)->Close();

  Config cfg;
  cfg.Dir = tmp_.Join("A");
  cfg.Listen = 0;
  cfg.API = 0;
  cfg.NoChannels = true;
  cfg.SyncEvery = std::chrono::nanoseconds(-1);
  cfg.FollowEvery = std::chrono::nanoseconds(-1);
  cfg.Log = o.LogA;
  // A has to be up before the loop below, which writes the port it really got into the peer
  // records of B and C.
  auto a = Node::Start(std::move(cfg));
  if (!a) return std::unexpected(a.error());
  a_ = std::move(*a);

  for (const auto& [name, spec, child] : {std::tuple{"B", &o.B, &b_}, std::tuple{"C", &o.C, &c_}}) {
    {
      // The inner block opens the store only to record A, and closes it before the child process
      // opens the same folder.
      auto r = repo::Open(tmp_.Join(name));
      if (!r) return std::unexpected(r.error());
      auto known = (*r)->Peers().RememberPeer(
          {.NodeID = ids_["A"], .Host = "127.0.0.1", .Port = a_->Port(), .Name = "A", .WireTls = 1});
      (void)(*r)->Close();
      if (!known) return std::unexpected(known.error());
    }
    std::vector<std::string> args = {"-dir", tmp_.Join(name)};
    args.insert(args.end(), spec->Args.begin(), spec->Args.end());
    std::map<std::string, std::string> env = spec->Env;
    // emplace keeps a TMPDIR that the spec sets itself, while the assignment for Plain overrides
    // the spec's value.
    env.emplace("TMPDIR", tmp_.Path());
    if (spec->Plain) env["LIRSO_WIRE_TLS"] = "0";
    *child = std::make_unique<zelt::testkit::ChildProcess>(spec->Program.empty() ? o.SqlNode : spec->Program, args,
                                                          env);
    // The child picks its port unless told otherwise, so A can record this peer only after the
    // line has been read.
    auto up = readStarted(**child, name);
    if (!up) return std::unexpected(up.error());
    // Another id would mean that the program serves a different store from the one prepared for
    // it.
    if (up->id != ids_[name]) return base::Errorf("node {} runs as {}", name, up->id);
    auto known = a_->Repo().Peers().RememberPeer({.NodeID = up->id,
                                          .Host = "127.0.0.1",
                                          .Port = up->port,
                                          .Name = name,
                                          .WireTls = spec->Plain ? 0 : 1,
                                          .KeyHolder = o.KeyOn.find(name) != std::string::npos ? 1 : 0});
    if (!known) return std::unexpected(known.error());
  }
  return base::Ok();
}

// Also runs after a start that failed halfway, hence the null checks. The children stop before A,
// with up to 20 seconds of waiting for each.
ThreeNodes::~ThreeNodes() {
  for (auto* child : {&b_, &c_}) {
    if (!*child) continue;
    (*child)->Signal(SIGTERM);
    (void)(*child)->Wait(std::chrono::seconds(20));
  }
  if (a_) (void)a_->Stop(base::Context());
}

void ThreeNodes::Kill(const std::string& node) {
  // Any name other than "B" selects C.
  auto& child = node == "B" ? b_ : c_;
  if (!child) return;
  child->Signal(SIGKILL);
  (void)child->Wait(std::chrono::seconds(20));
  // With the pointer empty, a second Kill does nothing and the destructor passes over this node.
  child.reset();
}

// Throws std::out_of_range for a name that start has not recorded.
std::string ThreeNodes::IdOf(const std::string& node) const { return ids_.at(node); }

bool ThreeNodes::Holds(const std::string& node, const std::string& hash) const {
  std::error_code ec;
  // A blob lies in a folder named by the first two characters of its hash: "ab12cd" is looked for
  // at ab/12cd. A hash of two characters or fewer would leave no file name. The error code makes a
  // failed lookup return false instead of throwing.
  return hash.size() > 2 &&
         std::filesystem::is_regular_file(
             std::filesystem::path(tmp_.Join(node)) / repo::kStoreDir / repo::kBlobsDir / hash.substr(0, 2) / hash.substr(2), ec);
}

lake::ScatterEnv ThreeNodes::EnvA(base::Logf log) const {
  const auto& c = a_->Repo().Config();
  // Borrows A's repo by pointer, so the result must not be used after this object is gone.
  return {.Repo = &a_->Repo(),
          .Library = std::string(kLibrary),
          .Identity = {.NodeID = c.NodeID, .NodeName = c.NodeName},
          .Log = std::move(log)};
}

base::Result<nlohmann::ordered_json> ThreeNodes::Oracle(const std::string& sql) const {
  // Each call opens a new database, so nothing a statement changes there carries over to the next
  // call.
  auto db = duckexec::DB::Open({});
  if (!db) return std::unexpected(db.error());
  std::vector<std::string> setup = encrypted_.empty() ? std::vector<std::string>{} : keySetup(LibraryKey());
  for (const auto& [view, paths] : files_) {
    if (view == "empty") {
      // The statements pin it to no member.
      setup.push_back("CREATE TABLE empty (qty INTEGER, region VARCHAR)");
      continue;
    }
    setup.push_back(fmt::format(
        "CREATE VIEW {} AS SELECT * FROM read_parquet([{}]{})", view, lake::SqlFileList(paths),
        encrypted_.contains(view) ? fmt::format(", encryption_config={{footer_key: '{}'}}", kFooterKey) : ""));
  }
  if (auto made = (*db)->Exec(setup); !made) return std::unexpected(made.error());
  auto out = (*db)->QueryString(sql, true);
  if (!out) return std::unexpected(out.error());
  // Exceptions are off here: output that is not JSON comes back as a discarded value, not as an
  // error.
  return nlohmann::ordered_json::parse(*out, nullptr, false);
}

}  // namespace kestrune::node::testing

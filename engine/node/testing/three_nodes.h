#pragma once
// Tests and benchmarks only: three nodes of one library on loopback for the
// distributed query. A runs in this process with its API; B and C are
// programs of their own that serve partials. An origin store wrote every
// member with DuckDB and committed the tables; its operations reached A, B
// and C before B and C started, and each member lies only on its holders.
// The nodes know each other as peers speaking the secure wire; A learns what
// B and C hold only by its refresh rounds.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "engine/lake/scatter/scatter.h"
#include "engine/node/node.h"
#include "engine/repo/manifest.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace kestrune::node::testing {

// One table of the origin: its members' rows and where each lies.
struct TableSpec {
  std::string View{};                   // committed as View + ".table"
  std::vector<std::string> Selects{};   // one SELECT per member
  std::vector<std::string> On{};        // per member, the letters of its holders ("AB", "C")
  std::vector<repo::SchemaCol> Schema{};  // none: the manifest names no schema
  bool Stats = true;                    // footer statistics in the manifest
  std::string ManifestOn = "ABC";       // the letters of the nodes given its manifest
  bool Encrypted = false;               // written with the library key and marked so in the manifest
};

// How B or C runs.
struct PeerSpec {
  std::string Program{};                     // empty: the serving node program
  std::vector<std::string> Args{};           // after -dir
  std::map<std::string, std::string> Env{};  // besides the fixture's own
  // Started with LIRSO_WIRE_TLS=0 and known to A as a node of the plain wire.
  bool Plain = false;
};

struct ThreeNodeOptions {
  std::string SqlNode{};  // the serving node program
  std::vector<TableSpec> Tables{};
  PeerSpec B{};
  PeerSpec C{};
  // The letters of the nodes given the origin's library key (LibraryKey); none
  // gives the library no key.
  std::string KeyOn{};
  base::Logf LogA{};
};

class ThreeNodes {
 public:
  // Every table on its holders and all three nodes serving.
  static base::Result<std::unique_ptr<ThreeNodes>> Start(ThreeNodeOptions o);
  ~ThreeNodes();

  Node& A() const { return *a_; }
  // The node id of "A", "B" or "C".
  std::string IdOf(const std::string& node) const;
  // The member hashes of a table, in order, and their files at the origin.
  const std::vector<std::string>& Members(const std::string& view) const { return members_.at(view); }
  const std::vector<std::string>& Files(const std::string& view) const { return files_.at(view); }
  // Ends the process of "B" or "C" at once, as a crash would.
  void Kill(const std::string& node);
  // A's context for a distributed query.
  lake::ScatterEnv EnvA(base::Logf log) const;
  // The origin's library key, which encrypted tables are written with.
  static const std::string& LibraryKey();
  // sql in one DuckDB over the origin's member files, a view per table.
  base::Result<nlohmann::ordered_json> Oracle(const std::string& sql) const;

  // Whether node holds the blob in its blob folder.
  bool Holds(const std::string& node, const std::string& hash) const;

  // 48 sales members: 16 only on B, 16 only on C, 8 on both and 8 on A and
  // B; 2 customers members on the nodes of customersOn; an empty table of one
  // customers member on all three whose schema is qty INTEGER, region VARCHAR.
  static std::vector<TableSpec> SalesTables(const std::string& customersOn = "ABC");

 private:
  ThreeNodes() = default;
  base::Result<void> start(ThreeNodeOptions& o);

  zelt::testkit::TempDir tmp_{"three-nodes"};
  std::map<std::string, std::vector<std::string>> members_;
  std::map<std::string, std::vector<std::string>> files_;
  std::set<std::string> encrypted_;  // the views of encrypted tables
  std::map<std::string, std::string> ids_;
  std::unique_ptr<Node> a_;
  std::unique_ptr<zelt::testkit::ChildProcess> b_, c_;
};

}  // namespace kestrune::node::testing

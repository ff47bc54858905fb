#pragma once
// Tests only: a peer server over a real store in a temporary folder, serving
// on loopback until the object goes, with its log lines gathered.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/repo/testing/store.h"
#include "engine/sync/server.h"
#include "engine/sync/testing/server_parts.h"
#include "engine/sync/testing/lines.h"
#include "tests/support/temp_dir.h"

namespace kestrune::sync::testing {

// A store of the library "corvale" and the identity it signs as.
struct Store {
  explicit Store(const zelt::testkit::TempDir& dir, const std::string& name) {
    auto r = repo::Init(dir.Join(name), "corvale", name);
    EXPECT_TRUE(r) << r.error().Text();
    repo = std::move(*r);
    peer = std::make_unique<repo::Peer>(*repo);
    id = {.NodeID = repo->Config().NodeID, .NodeName = name, .Invite = "", .KeyHolder = false, .Version = ""};
  }
  // n operations of author in the store.
  void AddOps(repo::testing::Author& author, int n) {
    std::vector<ops::Op> list;
    for (int i = 0; i < n; ++i) {
      list.push_back(author.Make(i + 1, "tag_add", {{"hash", repo::testing::H('a')}, {"tag", "t" + std::to_string(i)}}));
    }
    auto counts = peer->Ingest(list);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->Applied, n);
  }
  // The highest sequence the store holds from node, 0 for none.
  std::int64_t Held(const std::string& node) {
    auto v = peer->Vector();
    EXPECT_TRUE(v);
    auto it = v->find(node);
    return it == v->end() ? 0 : it->second;
  }

  std::unique_ptr<repo::Repo> repo;
  std::unique_ptr<repo::Peer> peer;
  Identity id;
};

class Served {
 public:
  Served() : store(dir, "served") {
    srv.Options.Library = "corvale";
    srv.Local = store.peer.get();
    srv.Options.Identity = store.id;
    srv.Options.Log = lines.Log();
  }
  ~Served() {
    if (serve_.joinable()) {
      EXPECT_TRUE(srv->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    }
  }
  // Fill the server's records before this.
  void Start() {
    ASSERT_TRUE(srv->Listen());
    serve_ = std::jthread([this] { EXPECT_TRUE(srv->Serve()); });
  }

  zelt::testkit::TempDir dir{"sync_served"};
  Store store;
  Lines lines;
  testing::ServerParts srv;

 private:
  std::jthread serve_;
};

}  // namespace kestrune::sync::testing

#pragma once
// Tests only: an inviting node in the test's process, a store with files
// behind its peer server, which admits each node that presents the token of
// a link it gave (a token admits once) and remembers the nodes that say hello.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/invite/invite.h"
#include "engine/peersync/peersync.h"
#include "engine/peersync/store_server.h"
#include "engine/repo/records.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "tests/support/temp_dir.h"

namespace kestrune::invite::testing {

using namespace std::chrono_literals;

// A store that sends the joiner a fresh operation in every round.
class Chatty final : public repo::Peer {
 public:
  explicit Chatty(repo::Repo& r) : repo::Peer(r), r_(r) {}
  base::Result<repo::OpsPage> OpsSincePage(const ops::VersionVector& theirs,
                                     const std::function<bool(const ops::Op&)>& fits) override {
    (void)r_.AppendOp("tag_add", {{"hash", std::string(64, 'a')}, {"tag", "t" + std::to_string(++n_)}});
    return repo::Peer::OpsSincePage(theirs, fits);
  }

 private:
  repo::Repo& r_;
  int n_ = 0;
};

class Inviter {
 public:
  explicit Inviter(const zelt::testkit::TempDir& dir, const std::string& library = "corvale", bool chatty = false) {
    auto r = repo::Init(dir.Join("inviter-" + library), library, "inviter", {.Log = {}});
    EXPECT_TRUE(r) << r.error().Text();
    repo = std::move(*r);
    for (int i = 0; i < 3; ++i) {
      const std::string path = dir.Join("file" + std::to_string(i) + ".txt");
      std::ofstream(path) << "the contents of file " << i;
      auto added = repo->Files().AddFileFull(path, {});
      EXPECT_TRUE(added) << added.error().Text();
    }
    if (chatty) chatty_ = std::make_unique<Chatty>(*repo);
    folder_ = dir.Join("inviter-" + library);
    // Joiners are admitted by the token of their link, as a node admits them.
    sync::ServerHooks hooks;
    hooks.Admission = peersync::Admission(
        *repo, {.Redeem = [folder = folder_](const std::string& t) { return std::string(RefusalOf(Redeem(folder, t))); },
                .Published = {}});
    srv = std::make_unique<peersync::StoreServer>(*repo, sync::ServerOptions{}, std::move(hooks), chatty_.get());
    EXPECT_TRUE(srv->Listen());
    serve_ = std::jthread([this] { (void)srv->Serve(); });
  }
  ~Inviter() {
    (void)srv->Shutdown(std::chrono::steady_clock::now() + 10s);
    serve_ = {};
    srv.reset();
  }
  std::string ID() const { return repo->Config().NodeID; }
  // A link with a token of its own, which admits one node.
  std::string LinkFor(const std::string& node_id, const std::string& library = "corvale") const {
    auto token = Issue(folder_);
    EXPECT_TRUE(token) << token.error().Text();
    return FormatMeet("127.0.0.1", srv->Port(), library, node_id, "", token.value_or(""), {});
  }
  std::string Link() const { return LinkFor(ID(), repo->Config().Library); }

  std::unique_ptr<repo::Repo> repo;
  std::unique_ptr<peersync::StoreServer> srv;

 private:
  std::unique_ptr<Chatty> chatty_;
  std::string folder_;
  std::jthread serve_;
};

}  // namespace kestrune::invite::testing

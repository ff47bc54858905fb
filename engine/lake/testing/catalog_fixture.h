#pragma once
// Tests only: stores holding tables, and a blob fetcher that copies blobs
// from other stores on disk, checking them as a peer's fetch would, through
// which one store serves another.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "engine/lake/tables/catalog_internal.h"
#include "engine/lake/tables/fetcher_internal.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/manifest.h"
#include "engine/repo/testing/store.h"
#include "engine/util/hex.h"

namespace kestrune::lake::testing {

// Holders are stores reached at "host:port"; every fetch asked is recorded.
class CopyingFetcher final : public BlobFetcher {
 public:
  void Hold(const std::string& host, int port, repo::Repo& r) { holders_[fmt::format("{}:{}", host, port)] = &r; }

  base::Result<void> Swarm(repo::Repo& r, std::string_view hash, const std::vector<Endpoint>& endpoints,
                           std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lk(mu_);
      ++swarms_;
    }
    std::string failures;
    for (const Endpoint& e : endpoints) {
      auto got = FromEndpoint(r, hash, e, timeout);
      if (got) return got;
      failures += (failures.empty() ? "" : "; ") + got.error().Text();
    }
    return base::Errorf("{}", failures);
  }

  base::Result<void> FromEndpoint(repo::Repo& r, std::string_view hash, const Endpoint& e,
                                  std::chrono::milliseconds) override {
    const std::string where = fmt::format("{}:{}", e.Host, e.Port);
    {
      std::lock_guard lk(mu_);
      asked_.push_back(where + " " + std::string(hash));
    }
    auto it = holders_.find(where);
    if (it == holders_.end()) return base::Errorf("{}: connection refused", where);
    auto src = it->second->BlobPath(hash);
    if (!src || !it->second->HasBlobLocal(hash)) return base::Errorf("{}: not held", where);
    auto part = r.PartPath(hash);
    if (!part) return std::unexpected(part.error());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*part).parent_path(), ec);
    std::filesystem::copy_file(*src, *part, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return base::Errorf("copying: {}", ec.message());
    // Adopted only when what arrived is what the hash names.
    auto leaves = merkle::HashBlocksFile(*part);
    auto tree = leaves ? merkle::FileTree(leaves->Leaves, leaves->Length, merkle::PieceLengthFor(leaves->Length))
                       : base::Result<merkle::Tree>(std::unexpected(leaves.error()));
    if (!tree || util::ToHex(tree->PiecesRoot) != hash) {
      std::filesystem::remove(*part, ec);
      return base::Errorf("{}: pieces root mismatch", where);
    }
    return r.AdoptBlob(hash, *part);
  }

  int Swarms() {
    std::lock_guard lk(mu_);
    return swarms_;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  std::map<std::string, repo::Repo*> holders_;  // set before any fetch
  std::mutex mu_;                               // guards swarms_ and asked_
  int swarms_ = 0;
  std::vector<std::string> asked_;  // "host:port hash"
};

class CatalogTest : public repo::testing::StoreTest {
 protected:

  // Adds content to r as a file named name; its hash.
  std::string AddRaw(repo::Repo& r, const std::string& name, const std::string& content) {
    const std::string path = fmt::format("{}/raw-{}", tmp_, ++raw_);
    EXPECT_TRUE(base::WriteFile(path, content, 0644));
    auto added = r.Files().addFileInner(path, name, "", {}, {});
    EXPECT_TRUE(added) << added.error().Text();
    return added ? added->Hash : std::string();
  }

  // An entry of the table name listing members.
  static repo::TableEntry Entry(const std::string& name, std::vector<std::string> members) {
    repo::TableEntry e;
    e.Name = name;
    e.Members = std::move(members);
    return e;
  }

  // Commits one table entry to r; the new head's hash.
  static std::string Commit(repo::Repo& r, const repo::TableEntry& e) {
    auto res = r.Files().CommitTables({e});
    EXPECT_TRUE(res) << res.error().Text();
    return res ? res->front().Hash : std::string();
  }

  // Waits until the wall clock's milliseconds move on, so that the next
  // catalogue row is newer than the last.
  static void NextMilli() {
    using namespace std::chrono;
    const auto now = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
    const auto start = now();
    const auto deadline = steady_clock::now() + seconds(5);
    while (now() == start && steady_clock::now() < deadline) {
    }
  }

  // Makes holder serve its blobs to r as the known peer at 127.0.0.1:port.
  void Serve(repo::Repo& holder, repo::Repo& r, int port) {
    if (!fetcher_) fetcher_ = std::make_shared<CopyingFetcher>();
    SetBlobFetcher(r, fetcher_);
    fetcher_->Hold("127.0.0.1", port, holder);
    auto ok = r.Peers().RememberPeer({.NodeID = holder.Config().NodeID, .Host = "127.0.0.1", .Port = port});
    ASSERT_TRUE(ok) << ok.error().Text();
  }

  // Brings every operation of from into to, as a sync round would.
  static void Replicate(repo::Repo& from, repo::Repo& to) {
    auto ops = from.OpsSince(*to.Vector());
    ASSERT_TRUE(ops) << ops.error().Text();
    auto res = to.IngestOps(*ops);
    ASSERT_TRUE(res.Err) << res.Err.error().Text();
  }

  std::shared_ptr<CopyingFetcher> fetcher_;
  int raw_ = 0;
};

}  // namespace kestrune::lake::testing

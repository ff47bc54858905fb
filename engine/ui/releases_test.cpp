// The newest release held in a real library: the cache and the manifest-miss
// memory, on a clock the test moves.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/manual_clock.h"
#include "engine/keys/keys.h"
#include "engine/ops/op_types.h"
#include "engine/ui/testing/live_api.h"
#include "engine/update/update.h"
#include "engine/util/hex.h"
#include "tests/support/temp_dir.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using testing::LiveApi;

const std::string kSeed(32, '\x11');

class Releases : public ::testing::Test {
 protected:
  void SetUp() override { Serve(); }
  // The server on the manual clock, trusting kSeed's key unless told not to.
  void Serve(ServerHooks hooks = {}, bool trusted = true) {
    ServerOptions opts{.Clock = clock};
    if (trusted) opts.TrustedKeys = {util::ToHex(keys::KeypairFromSeed(kSeed)->PublicKey)};
    api.Serve(std::move(opts), std::move(hooks));
  }
  // A signed manifest of version added to the library and tagged as a release.
  std::string Publish(const std::string& version) {
    update::Manifest m{.version = version, .released = 1};
    EXPECT_TRUE(m.Sign(kSeed));
    const std::string path = tmp.Join("lirso-release-" + version + ".json");
    EXPECT_TRUE(base::WriteFile(path, m.Marshal()));
    auto added = api.Repo().Files().AddFileFull(path, {});
    EXPECT_TRUE(added) << added.error().Text();
    EXPECT_TRUE(api.Repo().AppendOp(ops::kTagAdd, json{{"hash", added->Hash}, {"tag", "lirso-release"}}));
    return added->Hash;
  }
  // Any operation moves the log's height, which the release cache is keyed on.
  void MoveLog() { EXPECT_TRUE(api.Repo().AppendOp(ops::kTagAdd, json{{"hash", std::string(64, 'f')}, {"tag", "x"}})); }

  zelt::testkit::TempDir tmp{"releases"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  LiveApi api;
};

TEST_F(Releases, NewestIsCachedUntilAnOpOrSixtySeconds) {
  Serve({}, false);
  Publish("v1.0.0");
  EXPECT_EQ(api.UI().latestRelease(), "") << "nothing verifies without trusted keys";
  Serve();
  EXPECT_EQ(api.UI().latestRelease(), "v1.0.0");
  const std::string newer = Publish("v1.1.0");
  EXPECT_EQ(api.UI().latestRelease(), "v1.1.0") << "a new op recomputes";
  std::filesystem::remove(*api.Repo().BlobPath(newer));
  clock->Advance(std::chrono::seconds(59));
  EXPECT_EQ(api.UI().latestRelease(), "v1.1.0") << "kept while the log stands still";
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(api.UI().latestRelease(), "v1.0.0") << "recomputed after 60 s";

  ASSERT_TRUE(api.Repo().Peers().RememberPeer({.NodeID = "n1", .Host = "10.0.0.2", .Port = 7000, .Version = "v0.9.0"}));
  json peers = LiveApi::JSON(api.Get("/api/peers"));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0]["latest"], "v1.0.0");
  EXPECT_EQ(peers[0]["stale"], true);
}

TEST_F(Releases, FailedFetchesAreNotRetriedForThreeHundredSeconds) {
  const std::string hash = Publish("v1.0.0");
  const std::string copy = tmp.Join("copy.json");
  std::filesystem::copy_file(*api.Repo().BlobPath(hash), copy);
  std::filesystem::remove(*api.Repo().BlobPath(hash));
  int calls = 0;
  bool fail = true;
  Serve({.FetchManifest = [&](const std::string& h) -> base::Result<std::string> {
    EXPECT_EQ(h, hash);
    ++calls;
    if (fail) return base::Errorf("no holder answered");
    return copy;
  }});
  struct Step {
    int advance;  // seconds before the step
    int calls;    // fetches made so far
    std::string latest;
  } steps[] = {
      {0, 1, ""},       // fails and is remembered
      {299, 1, ""},     // still recent
      {1, 2, ""},       // 300 s on: fetched again, fails again
      {299, 2, ""},     // the second failure restarts the wait
  };
  for (const auto& s : steps) {
    clock->Advance(std::chrono::seconds(s.advance));
    MoveLog();
    EXPECT_EQ(api.UI().latestRelease(), s.latest);
    EXPECT_EQ(calls, s.calls) << "after " << s.advance;
  }
  fail = false;
  clock->Advance(std::chrono::seconds(1));
  MoveLog();
  EXPECT_EQ(api.UI().latestRelease(), "v1.0.0");
  EXPECT_EQ(calls, 3);
}

TEST_F(Releases, UpdateSelfSaysWhatTheHookDid) {
  EXPECT_EQ(LiveApi::JSON(api.Post("/api/update-self", "")), (json{{"msg", "auto-update is not wired on this node"}}));
  Serve({.UpdateSelf = [] { return std::string("staged v1.1.0"); }});
  EXPECT_EQ(LiveApi::JSON(api.Post("/api/update-self", "")), (json{{"msg", "staged v1.1.0"}}));
}

}  // namespace
}  // namespace kestrune::ui

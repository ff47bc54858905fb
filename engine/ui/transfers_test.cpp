// The fetch and push jobs over a real library, with the peer network's
// transfers replaced by fakes that block until the test lets them go.

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ui/testing/live_api.h"
#include "tests/support/wait.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using testing::LiveApi;

// A call that waits until the test lets it go, with the outcome it then gives.
class Gate {
 public:
  // Shuts the gate again on the way out, so one Open lets one call through and the next call
  // blocks afresh.
  base::Result<void> Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    open_ = false;
    --waiting_;
    return outcome_;
  }
  // Opening before anyone waits is not lost: the next Pass goes straight through. The outcome is
  // set under the same lock as the flag, so a released call cannot read an old one.
  void Open(base::Result<void> outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    open_ = true;
    cv_.notify_all();
  }
  // The test on open_ leaves out a call that has been released but has not woken yet; counting it
  // would report a waiter that is about to leave.
  bool AwaitWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0 && !open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
  base::Result<void> outcome_;
};

class Transfers : public ::testing::Test {
 protected:
  std::string Add(const std::string& name, const std::string& bytes) {
    return LiveApi::JSON(api.Post("/api/add?name=" + name, bytes))["hash"];
  }
  json Jobs() { return LiveApi::JSON(api.Get("/api/jobs")); }
  // The job's record once it is no longer running.
  json Finished(const std::string& key) {
    json j;
    // The wait's result is not checked: after ten seconds the last record seen is returned, and
    // the caller's expectations fail on it.
    zelt::testkit::WaitUntil([&] {
      j = Jobs()[key];
      return j.value("status", "") != "running";
    }, std::chrono::seconds(10));
    return j;
  }
  LiveApi api;
  Gate gate;
};

// Walks one file through the outcomes of a fetch: already held, unknown, nobody to ask, failed at
// the holder and, on a second job, fetched.
TEST_F(Transfers, FetchJobs) {
  ServerOptions opts;
  ServerHooks hooks;
  EXPECT_EQ(api.Get("/api/jobs").body, "{}");
  EXPECT_EQ(api.Get("/api/transfers").body, "[]");
  const std::string held = Add("held.txt", "here");
  EXPECT_EQ(LiveApi::JSON(api.Post("/api/fetch", json{{"hash", held}}.dump())), (json{{"status", "done"}}));
  EXPECT_EQ(Jobs(), json::object()) << "a held blob starts no job";
  auto unknown = api.Post("/api/fetch", json{{"hash", std::string(64, '0')}}.dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(LiveApi::JSON(unknown), (json{{"error", "unknown file"}}));

  const std::string away = Add("away.txt", "elsewhere");
  // Only the bytes go; the catalogue record stays. The file is then known but not held, the state
  // in which startFetch starts a job.
  std::filesystem::remove(*api.Repo().BlobPath(away));
  api.Post("/api/fetch", json{{"hash", away}}.dump());
  EXPECT_EQ(Finished(away).value("error", ""), "no peer known to fetch from");

  ASSERT_TRUE(api.Repo().Peers().RememberPeer({.NodeID = "n1", .Host = "10.0.0.2", .Port = 7000, .Name = "one", .WireTls = 1}));
  // Lists the peer as a holder of this blob, so the endpoint comes from the holders and its name
  // "one" can appear in the note.
  ASSERT_TRUE(api.Repo().Peers().StorePeerBlobs("n1", std::vector<std::string>{away}));
  std::vector<Endpoint> asked;
  hooks.Transfers.SecForNodeID = [](const std::string& id) { return SecCfg{.ExpectNodeID = id}; };
  // The file is small enough to be one piece, so this single-endpoint hook is called and not the
  // swarm's. It blocks in the gate, which keeps the job running while the test looks at it.
  hooks.Transfers.WireFetchEndpoint = [&](const std::string&, const Endpoint& e, std::chrono::seconds) {
    asked.push_back(e);
    return gate.Pass();
  };
  api.Serve(opts, hooks);
  json first = LiveApi::JSON(api.Post("/api/fetch", json{{"hash", away}}.dump()));
  EXPECT_EQ(first["status"], "running");
  ASSERT_TRUE(gate.AwaitWaiter());
  // Holds only while the gate is shut: the second request gets the current record, note included.
  // The later check that one endpoint was asked confirms that no second fetch ran.
  EXPECT_EQ(LiveApi::JSON(api.Post("/api/fetch", json{{"hash", away}}.dump())), Jobs()[away])
      << "a running job answers for the second request";
  EXPECT_EQ(Jobs()[away]["note"], "asking one at 10.0.0.2:7000");
  gate.Open(base::Errorf("dial: refused"));
  json failed = Finished(away);
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["error"], "dial: refused");
  EXPECT_EQ(failed["note"], "no path to one at 10.0.0.2:7000 from here; the holder can push it instead");
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].Sec.has_value()) << "a one-piece fetch dials the holder's secure wire";
  EXPECT_EQ(asked[0].Sec->ExpectNodeID, "n1");

  // The same hash again after the failure: the ended job does not answer for it, so a fresh task
  // reaches the gate.
  api.Post("/api/fetch", json{{"hash", away}}.dump());
  ASSERT_TRUE(gate.AwaitWaiter());
  gate.Open(base::Ok());
  EXPECT_EQ(Finished(away)["status"], "done") << "a finished job is replaced by a new one";
}

TEST_F(Transfers, PushJobs) {
  ServerOptions opts;
  ServerHooks hooks;
  const std::string h = Add("a.txt", "hello");
  auto none = api.Post("/api/push", json{{"hash", h}}.dump());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(LiveApi::JSON(none), (json{{"error", "no peers known"}}));
  // n3 has port 0: it counts towards the total of 3 but is never dialled, so only two hosts appear
  // in seen.
  for (auto [id, host, port] : {std::tuple{"n1", "10.0.0.1", 7000}, {"n2", "10.0.0.2", 7000}, {"n3", "10.0.0.3", 0}}) {
    ASSERT_TRUE(api.Repo().Peers().RememberPeer({.NodeID = id, .Host = host, .Port = port}));
  }
  opts.Library = "corvale";
  opts.Identity.NodeID = "self";
  std::vector<std::string> seen;
  hooks.Transfers.PushBlobWith = [&](const std::string& library, const sync::Identity& id, const std::string&,
                                        const std::string& host, int, const auto& progress) -> base::Result<void> {
    seen.push_back(library + "/" + id.NodeID + "->" + host);
    if (host == "10.0.0.2") return base::Errorf("peer pull failed: busy");
    // 2048 bytes is shown as "2 KB", and 5 << 20, which is 5242880 bytes, as "5.0 MB".
    progress(2048, 5 << 20);
    return gate.Pass();
  };
  api.Serve(opts, hooks);
  json started = LiveApi::JSON(api.Post("/api/push", json{{"hash", h}}.dump()));
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["total"], 3);
  ASSERT_TRUE(gate.AwaitWaiter());
  json mid = Jobs()["push:" + h];
  EXPECT_EQ(mid["note"], "streaming 2 KB of 5.0 MB to 10.0.0.1");
  // A loose bound, because the test does not rely on the order in which the peers are pushed to;
  // seen is sorted below for the same reason.
  EXPECT_LE(mid["done"].get<int>(), 2);
  gate.Open(base::Ok());
  json done = Finished("push:" + h);
  // One success out of two attempts gives "done" with a count of 1, and the other peer's failure
  // still stands in error.
  EXPECT_EQ(done["status"], "done");
  EXPECT_EQ(done["done"], 1);
  EXPECT_EQ(done["total"], 3);
  EXPECT_EQ(done["error"], "10.0.0.2: peer pull failed: busy");
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"corvale/self->10.0.0.1", "corvale/self->10.0.0.2"}))
      << "the peer without a port is skipped";

  // Without the bytes a push is refused before the peers are looked up, even though an earlier
  // push of the same file succeeded.
  std::filesystem::remove(*api.Repo().BlobPath(h));
  auto away = api.Post("/api/push", json{{"hash", h}}.dump());
  EXPECT_EQ(away.status, 400);
  EXPECT_EQ(LiveApi::JSON(away), (json{{"error", "bytes not local"}}));
}

}  // namespace
}  // namespace kestrune::ui

/*
 * Checks how member blobs are budgeted, located and fetched, using the fixture's stores. The
 * replication tests install a fetcher that only records the hashes it is given, so nothing becomes
 * held and one table can be replicated repeatedly within a test. The fetch tests keep the default
 * fetcher and work between stores: after Replicate the second store can list a table's members
 * without holding them, and the blobs then come through Serve or through a hub that copies files.
 * Failures are checked by their text, since that tells which step gave up.
 */
#include "engine/lake/tables/members.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine/lake/tables/members_internal.h"
#include "engine/lake/testing/sql_fixture.h"
#include "tests/support/closed_port.h"

namespace kestrune::lake {
namespace {

using repo::testing::H;
using ::testing::ElementsAre;

constexpr std::int64_t kMiB = 1 << 20;

class MembersTest : public testing::SqlTest {
 protected:
  // Catalogue records of members this node does not hold: 300 MiB each.
  void Unheld(const std::vector<std::string>& hashes) {
    repo::testing::Author a;
    std::vector<ops::Op> list;
    for (const std::string& h : hashes) {
      // The length is what ReplicateTableWithin adds up for its budget. Only the record is
      // ingested and no blob is written, so the hash still counts as missing.
      list.push_back(a.Make(1000, "file_add",
                            {{"hash", h}, {"name", h.substr(0, 4)}, {"length", 300 * kMiB}, {"piece_length", 4 * kMiB}}));
    }
    // A fatal assertion leaves this helper only; the calling test carries on.
    ASSERT_TRUE(repo_->IngestOps(list).Err);
  }

  // A member fetcher that records each hash and fails those in failing.
  void Fetcher(std::set<std::string> failing = {}) {
    // The set is captured by value because the hook outlives this call, while asked_ is reached
    // through the fixture. Returning Ok stores no blob, so the members are still missing on the
    // next run.
    SetMemberFetcher(*repo_, [this, failing](repo::Repo&, std::string_view h) -> base::Result<void> {
      asked_.emplace_back(h);
      if (failing.contains(std::string(h))) return base::Errorf("boom");
      return base::Ok();
    });
  }

  std::vector<std::string> asked_;
};

TEST_F(MembersTest, TheDiskBudgetKeepsTheReserve) {
  // The third member has no record and costs nothing.
  Unheld({H('1'), H('2')});
  Table(*repo_, "big.table", {H('1'), H('2'), H('3')});
  // Two recorded members of 300 MiB make 600 MiB. 1024 − 512 leaves 512, which is too little; 1112
  // − 512 leaves exactly 600, which is enough; −1 skips the check.
  struct Case {
    std::int64_t free;
    const char* err;  // null: fetched
  } cases[] = {
      {-1, nullptr},
      {1024 * kMiB, "won't fit here: 600.0 MB of missing members, 1.00 GB free (512.0 MB reserve kept)"},
      {1112 * kMiB, nullptr},
  };
  for (const Case& c : cases) {
    asked_.clear();
    Fetcher();
    // The reference points into cases, which lives until the end of the test, and each round
    // installs its own probe before replicating.
    SetFreeSpaceProbe(*repo_, [&c](const std::string&) { return c.free; });
    const ReplicateResult got = ReplicateTableWithin({}, *repo_, "big");
    // The missing members are counted before the budget check, so a refusal reports 3 as well.
    EXPECT_EQ(got.Missing, 3);
    if (c.err == nullptr) {
      EXPECT_TRUE(got.Err) << got.Err.error().Text();
      EXPECT_EQ(got.Fetched, 3);
      EXPECT_THAT(asked_, ElementsAre(H('1'), H('2'), H('3')));
    } else {
      ASSERT_FALSE(got.Err);
      EXPECT_EQ(got.Err.error().Text(), c.err);
      EXPECT_EQ(got.Fetched, 0);
      // A refusal comes before the first fetch, so there is no partial replication to undo.
      EXPECT_TRUE(asked_.empty());
    }
  }
}

TEST_F(MembersTest, ReplicationGoesOnPastFailuresUntilTheContextEnds) {
  Table(*repo_, "t.table", {H('1'), H('2'), H('3')});
  Table(*repo_, "c.collection", {H('4')});
  // Two members fail so that the test can tell the first error from the last: the result must name
  // 2, while the progress calls show both.
  Fetcher({H('2'), H('3')});
  std::vector<std::string> seen;
  const ReplicateResult got =
      ReplicateTableWithin({}, *repo_, "t.table", [&](std::string_view h, std::int64_t n, std::int64_t missing,
                                                     const base::Result<void>& err) {
        seen.push_back(fmt::format("{} {}/{} {}", h.substr(0, 1), n, missing, err ? "ok" : err.error().Text()));
      });
  EXPECT_EQ(got.Fetched, 1);
  EXPECT_EQ(got.Missing, 3);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Err.error().Text(), "member 2222222222: boom");
  EXPECT_THAT(seen, ElementsAre("1 1/3 ok", "2 2/3 boom", "3 3/3 boom"));

  asked_.clear();
  auto [ctx, cancel] = base::Context::WithCancel({});
  // Cancelled before the call, the loop stops at its first check: the three members are already
  // counted but none is asked for, and with no earlier failure the context's own error is
  // returned.
  cancel();
  const ReplicateResult ended = ReplicateTableWithin(ctx, *repo_, "t");
  EXPECT_EQ(ended.Fetched, 0);
  EXPECT_EQ(ended.Missing, 3);
  ASSERT_FALSE(ended.Err);
  EXPECT_EQ(ended.Err.error().Text(), "context canceled");
  EXPECT_TRUE(asked_.empty());

  // The short name reaches "c.collection" through the suffix match.
  EXPECT_EQ(ReplicateTableWithin({}, *repo_, "c").Missing, 1);
  const ReplicateResult none = ReplicateTableWithin({}, *repo_, "nope");
  ASSERT_FALSE(none.Err);
  EXPECT_EQ(none.Err.error().Text(), "no table named \"nope\"");
}

TEST_F(MembersTest, EndpointsFromHoldersElseEveryPeerThatIsUp) {
  const std::string h = H('a');
  const repo::testing::Author p1, p2, p3;
  for (auto [id, port] : {std::pair{p1.ID(), 7001}, {p2.ID(), 7002}, {p3.ID(), 7003}}) {
    ASSERT_TRUE(repo_->Peers().RememberPeer({.NodeID = id, .Host = "127.0.0.1", .Port = port}));
  }
  // A second address for p2 shows that one peer can contribute several endpoints under the same
  // node id.
  ASSERT_TRUE(repo_->Peers().AddPeerAddr(p2.ID(), "10.0.0.2", 7002, "hello"));
  // p3's only address is down.
  for (int i = 0; i < 3; ++i) repo_->Peers().MarkAddrFail(p3.ID(), "127.0.0.1", 7003);
  const auto texts = [](const std::vector<Endpoint>& eps) {
    std::vector<std::string> out;
    for (const Endpoint& e : eps) out.push_back(fmt::format("{}:{} {}", e.Host, e.Port, e.NodeID.substr(0, 4)));
    return out;
  };
  const std::string id1 = p1.ID().substr(0, 4), id2 = p2.ID().substr(0, 4);
  // With no holder recorded, every peer that is up is offered. The order between p1 and p2 is left
  // open here, and p3 is absent because its address is down.
  EXPECT_THAT(texts(memberEndpoints(*repo_, h)),
              ::testing::UnorderedElementsAre("127.0.0.1:7001 " + id1, "127.0.0.1:7002 " + id2, "10.0.0.2:7002 " + id2));

  // One recorded holder is enough to narrow the answer to that node: p1 is up but no longer
  // listed.
  ASSERT_TRUE(repo_->Peers().StorePeerBlobs(p2.ID(), std::vector<std::string>{h}));
  EXPECT_THAT(texts(memberEndpoints(*repo_, h)), ElementsAre("127.0.0.1:7002 " + id2, "10.0.0.2:7002 " + id2));
}

// Copies a blob from a store as a reverse channel would.
class CopyingHub final : public ReverseHub {
 public:
  // The store is kept by reference and must outlive the hub.
  CopyingHub(std::string node, repo::Repo& from) : node_(std::move(node)), from_(from) {}
  bool Has(std::string_view node_id) override { return node_id == node_; }
  base::Result<void> FetchReverse(std::string_view, std::string_view hash, const std::string& dest,
                                  std::chrono::milliseconds) override {
    std::error_code ec;
    // The directory may not exist yet in the receiving store. The copy below overwrites ec, so its
    // outcome alone decides the result.
    std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
    // Without copy options this fails if dest already exists.
    std::filesystem::copy_file(*from_.BlobPath(hash), dest, ec);
    if (ec) return base::Errorf("copy: {}", ec.message());
    return base::Ok();
  }

 private:
  std::string node_;
  repo::Repo& from_;
};

TEST_F(MembersTest, FleetFetchFallsBackToReverseChannels) {
  auto b = NewStore("b");
  const std::string m = Member(*repo_, "SELECT 1 AS k");
  Table(*repo_, "t.table", {m});
  Replicate(*repo_, *b);

  // Nobody is known to hold the member, so the swarm is never started and the initial error text
  // comes back, not the one from the reverse attempt.
  auto alone = fetchMemberFromFleet(*b, m);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Text(), "no peer to fetch from");
  auto reverse = fetchMemberReverse(*b, m);
  ASSERT_FALSE(reverse);
  EXPECT_EQ(reverse.error().Text(), "no reverse channels here");

  SetReverseHub(*b, std::make_shared<CopyingHub>("elsewhere", *repo_));
  // A holder has to be on record for the loop to consult the hub at all; the hub then answers for
  // "elsewhere" only, and the default error remains.
  ASSERT_TRUE(b->Peers().StorePeerBlobs(repo_->Config().NodeID, std::vector<std::string>{m}));
  reverse = fetchMemberReverse(*b, m);
  ASSERT_FALSE(reverse);
  EXPECT_EQ(reverse.error().Text(), "no holder has a channel open here");

  // Now the hub answers for the recorded holder, so the copied file is adopted and the fleet fetch
  // succeeds through its fallback.
  SetReverseHub(*b, std::make_shared<CopyingHub>(repo_->Config().NodeID, *repo_));
  ASSERT_TRUE(fetchMemberFromFleet(*b, m));
  EXPECT_TRUE(b->HasBlobLocal(m));
}

TEST_F(MembersTest, FetchMissingMembersFromAnotherStore) {
  auto b = NewStore("b");
  const std::string m1 = Member(*repo_, "SELECT 1 AS k"), m2 = Member(*repo_, "SELECT 2 AS k");
  Table(*repo_, "t.table", {m1, m2});
  Table(*repo_, "docs.collection", {m2});
  Replicate(*repo_, *b);
  Serve(*repo_, *b, 7001);

  // The lists are known before any member is held, since they come from manifests and not from the
  // members.
  EXPECT_THAT(MembersOf(*b, "t"), ElementsAre(m1, m2));
  EXPECT_THAT(MembersOf(*b, "docs"), ElementsAre(m2));
  EXPECT_TRUE(MembersOf(*b, "nope").empty());
  FetchResult got = FetchMissingMembers(*b, "docs");
  EXPECT_TRUE(got.Err);
  EXPECT_EQ(got.Fetched, 1);
  EXPECT_EQ(got.Attempted, 1);
  // m2 arrived with "docs", so of the two members of "t" only m1 is attempted.
  got = FetchMissingMembers(*b, "t");
  EXPECT_TRUE(got.Err) << got.Err.error().Text();
  EXPECT_EQ(got.Fetched, 1);
  EXPECT_EQ(got.Attempted, 1);
  EXPECT_TRUE(b->HasBlobLocal(m1) && b->HasBlobLocal(m2));

  // m1 is held and skipped without counting, which leaves one attempt and no success.
  const FetchResult unknown = FetchMembers(*b, {m1, H('9')});
  EXPECT_EQ(unknown.Fetched, 0);
  EXPECT_EQ(unknown.Attempted, 1);
  ASSERT_FALSE(unknown.Err);
  EXPECT_THAT(unknown.Err.error().Text(), ::testing::StartsWith("member 9999999999: "));
}

TEST_F(MembersTest, AHeadWhoseManifestCannotBeHadFailsTheFetchNamingIt) {
  auto b = NewStore("b"), c = NewStore("c");
  const std::string m1 = Member(*repo_, "SELECT 1 AS k"), m2 = Member(*c, "SELECT 2 AS k");
  // Two heads of one collection, written apart; only the first writer serves b.
  Table(*repo_, "docs.collection", {m1});
  // Table returns the hash of the manifest it wrote, which the error text is expected to quote by
  // its first ten digits.
  const std::string forked = Table(*c, "docs.collection", {m2});
  const std::string table = Table(*c, "t.table", {m2});
  Replicate(*repo_, *b);
  Replicate(*c, *b);
  Serve(*repo_, *b, 7001);

  // The outcome is mixed: m1 comes from the readable head, yet the call fails because the other
  // head's members are unknown.
  const FetchResult docs = FetchMissingMembers(*b, "docs");
  EXPECT_EQ(docs.Fetched, 1);
  EXPECT_TRUE(b->HasBlobLocal(m1));
  ASSERT_FALSE(docs.Err);
  EXPECT_THAT(docs.Err.error().Text(),
              ::testing::StartsWith("\"docs\": the manifest of head " + forked.substr(0, 10) + "… ("));
  // A member failure would be appended after this phrase, so ending here also shows that m1 caused
  // none.
  EXPECT_THAT(docs.Err.error().Text(), ::testing::EndsWith("so the members it lists are missing"));

  // The table has no readable manifest at all, so there is no member to attempt and the error
  // comes from unheldTableHead.
  const FetchResult t = FetchMissingMembers(*b, "t");
  EXPECT_EQ(t.Attempted, 0);
  ASSERT_FALSE(t.Err);
  EXPECT_THAT(t.Err.error().Text(), ::testing::StartsWith("\"t\": the manifest of head " + table.substr(0, 10) + "… ("));

  // A name with no head at all is nothing to fetch.
  EXPECT_TRUE(FetchMissingMembers(*b, "nope").Err);
}

TEST_F(MembersTest, AFetchWithNoReachableHolderAnswersAtOnce) {
  // Members of one piece and of three, each fetched over the peer wire.
  std::string bytes(3 << 20, '\0');
  // i * 131 taken modulo 256 repeats every 256 bytes; adding i / 4099 shifts the pattern by one
  // every 4099 bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  const std::string small = Member(*repo_, "SELECT 1 AS k"), big = AddRaw(*repo_, "big.bin", bytes);
  Table(*repo_, "t.table", {small, big});
  const int closed = zelt::testkit::ClosedPort();
  struct Case {
    const char* name;
    bool peer;  // the writer is known, at a port where nothing listens
    std::vector<std::string> want;
  } cases[] = {
      {"no peer", false, {"no peer to fetch from"}},
      {"closed port", true, {fmt::format("127.0.0.1:{}", closed), "refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, so peers remembered in one cannot leak into the other.
    auto b = NewStore(c.name[0] == 'n' ? "b-none" : "b-closed");
    Replicate(*repo_, *b);
    if (c.peer) {
      // Known address and recorded holding together give the swarm one endpoint to dial, which is
      // refused. Without them the endpoint list is empty and no dial happens.
      ASSERT_TRUE(b->Peers().RememberPeer({.NodeID = repo_->Config().NodeID, .Host = "127.0.0.1", .Port = closed}));
      ASSERT_TRUE(b->Peers().StorePeerBlobs(repo_->Config().NodeID, std::vector<std::string>{small, big}));
    }
    for (const std::string& m : {small, big}) {
      const auto start = std::chrono::steady_clock::now();
      // One hash per call ties both the elapsed time and the error to that member.
      const FetchResult got = FetchMembers(*b, {m});
      // Far below the 600 s a member's fetch may take.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
      EXPECT_EQ(got.Attempted, 1);
      ASSERT_FALSE(got.Err);
      EXPECT_THAT(got.Err.error().Text(), ::testing::StartsWith("member " + m.substr(0, 10) + ": "));
      for (const std::string& w : c.want) EXPECT_THAT(got.Err.error().Text(), ::testing::HasSubstr(w));
      EXPECT_FALSE(b->HasBlobLocal(m));
    }
  }
}

}  // namespace
}  // namespace kestrune::lake

/*
 * Drives a store through its whole life on real folders: made by Init, found and reopened by Open,
 * its config rewritten, its catalogue locked and closed. The RepoTest fixture gives each test a
 * fresh temporary folder, and a test normally starts with MustInit and ends when the Repo pointer
 * goes out of scope. Results are checked from two sides, through the Repo's own accessors and
 * through what lies on disk: config.json, mode bits and the SQLite file. Internals opens the
 * private parts, such as SaveConfigField and the write locks. Where a test edits config.json by
 * hand, it does so before calling Open, so that the new Repo reads the edit.
 */
#include "engine/repo/repo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/os_file.h"
#include "engine/keys/keys.h"
#include "engine/repo/testing/store.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::repo {
namespace {

namespace fs = std::filesystem;
using testing::Internals;

#ifndef _WIN32
// The mask drops the file type bits, so a result compares directly with 0700 or 0755. A failed
// stat is recorded as a test failure and gives 0, since st starts zeroed.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

// A failed read records a failure but does not stop the test; the empty text it returns then makes
// a following json::parse throw.
std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  EXPECT_TRUE(r) << path;
  return r ? *r : "";
}

class RepoTest : public ::testing::Test {
 protected:

  // Returns null when Init fails, so callers assert on the pointer before using it. The caller
  // owns the Repo: in a bare ASSERT_TRUE(MustInit()) it is destroyed at the end of that statement,
  // leaving just the files.
  std::unique_ptr<Repo> MustInit() {
    auto r = Init(lib_, "corvale", "laptop");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? std::move(*r) : nullptr;
  }
  std::string store() const { return lib_ + "/.lirso"; }
  std::string config() const { return store() + "/config.json"; }

  // Rewrites config.json with extra keys, as a person adding the library key would.
  void EditConfig(const std::function<void(nlohmann::json&)>& edit) {
    // The document is parsed, changed and written back whole, so keys the edit does not touch
    // survive.
    nlohmann::json doc = nlohmann::json::parse(Read(config()));
    edit(doc);
    ASSERT_TRUE(base::WriteFile(config(), doc.dump(2), 0600));
  }

  // Must stay declared before tmp_ and lib_, whose initialisers read its path; members are
  // initialised in declaration order.
  zelt::testkit::TempDir dir_{"repo_test"};
  // lib_ is only a name here: the folder does not exist until Init or a test makes it.
  const std::string tmp_ = dir_.Path(), lib_ = tmp_ + "/library";
};

TEST_F(RepoTest, InitMakesTheStoreFolderFilesAndModes) {
  auto r = MustInit();
  ASSERT_TRUE(r);
  EXPECT_TRUE(zelt::testkit::SamePath(r->Root(), store())) << r->Root();
#ifndef _WIN32
  // The closed outer folder is what keeps other users out; the store and blobs folders inside it
  // are 0755.
  EXPECT_EQ(Mode(lib_), 0700u);
  EXPECT_EQ(Mode(store()), 0755u);
  EXPECT_EQ(Mode(store() + "/blobs"), 0755u);
#endif
  EXPECT_TRUE(base::FileExists(store() + "/db.sqlite"));
  for (const auto& e : fs::directory_iterator(store())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }

  // The raw text is kept beside the parsed document because parsing loses key order and white
  // space, which are checked below.
  const std::string text = Read(config());
  const nlohmann::json doc = nlohmann::json::parse(text);
  // Exactly six keys: appliedOpsVersion, library, nodeId, nodeName, privateKey and publicKey. A
  // new default key in the config must be counted here.
  EXPECT_EQ(doc.size(), 6u);
  EXPECT_EQ(doc["appliedOpsVersion"], 3);
  EXPECT_EQ(doc["library"], "corvale");
  EXPECT_EQ(doc["nodeName"], "laptop");
  // Keys sorted, one a line, two spaces in.
  EXPECT_EQ(text.substr(0, 28), "{\n  \"appliedOpsVersion\": 3,\n");
  EXPECT_LT(text.find("\"nodeId\""), text.find("\"nodeName\""));
  EXPECT_LT(text.find("\"privateKey\""), text.find("\"publicKey\""));

  // The identity holds together: the seed gives the public key, whose digest is the node id.
  const std::string seed = *util::FromHex(doc["privateKey"].get<std::string>());
  auto pair = keys::KeypairFromSeed(seed);
  ASSERT_TRUE(pair);
  EXPECT_EQ(util::ToHex(pair->PublicKey), doc["publicKey"]);
  EXPECT_EQ(keys::Fingerprint(pair->PublicKey), doc["nodeId"]);
  EXPECT_TRUE(util::IsHash(r->Config().NodeID));
  EXPECT_EQ(r->Config().NodeID, doc["nodeId"]);
  EXPECT_EQ(r->Config().Library, "corvale");
  EXPECT_EQ(r->Config().AppliedOpsVersion, 3);
}

// A folder's mode bits mean nothing on Windows.
#ifndef _WIN32
TEST_F(RepoTest, InitLeavesAnExistingLibraryFolderAsItWas) {
  // Made beforehand with 0755, so the 0700 seen in the test above applies only to a folder Init
  // creates itself.
  ASSERT_TRUE(base::MkdirAll(lib_, 0755));
  ASSERT_TRUE(MustInit());
  EXPECT_EQ(Mode(lib_), 0755u);
}
#endif

TEST_F(RepoTest, TwoStoresNeverGetTheSameIdentity) {
  auto a = MustInit();
  // The library name is the same on purpose: sharing it must not lead to a shared key or node id.
  auto b = Init(tmp_ + "/other", "corvale", "desk");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Config().NodeID, (*b)->Config().NodeID);
  EXPECT_NE(a->Config().PrivateKey, (*b)->Config().PrivateKey);
}

TEST_F(RepoTest, InitTwiceFailsAndLeavesTheFirstStoreAlone) {
  auto first = MustInit();
  ASSERT_TRUE(first);
  // Comparing the file's full text catches any change by the refused Init, be it a new identity or
  // just the new names.
  const std::string before = Read(config());
  auto again = Init(lib_, "other", "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "repository already exists at " + store());
  EXPECT_EQ(Read(config()), before);
}

// Two Inits racing on one folder: one wins, the other is told, and the
// winner's identity is the one on disk.
TEST_F(RepoTest, ConcurrentInitsKeepOneIdentity) {
  // One slot per racer, filled before the threads start, so each thread assigns only its own
  // element and the vector never grows meanwhile. A slot still holding "not run" would fail the
  // error text check below.
  std::vector<base::Result<std::unique_ptr<Repo>>> results;
  for (int i = 0; i < 4; ++i) results.emplace_back(base::Errorf("not run"));
  {
    // The jthreads join when this block ends, so the results are read only after every Init has
    // returned.
    std::vector<std::jthread> racers;
    for (int i = 0; i < 4; ++i) racers.emplace_back([&, i] { results[i] = Init(lib_, "corvale", "n"); });
  }
  int won = 0;
  std::string id;
  for (auto& r : results) {
    if (r) {
      ++won;
      id = (*r)->Config().NodeID;
    } else {
      EXPECT_EQ(r.error().Text(), "repository already exists at " + store());
    }
  }
  // Fatal, because id is set only by a winner and the comparison below needs exactly one.
  ASSERT_EQ(won, 1);
  EXPECT_EQ(nlohmann::json::parse(Read(config()))["nodeId"], id);
}

TEST_F(RepoTest, ReopeningKeepsTheIdentity) {
  // Copied out because the first Repo is destroyed at the end of the block, before Open runs.
  std::string id, pub;
  {
    auto r = MustInit();
    ASSERT_TRUE(r);
    id = r->Config().NodeID;
    pub = r->Config().PublicKey;
  }
  auto r = Open(lib_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->Config().NodeID, id);
  EXPECT_EQ((*r)->Config().PublicKey, pub);
  EXPECT_EQ((*r)->Config().NodeName, "laptop");
}

TEST_F(RepoTest, OpenFindsTheLibraryFromASubFolder) {
  ASSERT_TRUE(MustInit());
  const std::string deep = lib_ + "/a/b/c";
  ASSERT_TRUE(base::MkdirAll(deep));
  // Covers a plain sub-folder, a trailing slash, a path with "..", the store folder itself and a
  // folder inside it; all must lead to the same root.
  for (const std::string& from : {deep, deep + "/", lib_ + "/a/b/../b/c", store(), store() + "/blobs"}) {
    auto r = Open(from);
    ASSERT_TRUE(r) << from << ": " << r.error().Text();
    EXPECT_TRUE(zelt::testkit::SamePath((*r)->Root(), store())) << from << ": " << (*r)->Root();
  }
}

TEST_F(RepoTest, OpenOutsideAnyLibraryFails) {
  // No store was made, and tmp_ is the parent of lib_, so the search upwards has nothing to find.
  auto r = Open(tmp_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not inside a lirso repository");
}

// The key file is its owner's alone when made and after every rewrite, also
// of one someone left open to others.
TEST_F(RepoTest, TheKeyFileIsForItsOwnerAlone) {
  auto r = MustInit();
  ASSERT_TRUE(r);
  EXPECT_TRUE(zelt::testkit::OwnerOnly(config()));
  // Loosens the file first, so a rewrite that carried over the old mode would fail the last check.
  ASSERT_EQ(::chmod(config().c_str(), 0644), 0);
  ASSERT_TRUE(Internals::SaveConfigField(*r, "appliedOpsVersion", 3));
  EXPECT_TRUE(zelt::testkit::OwnerOnly(config()));
}

TEST_F(RepoTest, RewritingTheConfigKeepsUnknownKeys) {
  { ASSERT_TRUE(MustInit()); }
  EditConfig([](nlohmann::json& doc) {
    doc["encryptionKey"] = "c2VjcmV0LWxpYnJhcnkta2V5LTI0Ynl0ZQ==";
    doc["encryptionKeyHistory"] = nlohmann::json::array({"b2xkLWtleQ=="});
    doc["futureSetting"] = {{"depth", {1, 2, 3}}, {"ratio", 0.25}};
  });
  // Holding the old file open keeps its identity from being reused, so the check below can tell a
  // replaced file from one rewritten in place.
  const base::Fd before(base::OpenFd(config(), O_RDONLY));

  auto r = Open(lib_);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(Internals::SaveConfigField(**r, "appliedOpsVersion", 3));

  EXPECT_FALSE(base::IsFileAt(before.get(), config())) << "rewritten in place";
  EXPECT_FALSE(base::FileExists(config() + ".tmp"));
  const nlohmann::json doc = nlohmann::json::parse(Read(config()));
  EXPECT_EQ(doc["encryptionKey"], "c2VjcmV0LWxpYnJhcnkta2V5LTI0Ynl0ZQ==");
  EXPECT_EQ(doc["encryptionKeyHistory"], nlohmann::json::array({"b2xkLWtleQ=="}));
  EXPECT_EQ((*r)->EncryptionKeyHistory(), std::vector<std::string>{"b2xkLWtleQ=="});
  EXPECT_EQ(doc["futureSetting"]["depth"], nlohmann::json({1, 2, 3}));
  EXPECT_EQ(doc["nodeId"], (*r)->Config().NodeID);

  ASSERT_TRUE(Internals::SaveConfigField(**r, "nodeName", "renamed"));
  auto again = Open(lib_);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Config().NodeName, "renamed");
  EXPECT_EQ((*again)->EncryptionKey(), "c2VjcmV0LWxpYnJhcnkta2V5LTI0Ynl0ZQ==");
}

TEST_F(RepoTest, RawValuesOfTheWrongTypeReadAsEmpty) {
  { ASSERT_TRUE(MustInit()); }
  // One wrong element empties the whole history: ["a", 1] reads as no keys, not as "a" alone. In
  // the table {"a", 1} builds a JSON array, while {{"nested", "x"}} builds an object.
  struct Case {
    nlohmann::json key, history;
    std::string want_key;
    std::vector<std::string> want_history;
  } cases[] = {
      {"k", {"a", "b"}, "k", {"a", "b"}},
      {42, "not a list", "", {}},
      {nullptr, {"a", 1}, "", {}},
      {{{"nested", "x"}}, nlohmann::json::array(), "", {}},
  };
  for (const auto& c : cases) {
    EditConfig([&](nlohmann::json& doc) {
      doc["encryptionKey"] = c.key;
      doc["encryptionKeyHistory"] = c.history;
    });
    auto r = Open(lib_);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->EncryptionKey(), c.want_key);
    EXPECT_EQ((*r)->EncryptionKeyHistory(), c.want_history);
    EXPECT_EQ((*r)->rawString("library"), "corvale");
    // A number and a missing key both read as "", so a caller of rawString cannot tell them apart.
    EXPECT_EQ((*r)->rawString("appliedOpsVersion"), "");
    EXPECT_EQ((*r)->rawString("absent"), "");
  }
  EditConfig([](nlohmann::json& doc) {
    doc.erase("encryptionKey");
    doc.erase("encryptionKeyHistory");
  });
  auto r = Open(lib_);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->EncryptionKey(), "");
  EXPECT_TRUE((*r)->EncryptionKeyHistory().empty());
}

TEST_F(RepoTest, UnreadableConfigFailsToOpen) {
  { ASSERT_TRUE(MustInit()); }
  // Cut off inside the privateKey string, so parsing must fail while key digits are at hand; the
  // error text may not repeat them.
  ASSERT_TRUE(base::WriteFile(config(), "{\"privateKey\": \"0011", 0600));
  auto r = Open(lib_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("0011"), std::string::npos) << r.error().Text();
}

TEST_F(RepoTest, CloseRunsHooksInOrderThenClosesTheCatalogue) {
  auto r = MustInit();
  ASSERT_TRUE(r);
  std::vector<int> ran;
  util::Database* db = &r->DB();
  r->OnClose([&] {
    ran.push_back(1);
    // The catalogue is still open for the hooks.
    EXPECT_TRUE(db->QueryRow("SELECT COUNT(*) FROM files"));
  });
  r->OnClose([&] { ran.push_back(2); });
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // DB() can still be called after the close, but its statements fail. A second Close succeeds and
  // runs no hook again.
  EXPECT_FALSE(r->DB().Exec("SELECT 1"));
  ASSERT_TRUE(r->Close());
  EXPECT_EQ(ran.size(), 2u);
  // A hook added after the close would never run.
  EXPECT_FALSE(r->OnClose([&] { ran.push_back(3); }));
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(RepoTest, BlobPathOnlyForHashes) {
  auto r = MustInit();
  ASSERT_TRUE(r);
  const std::string hash = "ab" + std::string(62, 'c');
  auto p = r->BlobPath(hash);
  ASSERT_TRUE(p);
  EXPECT_TRUE(zelt::testkit::SamePath(*p, store() + "/blobs/ab/" + std::string(62, 'c'))) << *p;
  // Apart from the 63-character and empty ones, these are 64 characters long, so a length check
  // alone would let upper case and path parts through.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), "../" + std::string(61, 'a'),
                                 std::string(62, 'a') + "/.", std::string("")}) {
    auto b = r->BlobPath(bad);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().Text().rfind("invalid blob hash ", 0), 0u);
  }
}

TEST_F(RepoTest, TheSqliteProgramSeesTheCatalogue) {
  { ASSERT_TRUE(MustInit()); }
  ZELT_NEED(zelt::testkit::ProgramAt(zelt::testkit::ToolPath("sqlite3"), "sqlite3"));
  auto r = testing::RunSqlite3(store() + "/db.sqlite", {"PRAGMA user_version;", "PRAGMA journal_mode;", ".tables"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The six characters are user_version 4 and journal mode wal, one a line. WAL mode is stored in
  // the database file, so another process sees it too.
  EXPECT_EQ(r.out.substr(0, 6), "4\nwal\n") << r.out;
  for (const char* table : {"ops", "files", "piece_layers", "meta", "tags", "relations", "known_peers",
                            "peer_blobs", "peer_addrs", "hot_docs", "hot_state", "vector_floor", "blob_tier",
                            "blob_tier_objects", "snapshot", "query_log", "store_roots", "shared_stores",
                            "partial_pieces", "fts", "fts_map"}) {
    EXPECT_NE(r.out.find(table), std::string::npos) << table;
  }
}

TEST_F(RepoTest, WriteLockSerialisesWriters) {
  auto r = MustInit();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->DB().Exec("CREATE TABLE counter (n INTEGER)"));
  ASSERT_TRUE(r->DB().Exec("INSERT INTO counter VALUES (0)"));
  // Read-then-write without the database's own increment: lost updates show
  // when two writers overlap.
  auto bump = [&](bool high) {
    for (int i = 0; i < 20; ++i) {
      // The lock is held to the end of the iteration, covering both the read and the write.
      // Released between them, two writers could both read 5 and both write 6, losing one step.
      auto lk = high ? Internals::LockWriteHigh(*r) : Internals::LockWriteLow(*r);
      auto n = r->DB().QueryRow("SELECT n FROM counter");
      ASSERT_TRUE(n);
      ASSERT_TRUE(r->DB().Exec("UPDATE counter SET n = ?", n->Int(0) + 1));
    }
  };
  {
    std::vector<std::jthread> writers;
    // Writers 0 and 2 take the high lock, 1 and 3 the low one, so the two kinds must also exclude
    // each other. Four writers of 20 steps give the 80 below.
    for (int w = 0; w < 4; ++w) writers.emplace_back(bump, w % 2 == 0);
  }
  auto n = r->DB().QueryRow("SELECT n FROM counter");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Int(0), 80);
}

}  // namespace
}  // namespace kestrune::repo

/*
 * Checks that catalogue operations converge: whatever order they arrive in and whichever apply
 * form handles them, the tables should end up the same. Cases() lists steps with the SQL results
 * they should leave, and LwwTest turns each step into a plain operation and, where possible, one
 * wrapped in a txn. It replays them in permuted orders and compares each catalogue dump with that
 * of the first run. The runs share one store, so the tables are emptied and the case's setup SQL
 * run before each replay. Separate tests cover a large transaction, malformed bodies, bulk removal
 * and the body field readers.
 */
#include <algorithm>
#include <limits>
#include <numeric>

#include "engine/merkle/merkle.h"
#include "engine/repo/catalog_values_internal.h"
#include "engine/repo/fts_internal.h"
#include "engine/repo/op_body_internal.h"
#include "engine/repo/testing/store.h"
#include "engine/util/base64.h"

namespace kestrune::repo {
namespace {

using testing::Author;
using testing::H;
using testing::Internals;
using testing::StoreTest;
using json = nlohmann::json;

// A real file tree of n pieces of 16 KiB (the last one short), so that its
// layer checks against its hash.
struct RealFile {
  std::string hash, layer_b64;
  std::int64_t length = 0, piece_length = merkle::kBlockSize;
};
// Hashes the content in blocks of 16384 bytes. 40000 bytes make three pieces, the last of 7232
// bytes, and 50000 make four, the last of 848, so both files have a layer of several hashes.
// EXPECT_TRUE is used because the ASSERT macros cannot stand in a function that returns a value.
RealFile MakeFile(char fill, std::int64_t length) {
  std::string data(static_cast<std::size_t>(length), fill);
  auto tree = merkle::FileTree(merkle::BlockHashes(data), length, merkle::kBlockSize);
  EXPECT_TRUE(tree);
  return {util::ToHex(tree->PiecesRoot), util::Base64Encode(tree->PieceLayer), length};
}
const RealFile kFileA = MakeFile('a', 40000);
const RealFile kFileB = MakeFile('b', 50000);

// A complete file_add body whose layer matches its hash and length; cases spoil or drop one field
// of it.
json FileAdd(const RealFile& f, std::string name) {
  return {{"hash", f.hash},       {"name", std::move(name)},
          {"length", f.length},   {"piece_length", f.piece_length},
          {"mime", "text/plain"}, {"layer_b64", f.layer_b64}};
}
json Elem(std::string type, json body) {
  return {{"type", std::move(type)}, {"body", std::move(body)}};
}
json Txn(std::vector<json> elems) { return {{"ops", std::move(elems)}}; }

const std::string T = H('7');  // a file hash for tags and meta

// The values index authors_ and the sequence counters in SetUp, so their order must match the
// order in which SetUp fills authors_.
enum Who { kLo, kHi, kSelf };

// One operation of a case. Its sequence number is not given here, as SetUp counts it from the
// step's place among its author's steps.
struct Step {
  Who who;
  std::int64_t ts;
  std::string type;
  json body;
};

// A query and the text it should give, with SQL NULL read as NULL. Several columns are often
// joined by ||, so 0a.txt means deleted is 0 and the name is a.txt.
struct Want {
  std::string sql, value;
};

struct LwwCase {
  std::string name;
  std::vector<Step> steps;  // each author's steps in its own order
  std::vector<Want> want;
  // Plants rows directly, such as a removal without a name or a row whose origin is NULL, for the
  // steps to meet.
  std::string setup = {};  // SQL run on the empty catalogue first
};

// Every case from the apply rules, each run in every arrival order.
std::vector<LwwCase> Cases() {
  // A write replaces a row if its time is later or, on equal times, if its author is greater; with
  // both equal the stored row stands. So kHi's removal at 100 beats kLo's add at 100, kLo's value
  // at 200 beats kHi's removal at 150, and a second write to one key in a txn loses. A stored NULL
  // author counts as empty, so an operation at the same time beats it. A losing add still fills in
  // a removed row that has no name: a.txt3text/plain1200 is that description, then deleted 1 and
  // ts 200.
  return {
      {"TieOnTimeGreaterAuthorsRemovalWins",
       {{kLo, 100, "file_add", {{"hash", H('f')}, {"name", "a.txt"}}},
        {kHi, 100, "file_rm", {{"hash", H('f')}}}},
       {{"SELECT deleted FROM files WHERE hash = '" + H('f') + "'", "1"},
        {"SELECT count(*) FROM fts", "0"}}},
      {"TieOnTimeGreaterAuthorsAddWins",
       {{kHi, 100, "file_add", {{"hash", H('f')}, {"name", "a.txt"}}},
        {kLo, 100, "file_rm", {{"hash", H('f')}}}},
       {{"SELECT deleted || name FROM files WHERE hash = '" + H('f') + "'", "0a.txt"},
        {"SELECT count(*) FROM fts", "1"}}},
      {"OlderAddLosesToNewerRemovalButLeavesLayerAndHolder",
       {{kLo, 100, "file_add", FileAdd(kFileA, "a.txt")},
        {kHi, 200, "file_rm", {{"hash", kFileA.hash}}}},
       {{"SELECT deleted FROM files", "1"},
        {"SELECT count(*) FROM piece_layers WHERE hash = '" + kFileA.hash + "'", "1"},
        {"SELECT count(*) FROM peer_blobs WHERE hash = '" + kFileA.hash + "'", "1"}}},
      {"NewerAddRevivesARemovedFile",
       {{kLo, 100, "file_add", {{"hash", H('f')}, {"name", "v1"}}},
        {kLo, 200, "file_rm", {{"hash", H('f')}}},
        {kHi, 300, "file_add", {{"hash", H('f')}, {"name", "v2"}}}},
       {{"SELECT deleted || name FROM files", "0v2"}}},
      {"BareRemovalFromASnapshotTakesTheLosingAddsDescription",
       {{kLo,
         100,
         "file_add",
         {{"hash", H('f')}, {"name", "a.txt"}, {"length", 3}, {"mime", "text/plain"}}},
        {kHi, 100, "file_add", {{"hash", H('e')}, {"name", "e.txt"}, {"length", 4}}}},
       {{"SELECT name || length || mime || deleted || ts FROM files WHERE hash = '" + H('f') + "'",
         "a.txt3text/plain1200"},
        {"SELECT name || deleted || ts FROM files WHERE hash = '" + H('e') + "'", "old1200"},
        {"SELECT count(*) FROM fts", "0"}},
       "INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ('" +
           H('f') + "', '', 0, 0, '', 1, 200, 'z'), ('" + H('e') +
           "', 'old', 0, 0, '', 1, 200, 'z');"},
      {"TxnTagAddThenRemoveLeavesTheTagLive",
       {{kLo, 100, "txn",
         Txn({Elem("tag_add", {{"hash", T}, {"tag", "x"}}),
              Elem("tag_rm", {{"hash", T}, {"tag", "x"}})})}},
       {{"SELECT deleted FROM tags", "0"}}},
      {"MetaValues",
       {{kLo, 100, "txn",
         Txn({Elem("meta_set", {{"hash", T}, {"key", "num"}, {"value", 5}}),
              Elem("meta_set",
                   {{"hash", T}, {"key", "obj"}, {"value", {{"b", {1, 2}}, {"a", "<"}}}}),
              Elem("meta_set", {{"hash", T}, {"key", "none"}}),
              Elem("meta_set", {{"hash", T}, {"key", "null"}, {"value", nullptr}}),
              Elem("meta_set", {{"hash", T}, {"key", "text"}, {"value", "plain"}}),
              Elem("meta_set", {{"hash", T}, {"key", "real"}, {"value", 2.50}})})}},
       {{"SELECT value FROM meta WHERE key = 'num'", "5"},
        {"SELECT value FROM meta WHERE key = 'obj'", R"({"a":"\u003c","b":[1,2]})"},
        {"SELECT value FROM meta WHERE key = 'none'", "NULL"},
        {"SELECT value FROM meta WHERE key = 'null'", "NULL"},
        {"SELECT value FROM meta WHERE key = 'text'", "plain"},
        {"SELECT value FROM meta WHERE key = 'real'", "2.5"}}},
      {"FirstWriteToARowInOneTxnStands",
       {{kLo, 100, "txn",
         Txn({Elem("meta_set", {{"hash", T}, {"key", "k"}, {"value", "first"}}),
              Elem("meta_set", {{"hash", T}, {"key", "k"}, {"value", "second"}}),
              Elem("meta_set", {{"hash", T}, {"key", "d"}, {"value", "kept"}}),
              Elem("meta_del", {{"hash", T}, {"key", "d"}}),
              Elem("file_add", {{"hash", H('f')}, {"name", "first"}}),
              Elem("file_add", {{"hash", H('f')}, {"name", "second"}})})}},
       {{"SELECT value FROM meta WHERE key = 'k'", "first"},
        {"SELECT value || deleted FROM meta WHERE key = 'd'", "kept0"},
        {"SELECT name FROM files", "first"}}},
      {"TagRemovalOnATieDependsOnTheAuthor",
       {{kLo, 100, "tag_add", {{"hash", T}, {"tag", "a"}}},
        {kHi, 100, "tag_rm", {{"hash", T}, {"tag", "a"}}},
        {kHi, 101, "tag_add", {{"hash", T}, {"tag", "b"}}},
        {kLo, 101, "tag_rm", {{"hash", T}, {"tag", "b"}}}},
       {{"SELECT deleted FROM tags WHERE tag = 'a'", "1"},
        {"SELECT deleted FROM tags WHERE tag = 'b'", "0"}}},
      {"LaterTimeWinsWhateverTheAuthor",
       {{kHi, 100, "meta_set", {{"hash", T}, {"key", "k"}, {"value", "old"}}},
        {kLo, 200, "meta_set", {{"hash", T}, {"key", "k"}, {"value", "new"}}},
        {kHi, 150, "meta_del", {{"hash", T}, {"key", "k"}}}},
       {{"SELECT value || deleted FROM meta", "new0"}}},
      {"Relations",
       {{kLo, 100, "rel_add", {{"from", H('2')}, {"to", H('1')}, {"rel", "prev-version"}}},
        {kHi, 100, "rel_rm", {{"from", H('2')}, {"to", H('1')}, {"rel", "prev-version"}}},
        {kLo, 200, "rel_add", {{"from", H('3')}, {"to", H('2')}, {"rel", "prev-version"}}},
        {kHi, 150, "rel_rm", {{"from", H('3')}, {"to", H('2')}, {"rel", "prev-version"}}}},
       {{"SELECT deleted FROM relations WHERE from_hash = '" + H('2') + "'", "1"},
        {"SELECT deleted FROM relations WHERE from_hash = '" + H('3') + "'", "0"}}},
      {"NullStoredAuthorCountsAsEmptyInBothForms",
       {{kLo, 100, "txn",
         Txn({Elem("tag_rm", {{"hash", T}, {"tag", "n"}}),
              Elem("file_add", {{"hash", H('f')}, {"name", "new"}})})}},
       {{"SELECT deleted FROM tags", "1"}, {"SELECT name FROM files", "new"}},
       "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ('" + T +
           "', 'n', 0, 100, NULL);"
           "INSERT INTO files (hash, name, deleted, ts, origin) VALUES ('" +
           H('f') + "', 'old', 0, 100, NULL);"},
      {"ElementsOutsideTheRulesAreSkipped",
       {{kLo, 100, "txn",
         Txn({json(5), json("text"), Elem("bogus", {{"hash", T}}), Elem("tag_add", "not an object"),
              Elem("store-share", {{"root", "/r"}, {"by", "n"}}),
              Elem("txn", Txn({Elem("tag_add", {{"hash", T}, {"tag", "inner"}})})),
              json{{"type", 7}, {"body", {{"hash", T}}}},
              Elem("tag_add", {{"hash", T}, {"tag", "ok"}})})},
        {kLo, 101, "bogus_type", {{"hash", T}}},
        {kHi, 100, "tag_add", "[1,2]"}},
       {{"SELECT group_concat(tag) FROM tags", "ok"}, {"SELECT count(*) FROM shared_stores", "0"}}},
      {"OnlyALayerThatChecksAgainstItsHashIsKept",
       {{kLo, 100, "txn",
         Txn({Elem("file_add",
                   [] {
                     json b = FileAdd(kFileA, "bad-b64");
                     // Hash and length are right here, but ! is outside the base64 alphabet, so
                     // the text cannot be decoded into a layer.
                     b["layer_b64"] = "QUJD!!";
                     return b;
                   }()),
              Elem("file_add",
                   [] {
                     json b = FileAdd(kFileA, "x");
                     // The layer is genuine but is offered under a hash that it does not add up
                     // to.
                     b["hash"] = H('9');
                     return b;
                   }()),
              Elem("file_add",
                   [] {
                     json b = FileAdd(kFileA, "x");
                     // 70000 bytes would take five pieces of 16384, while this layer has hashes
                     // for three, so it cannot fit the stated length.
                     b["length"] = 70000;
                     return b;
                   }()),
              Elem("file_add",
                   [] {
                     // This add has no layer but comes first, so it sets the name. The next
                     // element loses the row to it on the tie and still supplies the layer, which
                     // shows that the two are decided separately.
                     json b = FileAdd(kFileB, "first");
                     b.erase("layer_b64");
                     return b;
                   }()),
              Elem("file_add", FileAdd(kFileB, "second"))})}},
       {{"SELECT count(*) FROM piece_layers", "1"},
        {"SELECT hash FROM piece_layers", kFileB.hash},
        {"SELECT name FROM files WHERE hash = '" + kFileB.hash + "'", "first"}}},
      {"NumbersOutsideSixtyFourBitsReadAsZero",
       {{kLo, 100, "txn",
         Txn({Elem("file_add", {{"hash", H('1')}, {"length", 1e300}, {"piece_length", -1e300}}),
              Elem("file_add", {{"hash", H('2')}, {"length", 12.7}, {"piece_length", -3.9}}),
              Elem("file_add",
                   {{"hash", H('3')}, {"length", 18446744073709551615ull}, {"piece_length", "12"}}),
              Elem("file_add", {{"hash", H('4')},
                                {"length", 9223372036854775807ll},
                                {"piece_length", 9.2233720368547758e18}})})}},
       {{"SELECT length || ',' || piece_length FROM files WHERE hash = '" + H('1') + "'", "0,0"},
        {"SELECT length || ',' || piece_length FROM files WHERE hash = '" + H('2') + "'", "12,-3"},
        {"SELECT length || ',' || piece_length FROM files WHERE hash = '" + H('3') + "'", "0,0"},
        {"SELECT length || ',' || piece_length FROM files WHERE hash = '" + H('4') + "'",
         "9223372036854775807,0"}}},
      {"OwnAddsRecordNoHolder",
       {{kSelf, 100, "txn", Txn({Elem("file_add", {{"hash", H('s')}, {"name", "mine"}})})},
        {kLo, 100, "file_add", {{"hash", H('p')}, {"name", "theirs"}}}},
       {{"SELECT group_concat(hash) FROM peer_blobs", H('p')}}},
      {"SharedStoresFollowEachAuthorsOrder",
       {{kLo, 100, "store-share", {{"root", "/data"}, {"by", "lo"}}},
        {kLo, 200, "store-share", {{"root", "/data"}, {"deleted", true}}},
        {kHi, 150, "store-share", {{"root", "/data"}, {"by", "hi"}}},
        {kHi, 160, "store-share", {{"root", ""}, {"by", "ignored"}}}},
       {{"SELECT group_concat(by_name) FROM shared_stores", "hi"}}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LwwCase; without it a failing parameter is printed as raw bytes.
void PrintTo(const LwwCase& c, std::ostream* os) { *os << c.name; }

class LwwTest : public StoreTest, public ::testing::WithParamInterface<LwwCase> {
 protected:
  // Builds the operations once, so that every run of a case replays the same ones. The base SetUp
  // goes first because Author::Of needs repo_. The third author is the store itself, which matters
  // where its own adds must record no holder.
  void SetUp() override {
    StoreTest::SetUp();
    auto [lo, hi] = testing::OrderedAuthors();
    authors_ = {std::move(lo), std::move(hi), Author::Of(*repo_)};
    // Sequence numbers follow each author's steps, for the ingest.
    std::int64_t seq[3] = {0, 0, 0};
    for (const Step& s : GetParam().steps) {
      plain_.push_back(authors_[s.who].MakeSeq(++seq[s.who], s.ts, s.type, s.body));
      const bool wrap = IsTxnOpType(s.type) && s.body.is_object();
      // Uses the sequence number already counted for the plain form, so both forms of a step agree
      // in author, sequence and time. A step that cannot be a txn element, such as store-share or
      // a body that is not an object, goes into both lists unchanged.
      wrapped_.push_back(
          wrap ? authors_[s.who].MakeSeq(seq[s.who], s.ts, "txn", Txn({Elem(s.type, s.body)}))
               : plain_.back());
    }
  }

  void Reset() {
    // The ops log is emptied along with the tables it feeds, since an ingest would otherwise meet
    // operations it had already taken in an earlier run. The setup rows go in afterwards, or they
    // would be deleted too.
    ASSERT_TRUE(repo_->DB().Exec(
        "DELETE FROM files; DELETE FROM meta; DELETE FROM tags; DELETE FROM relations; "
        "DELETE FROM piece_layers; DELETE FROM peer_blobs; DELETE FROM shared_stores; "
        "DELETE FROM fts; DELETE FROM fts_map; DELETE FROM ops;"));
    if (!GetParam().setup.empty()) {
      ASSERT_TRUE(repo_->DB().Exec(GetParam().setup));
    }
  }

  void CheckWants(const std::string& run) {
    for (const Want& w : GetParam().want)
      EXPECT_EQ(Value(*repo_, w.sql), w.value) << run << ": " << w.sql;
  }

  // Whether order keeps each author's own steps in sequence.
  bool AuthorOrder(const std::vector<std::size_t>& order) const {
    // Compares each pair of positions. If steps 0 and 1 are both by kLo, the order 1 0 puts Seq 2
    // before Seq 1 and gives false; steps by different authors may cross freely.
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        const auto& a = plain_[order[i]];
        const auto& b = plain_[order[j]];
        if (a.NodeID == b.NodeID && a.Seq > b.Seq) return false;
      }
    }
    return true;
  }

  std::vector<Author> authors_;
  // Parallel lists: index i is the same step in both, so one permutation serves either form.
  std::vector<ops::Op> plain_, wrapped_;
};

// Applied one by one and batched, plain and wrapped in a txn, in every order
// in which an author's own operations keep their sequence; then ingested in
// every order at all, each refused operation offered again as a peer would.
// Every run must leave the same catalogue.
TEST_P(LwwTest, EveryArrivalOrderAndBothApplyFormsGiveTheSameCatalogue) {
  std::vector<std::size_t> order(plain_.size());
  // next_permutation visits every order only when it starts from the sorted one. Four steps, two
  // by each of two authors, give 24 orders, of which 6 keep both authors' sequences; that makes 6
  // times 3 direct runs and 24 times 2 ingests, 66 in all.
  std::iota(order.begin(), order.end(), 0);
  std::string first;
  std::string first_run;
  auto record = [&](const std::string& run) {
    CheckWants(run);
    const std::string dump = Dump(*repo_);
    // The first run has nothing to be compared with and becomes the reference for the others.
    if (first.empty()) {
      first = dump;
      first_run = run;
      return;
    }
    EXPECT_EQ(dump, first) << run << " differs from " << first_run;
  };
  // Captures order by reference, so the label shows the permutation current at the time of the
  // call, as in "batched, in txns: 1 0".
  auto name = [&](const char* how) {
    std::string s = how;
    for (std::size_t i : order) s += " " + std::to_string(i);
    return s;
  };
  do {
    struct Form {
      const char* name;
      bool batch;
      const std::vector<ops::Op>* list;
    } forms[] = {{"one by one, plain:", false, &plain_},
                 {"one by one, in txns:", false, &wrapped_},
                 {"batched, in txns:", true, &wrapped_}};
    // ApplyOp is handed the operations directly, so orders that break an author's sequence are
    // left to the ingest below, which can refuse an operation and take it later.
    if (AuthorOrder(order)) {
      for (const Form& f : forms) {
        Reset();
        Internals::SetTxnBatch(*repo_, f.batch);
        for (std::size_t i : order)
          ASSERT_TRUE(Internals::ApplyOp(*repo_, repo_->DB(), (*f.list)[i])) << name(f.name);
        record(name(f.name));
      }
    }
    // The ingest runs on the two forms furthest apart: plain operations one by one, and wrapped
    // ones batched.
    for (const Form& f : {forms[0], forms[2]}) {
      Reset();
      Internals::SetTxnBatch(*repo_, f.batch);
      std::vector<ops::Op> offer;
      for (std::size_t i : order) offer.push_back((*f.list)[i]);
      std::int64_t applied = 0;
      // The whole list is offered on each pass. For one author's steps in the order 1 0, the first
      // pass can take only step 0, as step 1 has a gap before it, and the second takes step 1, so
      // applied reaches 2. The sum works because an operation taken earlier is not counted again.
      // The limit of 8 ends the loop if an operation is never taken, and the check after it then
      // fails.
      for (int pass = 0; pass < 8 && applied < static_cast<std::int64_t>(offer.size()); ++pass) {
        auto res = repo_->IngestOps(offer);
        // Err is a result, so it reads as true when the ingest succeeded.
        ASSERT_TRUE(res.Err) << res.Err.error().Text();
        // Being refused for a gap in the sequence must not count as a rejection, or this would
        // fail for the orders that need a second pass.
        EXPECT_EQ(res.Rejected, 0);
        applied += res.Applied;
      }
      EXPECT_EQ(applied, static_cast<std::int64_t>(offer.size())) << name("ingest");
      record(name(f.batch ? "ingest, batched:" : "ingest, one by one:"));
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LwwTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

class ApplyTest : public StoreTest {};

// Three statements of 200, 200 and 50 rows in the batched form.
TEST_F(ApplyTest, ALargeTxnGivesTheSameRowsInBothForms) {
  Author a;
  std::vector<json> elems;
  for (int i = 0; i < 450; ++i) {
    elems.push_back(Elem(
        "meta_set", {{"hash", H('a' + i % 6)}, {"key", "k" + std::to_string(i)}, {"value", i}}));
    // The hash repeats every 6 steps and the tag every 250, so a pair repeats only after 750; the
    // 450 elements are therefore 450 distinct rows.
    elems.push_back(
        Elem("tag_add", {{"hash", H('a' + i % 6)}, {"tag", "t" + std::to_string(i % 250)}}));
  }
  for (int i = 0; i < 420; ++i) {
    // Thirty fixed bytes and two that encode i make a 32-byte hash, 64 digits in hex. For i = 123
    // the last two are the character '1' and the byte 23, so no two of the 420 files collide.
    elems.push_back(Elem("file_add", {{"hash", util::ToHex(std::string(30, 'x') +
                                                           char('0' + i / 100) + char(i % 100))},
                                      {"name", "f" + std::to_string(i)}}));
    elems.push_back(Elem("rel_add", {{"from", H('a')}, {"to", std::to_string(i)}, {"rel", "r"}}));
  }
  const ops::Op op = a.Make(100, "txn", Txn(elems));
  std::string dumps[2];
  for (bool batch : {false, true}) {
    ASSERT_TRUE(repo_->DB().Exec(
        "DELETE FROM files; DELETE FROM meta; DELETE FROM tags; DELETE FROM relations; "
        "DELETE FROM peer_blobs; DELETE FROM fts; DELETE FROM fts_map;"));
    Internals::SetTxnBatch(*repo_, batch);
    ASSERT_TRUE(Internals::ApplyOp(*repo_, repo_->DB(), op));
    // The flag serves as the index: 0 holds the dump of the one by one form and 1 that of the
    // batched form.
    dumps[batch] = Dump(*repo_);
  }
  EXPECT_EQ(dumps[0], dumps[1]);
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM meta"), "450");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM tags"), "450");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM files"), "420");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM relations"), "420");
  // Each add also records its author as a holder, since that author is not the store itself.
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM peer_blobs"), "420");
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM fts"), "420");
}

TEST_F(ApplyTest, BodiesThatAreNotObjectsHaveNoEffect) {
  Author a;
  for (std::string body : {"", "not json", "[1]", "\"s\"", "null"}) {
    ops::Op op = a.Make(100, "tag_add", {});
    // The body is replaced as raw text after the operation is made, because a json value could not
    // express an empty or unparsable body. Applying it must succeed and change nothing.
    op.Body = body;
    EXPECT_TRUE(Internals::ApplyOp(*repo_, repo_->DB(), op)) << body;
  }
  EXPECT_EQ(Value(*repo_, "SELECT count(*) FROM tags"), "0");
}

TEST_F(ApplyTest, TombstoneFilesAppendsOneTxnOfRemovals) {
  ASSERT_TRUE(repo_->Files().TombstoneFiles({}));
  // An empty list appends no operation, so the adds below get sequence 1 and the removal 2.
  EXPECT_EQ(repo_->OpsHigh(), 0);
  ASSERT_TRUE(
      repo_->AppendOp("txn", Txn({Elem("file_add", {{"hash", H('a')}, {"name", "a.parquet"}}),
                                  Elem("file_add", {{"hash", H('b')}, {"name", "b.parquet"}}),
                                  Elem("file_add", {{"hash", H('c')}, {"name", "c.parquet"}})})));
  const std::vector<std::string> gone{H('b'), H('a')};
  ASSERT_TRUE(repo_->Files().TombstoneFiles(gone));
  EXPECT_EQ(repo_->OpsHigh(), 2);
  // Asks for what follows sequence 1 of this node, which leaves just the removal txn.
  auto log = repo_->OpsSince({{repo_->Config().NodeID, 1}});
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].Type, "txn");
  // The elements keep the order of the list passed in, b before a, while the keys come out sorted,
  // body before type.
  EXPECT_EQ((*log)[0].Body, R"({"ops":[{"body":{"hash":")" + H('b') +
                                R"("},"type":"file_rm"},{"body":{"hash":")" + H('a') +
                                R"("},"type":"file_rm"}]})");
  // Ordered by hash, a and b are removed and c is live, hence 110.
  EXPECT_EQ(
      Value(*repo_,
            "SELECT group_concat(deleted, '') FROM (SELECT deleted FROM files ORDER BY hash)"),
      "110");
  EXPECT_EQ(Search(*repo_, "parquet"), std::vector<std::string>{H('c')});
}

TEST(OpBody, FieldsOfTheWrongTypeReadAsEmpty) {
  const json b = {
      {"s", "x"}, {"n", 7}, {"f", true}, {"big", 1e19}, {"neg", -9.2233720368547758e18}};
  EXPECT_EQ(bodyText(b, "s"), "x");
  EXPECT_EQ(bodyText(b, "n"), "");
  EXPECT_EQ(bodyText(b, "absent"), "");
  EXPECT_EQ(bodyInt(b, "n"), 7);
  EXPECT_EQ(bodyInt(b, "s"), 0);
  // 1e19 is above the largest 64-bit value, about 9.22e18, and reads as 0 rather than being
  // clamped. The negative number below is exactly -2^63, which still fits and is kept.
  EXPECT_EQ(bodyInt(b, "big"), 0);
  EXPECT_EQ(bodyInt(b, "neg"), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(bodyFlag(b, "f"));
  // Only a real boolean counts as a flag; a number other than zero does not.
  EXPECT_FALSE(bodyFlag(b, "n"));
  // A body that is not an object reads as if it had no fields, without throwing.
  EXPECT_EQ(bodyText(json::array(), "s"), "");
}

}  // namespace
}  // namespace kestrune::repo

/*
 * Checks operations from signing to list parsing against results worked out elsewhere. SignedOp
 * builds one genuine operation from a published key pair, and the tests alter copies of it and
 * look at what Valid, the encoders or the parsers then say. Signatures are also judged by openssl
 * through files in a temporary directory, and list text by the generic JSON writer, so a mistake
 * shared by a writer and its reader still shows. Bad signatures at chunk borders show that
 * ParallelValid keeps answers with their operations.
 */
#include "engine/ops/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gojson.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace kestrune::ops {
namespace {

// RFC 8032, section 7.1, test 1.
const std::string kSeed =
    *util::FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key that belongs to kSeed. kNode is computed from it, so it has to stay defined
// first: these constants are initialised in the order they are written.
const std::string kPubHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kNode = keys::Fingerprint(*util::FromHex(kPubHex));

Op SignedOp(std::string body = R"({"hash":"ab","tag":"x"})") {
  Op op{.NodeID = kNode,
        .Seq = 7,
        .TS = 1700000000123,
        .Type = "tag_add",
        .Body = std::move(body),
        .Sig = {},
        .Pubkey = kPubHex};
  // Signing comes last because the message covers the node id, sequence, time, type and body;
  // changing one of those afterwards makes the signature wrong.
  EXPECT_TRUE(Sign(op, kSeed));
  return op;
}

TEST(Ops, SignedMessageIsSixLinesWithTheBodyUnchanged) {
  // The line feed inside the body is kept. As the body is the last part, such a feed cannot be
  // taken for a field separator.
  EXPECT_EQ(SignedMessage("n1", 3, -5, "meta_set", "{\"a\":\n1}"),
            "lirsoop1\nn1\n3\n-5\nmeta_set\n{\"a\":\n1}");
  EXPECT_EQ(kSignatureTag.size(), 8u);
}

// openssl checks the signature on its own, over the bytes written to a file, so
// the test shows which bytes are signed rather than that Sign and Valid agree.
class OpensslVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the 32 key bytes.
    const std::string der = *util::FromHex("302a300506032b6570032100" + kPubHex);
    ASSERT_TRUE(base::WriteFile(dir_ + "/pub.der", der, 0644));
  }

  // Returns openssl's exit status, 0 when it accepts the signature. Other failures are non-zero
  // too, so a rejection means something only once the same set-up has accepted the true message.
  int Verify(std::string_view msg, const std::string& sig_hex) {
    EXPECT_TRUE(base::WriteFile(dir_ + "/msg", msg, 0644));
    EXPECT_TRUE(base::WriteFile(dir_ + "/sig", *util::FromHex(sig_hex), 0644));
    return zelt::testkit::RunProgram({zelt::testkit::ToolPath("openssl"), "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                      dir_ + "/pub.der", "-rawin", "-in", dir_ + "/msg", "-sigfile", dir_ + "/sig"})
        .status;
  }

  // Must stay above dir_, whose initialiser calls Path(): members are built in the order of
  // declaration.
  zelt::testkit::TempDir tmp_{"ops_test"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(OpensslVerify, SignatureVerifiesOverTheSignedMessageAndNotAfterAChange) {
  const Op op = SignedOp("{\"hash\":\"ab\",\n\"tag\":\"x\"}");
  ASSERT_EQ(op.Sig.size(), 128u);
  const std::string msg =
      "lirsoop1\n" + kNode + "\n7\n1700000000123\ntag_add\n{\"hash\":\"ab\",\n\"tag\":\"x\"}";
  ASSERT_EQ(SignedMessage(op), msg);
  EXPECT_EQ(Verify(msg, op.Sig), 0);

  // Index 0 is in the tag, 8 + 1 = 9 is the first digit of the node id, and the last two are the x
  // and the closing brace of the body.
  for (std::size_t i : {std::size_t{0}, kSignatureTag.size() + 1, msg.size() - 3, msg.size() - 1}) {
    std::string changed = msg;
    changed[i] ^= 0x01;
    EXPECT_NE(Verify(changed, op.Sig), 0) << "byte " << i;
  }
  // An added final line feed must be refused, which pins that the signed bytes end with the body.
  EXPECT_NE(Verify(msg + "\n", op.Sig), 0);
}

TEST(Ops, Valid) {
  const Op good = SignedOp();
  // Letter case is free in the key and the signature but not in the node id, which must equal the
  // fingerprint exactly. The lengths are in hex digits: 62 is 31 bytes and 126 is 63 bytes.
  struct Case {
    const char* name;
    std::function<void(Op&)> change;
    bool valid;
  } cases[] = {
      {"as signed", [](Op&) {}, true},
      {"upper-case public key", [](Op& o) { o.Pubkey = base::ToUpperASCII(o.Pubkey); }, true},
      {"upper-case signature", [](Op& o) { o.Sig = base::ToUpperASCII(o.Sig); }, true},
      {"upper-case node id", [](Op& o) { o.NodeID = base::ToUpperASCII(o.NodeID); }, false},
      {"body one character off", [](Op& o) { o.Body[o.Body.size() - 3] = 'y'; }, false},
      {"another sequence", [](Op& o) { o.Seq = 8; }, false},
      {"another time", [](Op& o) { o.TS += 1; }, false},
      {"another type", [](Op& o) { o.Type = "tag_rm"; }, false},
      {"node id of another key", [](Op& o) { o.NodeID = keys::Fingerprint(std::string(32, 'k')); },
       false},
      {"public key not hex", [](Op& o) { o.Pubkey[0] = 'g'; }, false},
      {"public key of 31 bytes", [](Op& o) { o.Pubkey.resize(62); }, false},
      {"signature not hex", [](Op& o) { o.Sig[5] = 'z'; }, false},
      {"signature of 63 bytes", [](Op& o) { o.Sig.resize(126); }, false},
      {"no signature", [](Op& o) { o.Sig.clear(); }, false},
      {"no public key", [](Op& o) { o.Pubkey.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change never carries over into the next.
    Op op = good;
    c.change(op);
    EXPECT_EQ(Valid(op), c.valid) << c.name;
  }
}

// Each answer belongs to its own operation whatever the number of threads,
// with bad ones at the edges of the chunks the threads take.
TEST(Ops, ParallelValidGivesEachOperationsOwnAnswer) {
  std::vector<Op> list;
  // With 64 operations to a chunk, 200 make four chunks, starting at 0, 64, 128 and 192; the last
  // holds only eight. The differing bodies give each operation a signed message of its own.
  for (int i = 0; i < 200; ++i) list.push_back(SignedOp(R"({"n":)" + std::to_string(i) + "}"));
  const std::vector<std::size_t> bad = {0, 63, 64, 65, 127, 128, 199};
  // Swaps in a different digit that is still hex, so the operation fails on the signature check
  // and not on decoding.
  for (std::size_t i : bad) list[i].Sig[5] = list[i].Sig[5] == '0' ? '1' : '0';
  // 0 asks for one thread a core, 1 and 3 are fewer threads than the four chunks, and 64 is far
  // more than there is work for.
  for (unsigned threads : {0u, 1u, 3u, 64u}) {
    SCOPED_TRACE(threads);
    ParallelValid valid(list, threads);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(valid[i], std::find(bad.begin(), bad.end(), i) == bad.end()) << i;
    }
    EXPECT_EQ(valid.InvalidCount(), bad.size());
  }
  // Read out of order, and a list shorter than one chunk.
  ParallelValid valid(list, 2);
  // Index 199 lies in the last chunk, so the reader may have to wait for it before the first chunk
  // is ever asked for.
  EXPECT_FALSE(valid[199]);
  EXPECT_TRUE(valid[1]);
  // Takes indices 62 to 65, of which 63, 64 and 65 are bad, hence 3. Four operations fit in one
  // chunk, so they are checked on the calling thread.
  const std::vector<Op> few(list.begin() + 62, list.begin() + 66);
  EXPECT_EQ(ParallelValid(few).InvalidCount(), 3u);
  EXPECT_EQ(ParallelValid(std::span<const Op>()).InvalidCount(), 0u);
}

TEST(Ops, JSONFormKeepsFieldOrderAndRoundTrips) {
  const Op op = SignedOp("{\"v\":\"<a&b>\"}");
  auto text = EncodeList(std::vector<Op>{op, op});
  ASSERT_TRUE(text) << text.error().Text();
  const std::string one = "{\"node_id\":\"" + kNode +
                          "\",\"seq\":7,\"ts\":1700000000123,\"type\":\"tag_add\",\"body\":"
                          "\"{\\\"v\\\":\\\"\\u003ca\\u0026b\\u003e\\\"}\",\"sig\":\"" +
                          op.Sig + "\",\"pubkey\":\"" + kPubHex + "\"}";
  EXPECT_EQ(*text, "[" + one + "," + one + "]");
  auto back = ParseList(*text);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], op);
  // The signature still holds after the round trip, so the escapes were undone to exactly the
  // bytes that were signed.
  EXPECT_TRUE(Valid((*back)[1]));
}

// The list is written by hand for speed; it must stay the text the generic
// writer gives the JSON form, whatever the fields hold.
TEST(Ops, ListTextIsTheGenericWritersText) {
  const Op plain = SignedOp();
  struct Case {
    std::string what;
    Op op;
  } cases[] = {
      {"signed", plain},
      {"escapes", {"a\"b\\c\n\t\x01", -1, INT64_MIN, "<&>", "\u2028\u2029 \x7f", "", ""}},
      {"invalid UTF-8", {"\xff\xfe", INT64_MAX, 0, "\xc3", "ok \xe2\x82", "\x80", "z"}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto generic = base::GoJSON(ToJSON(c.op));
    ASSERT_TRUE(generic);
    EXPECT_EQ(EncodeOp(c.op), *generic);
    // The case goes first and a plain operation second, so a field that was closed wrongly would
    // also spoil the separator and what follows it.
    EXPECT_EQ(*EncodeList(std::vector<Op>{c.op, plain}), "[" + *generic + "," + EncodeOp(plain) + "]");
  }
  EXPECT_EQ(*EncodeList({}), "[]");
}

TEST(Ops, ParseList) {
  // The largest 64-bit integer parses and one more fails. 1e3 fails although its value is whole,
  // because an exponent makes it a floating-point number. The text null counts as an empty list,
  // but a null element is no operation.
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    std::size_t n = 0;
  } cases[] = {
      {"[]", "", 0},
      {"null", "", 0},
      {R"([{"seq":1}])", "", 1},
      {R"([{"node_id":null,"seq":9223372036854775807,"ts":-1}])", "", 1},
      {"[", "operation list: not valid JSON"},
      {"{}", "operation list: not a JSON array"},
      {"[1]", "operation: not a JSON object"},
      {R"([{"seq":1.5}])", "operation: seq is not a 64-bit integer"},
      {R"([{"seq":1e3}])", "operation: seq is not a 64-bit integer"},
      {R"([{"ts":9223372036854775808}])", "operation: ts is not a 64-bit integer"},
      {R"([{"seq":"1"}])", "operation: seq is not a 64-bit integer"},
      {R"([{"body":{}}])", "operation: body is not a string"},
      {R"([{"body":[1]}])", "operation: body is not a string"},
      {"1", "operation list: not a JSON array"},
      {"[[]]", "operation: not a JSON object"},
      {"[null]", "operation: not a JSON object"},
      {"[{}] x", "operation list: not valid JSON"},
      // A key given twice counts as its last value; unknown keys hold anything.
      {R"([{"seq":"1","seq":1}])", "", 1},
      {R"([{"seq":1,"seq":"1"}])", "operation: seq is not a 64-bit integer"},
      {R"([{"more":{"seq":"no","x":[{}]},"seq":2},{}])", "", 2},
  };
  for (const auto& c : cases) {
    auto r = ParseList(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->size(), c.n) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error) << c.text;
    }
  }
  auto r = ParseList(R"([{"node_id":"n","seq":9223372036854775807,"ts":-1}])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Seq, 9223372036854775807);
  EXPECT_EQ((*r)[0].TS, -1);
  EXPECT_EQ((*r)[0].Type, "");
  // Sequence 3 and type t are read first, then the nulls put both back to their defaults.
  auto reset = ParseList(R"([{"seq":3,"type":"t","seq":null,"type":null}])");
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)[0], Op{}) << "a null given last leaves the field empty";
}

TEST(Ops, ForEachInListHandsOverEachOperationInTurn) {
  const Op first = SignedOp();
  Op second = first;
  second.Seq = 8;
  auto text = EncodeList(std::vector<Op>{first, second});
  ASSERT_TRUE(text);
  std::vector<Op> seen;
  auto n = ForEachInList(*text, [&](Op&& op) { seen.push_back(std::move(op)); });
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(seen, (std::vector<Op>{first, second}));

  seen.clear();
  // Drops the closing bracket and appends a third element, 7. The fault is met after two good
  // operations, which the callback has already received by then.
  auto cut = ForEachInList(text->substr(0, text->size() - 1) + ",7]", [&](Op&& op) { seen.push_back(std::move(op)); });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "operation: not a JSON object");
  EXPECT_EQ(seen.size(), 2u) << "the operations before the fault were handed over";
}

}  // namespace
}  // namespace kestrune::ops

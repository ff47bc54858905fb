/*
 * Runs the directory client against a loopback server that records each request and replays a set
 * answer. Two key pairs from fixed seeds play this node and another one, so ids and signatures are
 * the same on every run. Sent signatures are also checked by Python's cryptography module,
 * independently of the keys code under test. The list tests feed back entries that are sound,
 * altered, wrongly signed or cut short, and compare the exact outcome.
 */
#include "engine/directory/directory.h"

#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/http/testing/serve.h"
#include "base/manual_clock.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"
#include "tests/support/child_process.h"
#include "tests/support/closed_port.h"
#include "tests/support/needs.h"

namespace kestrune::directory {
namespace {

using base::http::Exchange;
using base::http::Response;

// An Ed25519 seed is 32 bytes long; repeating one character gives a fixed and distinct key for
// each c.
std::string Seed(char c) { return std::string(32, c); }

const keys::Keypair kOurs = *keys::KeypairFromSeed(Seed('\x01'));
const keys::Keypair kTheirs = *keys::KeypairFromSeed(Seed('\x02'));

// A loopback directory that records what it got and answers as told.
class Stub {
 public:
  Stub() : server_(base::http::testkit::Serve([this](Exchange& ex) { Handle(ex); })) {}

  // Every later request is answered with r.
  void Answer(Response r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  // Returns a copy made under the lock, so a test can look through it without holding up Handle.
  std::vector<base::http::Request> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // The base address, with the trailing slashes a user might type.
  std::string Base() const { return base::http::testkit::Url(*server_, "//"); }

 private:
  void Handle(Exchange& ex) {
    std::lock_guard lock(mu_);
    got_.push_back(ex.Req());
    ex.Reply(answer_);
  }

  // Guards got_ and answer_, which the test's thread and the serving side both use.
  std::mutex mu_;
  std::vector<base::http::Request> got_;
  // Until a test calls Answer, each request gets an empty 200, which Publish and Unpublish take as
  // success.
  Response answer_{200, {}, ""};
  // Declared last so that the members Handle uses exist before the server can call it, and are
  // destroyed only after the server is gone.
  std::unique_ptr<base::http::Server> server_;
};

Entry Sample() {
  // NodeID stays empty so that Publish has to fill it, and the description holds <, > and & so
  // that escaping shows in the bytes sent.
  return Entry{.NodeID = "", .Library = "corvale", .Description = "maps <b>&</b>", .Address = "10.0.0.5:7000",
               .Nodes = 3, .PublishedAt = 1700000000000};
}

// Checks an Ed25519 signature (hex) of msg by key with python3-cryptography;
// a missing module fails under CI, naming its package.
void ExpectSignedByPython(std::string_view key, std::string_view msg, const std::string& sig) {
  ZELT_NEED(zelt::testkit::PythonCryptography());
  // The arguments go over as hex because keys and messages may hold bytes that a command line
  // cannot carry. verify raises on a mismatch, so "verified" is printed only for a good signature.
  auto run = zelt::testkit::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
       "k, m, s = (bytes.fromhex(a) for a in sys.argv[1:])\n"
       "Ed25519PublicKey.from_public_bytes(k).verify(s, m)\n"
       "print('verified')\n",
       util::ToHex(key), util::ToHex(msg), sig});
  EXPECT_EQ(run.out, "verified\n") << run.err;
}

TEST(Directory, CanonicalBytesAreSortedCompactAndEscapedAsGoEscapes) {
  const Entry tricky{.NodeID = "id", .Library = "l\"\\", .Description = "a<b>&c\u2028d\u2029\x01\x1f\t\n\xff",
                     .Address = "[::1]:7", .Nodes = -1, .PublishedAt = 9007199254740993};
  EXPECT_EQ(Canonical(tricky),
            R"({"address":"[::1]:7","description":"a\u003cb\u003e\u0026c\u2028d\u2029\u0001\u001f\t\n\ufffd",)"
            R"("library":"l\"\\","node_id":"id","nodes":-1,"published_at":9007199254740993})");
  EXPECT_EQ(Canonical(Entry{}), R"({"address":"","description":"","library":"","node_id":"","nodes":0,"published_at":0})");
  EXPECT_EQ(NodeIDOf(kOurs.PublicKey), keys::Fingerprint(kOurs.PublicKey));
}

TEST(Directory, PublishSignsTheEntryAndPutsItUnderTheBaseWithoutItsSlashes) {
  Stub stub;
  ASSERT_TRUE(Publish(stub.Base(), Sample(), kOurs.PrivateKey, kOurs.PublicKey));
  const auto got = stub.Got();
  ASSERT_EQ(got.size(), 1u);
  const std::string id = NodeIDOf(kOurs.PublicKey);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/v1/dir/" + id);
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");

  Entry signed_entry = Sample();
  signed_entry.NodeID = id;  // filled from the key
  // Ed25519 signing is deterministic, so signing the same bytes again gives the very text Publish
  // must have sent.
  const std::string sig = util::ToHex(*keys::SignOp(kOurs.PrivateKey, Canonical(signed_entry)));
  EXPECT_EQ(got[0].body, R"({"entry":{"node_id":")" + id +
                             R"(","library":"corvale","description":"maps \u003cb\u003e\u0026\u003c/b\u003e",)"
                             R"("address":"10.0.0.5:7000","nodes":3,"published_at":1700000000000},"pubkey":")" +
                             util::ToHex(kOurs.PublicKey) + R"(","sig":")" + sig + R"("})");
  const auto body = nlohmann::json::parse(got[0].body);
  ExpectSignedByPython(kOurs.PublicKey, Canonical(signed_entry), body["sig"].get<std::string>());
  EXPECT_TRUE(Verify(signed_entry, body["pubkey"].get<std::string>(), body["sig"].get<std::string>()));
}

TEST(Directory, PublishRefusesAnotherNodesIdBeforeSending) {
  Stub stub;
  Entry e = Sample();
  e.NodeID = NodeIDOf(kTheirs.PublicKey);
  auto r = Publish(stub.Base(), e, kOurs.PrivateKey, kOurs.PublicKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the entry's node id is not this node's");
  // An empty record shows that the refusal came before any request, not from the directory.
  EXPECT_TRUE(stub.Got().empty());
}

TEST(Directory, UnpublishSendsASignedTimedNonce) {
  Stub stub;
  base::ManualClock clock;
  ASSERT_TRUE(Unpublish(stub.Base(), kOurs.PrivateKey, kOurs.PublicKey, clock));
  const auto got = stub.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].target, "/v1/dir/" + NodeIDOf(kOurs.PublicKey));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // Rebuilt from the clock that was passed in, so the times match only because that clock has not
  // moved since the call.
  const std::string nonce = "unpublish:" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              clock.Now().time_since_epoch()).count());
  // ordered_json keeps the keys as they were sent, so begin() is the first key on the wire.
  const auto body = nlohmann::ordered_json::parse(got[0].body);
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body.begin().key(), "nonce");
  EXPECT_EQ(body["nonce"], nonce);
  EXPECT_EQ(body["pubkey"], util::ToHex(kOurs.PublicKey));
  ExpectSignedByPython(kOurs.PublicKey, nonce, body["sig"].get<std::string>());
}

TEST(Directory, RefusalsCarryTheStatusLineAndTheStartOfTheBody) {
  Stub stub;
  // The 300 x's push the tail far beyond the 200 bytes that are kept, so it must not turn up in
  // the error.
  const std::string page = "\n  <!DOCTYPE html><html><body>" + std::string(300, 'x') + "SECRET-TAIL</body></html>\n";
  stub.Answer(Response{404, {{"Content-Type", "text/html"}}, page});
  auto r = Publish(stub.Base(), Sample(), kOurs.PrivateKey, kOurs.PublicKey);
  ASSERT_FALSE(r);
  // Of the 200 bytes kept, the first three are a newline and two spaces, which are trimmed; 197
  // remain, starting at offset 3.
  EXPECT_EQ(r.error().Text(), "the directory answered 404 Not Found: " + page.substr(3, 197));

  stub.Answer(Response{500, {}, "  boom  "});
  auto u = Unpublish(stub.Base(), kOurs.PrivateKey, kOurs.PublicKey);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "the directory answered 500 Internal Server Error: boom");

  stub.Answer(Response{503, {}, "later"});
  auto l = List(stub.Base());
  ASSERT_FALSE(l);
  // The body "later" is missing on purpose: List reports only the status line.
  EXPECT_EQ(l.error().Text(), "the directory answered 503 Service Unavailable");

  const int closed = zelt::testkit::ClosedPort();
  // With no answer at all, the error of the request itself comes through, without the prefix used
  // for unreadable lists.
  auto gone = List("http://127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "GET http://127.0.0.1:" + std::to_string(closed) + "/v1/dir: Couldn't connect to server");
}

// One listed item as a directory would send it.
nlohmann::json Item(const Entry& e, const keys::Keypair& signer) {
  // The signer is separate from the entry, so a test can sign with a key that does not belong to
  // the entry's node id.
  return {{"entry", nlohmann::ordered_json(e)},
          {"pubkey", util::ToHex(signer.PublicKey)},
          {"sig", util::ToHex(*keys::SignOp(signer.PrivateKey, Canonical(e)))}};
}

TEST(Directory, ListVerifiesEveryEntryAndKeepsTheOnesThatFail) {
  Entry ours = Sample();
  ours.NodeID = NodeIDOf(kOurs.PublicKey);
  Entry theirs = Sample();
  theirs.NodeID = NodeIDOf(kTheirs.PublicKey);
  theirs.Library = "other";

  nlohmann::json tampered = Item(ours, kOurs);
  // Changed after Item has signed it: the key, the id and the signature's length all still pass,
  // which leaves only the last check to fail.
  tampered["entry"]["description"] = "changed after signing";
  Entry claims = ours;  // signed by their key, naming our node
  // The signature is valid for the key sent along, so only the comparison of the id with the key's
  // hash can catch this one.
  nlohmann::json wrong_id = Item(claims, kTheirs);
  nlohmann::json bad_key = Item(theirs, kTheirs);
  // "zz" is not hex at all, whereas the "abcd" below is valid hex but only two bytes, so the two
  // cases fail in different ways.
  bad_key["pubkey"] = "zz";
  nlohmann::json bad_sig = Item(theirs, kTheirs);
  bad_sig["sig"] = "abcd";
  // Key names match without regard to case.
  nlohmann::json shouted = {{"Entry", nlohmann::ordered_json(theirs)},
                            {"PUBKEY", util::ToHex(kTheirs.PublicKey)},
                            {"Sig", util::ToHex(*keys::SignOp(kTheirs.PrivateKey, Canonical(theirs)))}};
  // The inner braces hold six objects rather than key and value pairs, so they become an array.
  // The unknown "next" must be ignored.
  const nlohmann::json answer = {
      {"Entries", {Item(ours, kOurs), tampered, wrong_id, bad_key, bad_sig, shouted}}, {"next", "ignored"}};

  Stub stub;
  stub.Answer(Response::Json(200, answer.dump()));
  auto l = List(stub.Base());
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(stub.Got().at(0).target, "/v1/dir");
  // The rows follow the order of the answer, which List must keep.
  struct Want {
    std::string library;
    bool verified;
    std::string problem;
  } want[] = {
      {"corvale", true, ""},
      {"corvale", false, "signature does not verify"},
      {"corvale", false, "node id is not the hash of the key"},
      {"other", false, "bad public key"},
      {"other", false, "bad signature"},
      {"other", true, ""},
  };
  ASSERT_EQ(l->size(), std::size(want));
  for (std::size_t i = 0; i < l->size(); ++i) {
    const Listed& got = (*l)[i];
    EXPECT_EQ(got.Entry.Library, want[i].library) << i;
    EXPECT_EQ(got.Verified, want[i].verified) << i;
    EXPECT_EQ(got.Problem, want[i].problem) << i;
  }
  // A failed entry keeps the text as received, so whoever shows it has to look at Verified first.
  EXPECT_EQ((*l)[1].Entry.Description, "changed after signing");
  // The "problem" key is absent for a verified entry. Plain dump leaves <, > and & as they are,
  // unlike the writer used for requests.
  EXPECT_EQ(nlohmann::ordered_json((*l)[0]).dump(),
            R"({"entry":{"node_id":")" + ours.NodeID +
                R"(","library":"corvale","description":"maps <b>&</b>","address":"10.0.0.5:7000","nodes":3,)"
                R"("published_at":1700000000000},"verified":true})");
  EXPECT_EQ(nlohmann::ordered_json((*l)[1])["problem"], "signature does not verify");
}

TEST(Directory, AListAnswerPastFourMiBFailsAsJSON) {
  // The padding is 5,242,880 bytes against a limit of 4,194,304, so the cut falls inside the "pad"
  // string and leaves it unclosed.
  Stub stub;
  // Whole, this is valid JSON; cut at 4 MiB it is not.
  stub.Answer(Response::Json(200, R"({"entries":[],"pad":")" + std::string(5 << 20, 'x') + R"("})"));
  auto l = List(stub.Base());
  ASSERT_FALSE(l);
  // "entries" arrived whole before the cut, yet the call must fail rather than pass off a
  // shortened answer as an empty list.
  EXPECT_EQ(l.error().Text(), "reading the directory's list: invalid JSON");
}

}  // namespace
}  // namespace kestrune::directory

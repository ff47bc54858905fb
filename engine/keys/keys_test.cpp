/*
 * Holds the key functions to fixed expected values and to their refusals. Signing and digests are
 * compared with published vectors, and unwrapping with blobs made by another implementation, so a
 * change of format shows even when the code still agrees with itself. The tests share only the
 * constants below.
 */
#include "engine/keys/keys.h"

#include <gtest/gtest.h>

#include "engine/util/hex.h"

namespace kestrune::keys {
namespace {

// For well-formed literals only: the result is dereferenced without checking for an error.
std::string Unhex(std::string_view h) { return *util::FromHex(h); }

// RFC 8032, section 7.1, test 1.
const std::string kSeed = Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublic = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// The signature of the empty message under kSeed.
const std::string kEmptySig = Unhex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
    "0595bbe24655141438e7a100b");

TEST(Keys, KeypairFromSeedMatchesRfc8032) {
  auto kp = KeypairFromSeed(kSeed);
  ASSERT_TRUE(kp) << kp.error().Text();
  EXPECT_EQ(kp->PublicKey, kPublic);
  EXPECT_EQ(kp->PrivateKey, kSeed);
  // Dropping one byte leaves a seed of 31.
  EXPECT_FALSE(KeypairFromSeed(kSeed.substr(1)));
}

TEST(Keys, FingerprintIsSha256OfThePublicKey) {
  EXPECT_EQ(Fingerprint(kPublic), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(ShortID("21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9"), "21fe31dfa1…");
}

TEST(Keys, DigestsOverPartsMatchFips180) {
  // Splitting "abc" differently for the two digests shows that parts are joined with nothing in
  // between; an empty list gives the digest of empty input.
  EXPECT_EQ(util::ToHex(Sha1({"a", "bc"})), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(util::ToHex(Sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(util::ToHex(Sha256({"ab", "c"})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Keys, SignOpMatchesRfc8032AndVerifies) {
  auto sig = SignOp(kSeed, "");
  ASSERT_TRUE(sig) << sig.error().Text();
  // Ed25519 signatures are deterministic, so the exact bytes can be compared.
  EXPECT_EQ(*sig, kEmptySig);

  auto op = SignOp(kSeed, R"({"type":"file_add"})");
  ASSERT_TRUE(op);
  EXPECT_TRUE(VerifyOp(kPublic, R"({"type":"file_add"})", *op));
  EXPECT_FALSE(VerifyOp(kPublic, R"({"type":"file_rm"})", *op));
  EXPECT_FALSE(SignOp(kSeed + "x", "m"));
}

// Each key or signature is one byte short, one byte long or empty. The last line verifies the same
// pair at full size, so the refusals above come from the sizes alone.
TEST(Keys, VerifyOpRefusesWrongSizesWithoutVerifying) {
  struct Case {
    std::string key, sig;
  } cases[] = {
      {kPublic.substr(0, 31), kEmptySig},
      {kPublic, kEmptySig.substr(0, 63)},
      {kPublic + "x", kEmptySig},
      {kPublic, kEmptySig + "x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(VerifyOp(c.key, "", c.sig));
  EXPECT_TRUE(VerifyOp(kPublic, "", kEmptySig));
}

// Wrapped with Python's cryptography package: AESGCM(SHA-256(kWrapLabel ‖ secret)),
// nonce 00 01 … 0b.
TEST(Keys, UnwrapKeyOpensAKeyWrappedElsewhere) {
  auto key = UnwrapKey("master-secret",
                       "AAECAwQFBgcICQoL1OenYjf/P9ECf+H4zsemrwb/1etoMmjxM3dyyWSp8xwl59wCObYItrBT98OcvsI=",
                       "main.sales.table");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, "table data key 0123456789abcdef");
}

// The first two rows change one input of a good blob, the associated data or the secret, and both
// end in the same message. The third decodes to 27 bytes, one below the minimum. The last shows
// that the decoder's own error reaches the caller unchanged.
TEST(Keys, UnwrapKeyFailures) {
  const std::string good =
      "AAECAwQFBgcICQoL1OenYjf/P9ECf+H4zsemrwb/1etoMmjxM3dyyWSp8xwl59wCObYItrBT98OcvsI=";
  struct Case {
    std::string secret, wrapped, aad, want;
  } cases[] = {
      {"master-secret", good, "other.table", "cipher: message authentication failed"},
      {"other-secret", good, "main.sales.table", "cipher: message authentication failed"},
      {"master-secret", "AAECAwQFBgcICQoLetlqAQhcYAB4mtihJrjm", "t", "wrapped blob too short"},
      {"master-secret", "not base64!", "t", "illegal base64 data: length 11"},
  };
  for (const auto& c : cases) {
    auto r = UnwrapKey(c.secret, c.wrapped, c.aad);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// 12 bytes of nonce and 16 of tag leave no body. The second blob has the same nonce with another
// tag, which shows that an empty body is still authenticated.
TEST(Keys, UnwrapKeyOfExactly28BytesOpensAnEmptyCiphertext) {
  auto empty = UnwrapKey("master-secret", "AAASLrLYCgvRPMuYijlfKSupHTC4tcskAsnoKi==", "t");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
  auto forged = UnwrapKey("master-secret", "AAECAwQFBgcICQoLAAAAAAAAAAAAAAAAAAAAAA==", "t");
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Text(), "cipher: message authentication failed");
}

TEST(Keys, KeyIDIsTheStartOfALabelledDigest) {
  EXPECT_EQ(KeyID("master-key-1"), "556f82eecf8a452a");
  EXPECT_NE(KeyID("master-key-2"), KeyID("master-key-1"));
  // The labels go into the digests, so changing one would change every key id or make existing
  // wrapped keys unreadable.
  EXPECT_EQ(kWrapLabel.size(), 10u);
  EXPECT_EQ(kKeyIDLabel.size(), 9u);
}

TEST(Keys, RandomBytesDiffer) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to matter.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kestrune::keys

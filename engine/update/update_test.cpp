// Release manifests: the version grammar, the upgrade rule, signing and the
// choice of the newest verified release.

#include "engine/update/update.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::update {
namespace {

TEST(ReleaseVersion, Grammar) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t major = 0, minor = 0, patch = 0;
    std::string pre = "";
  } cases[] = {
      {"v1.2.3", true, 1, 2, 3, ""},
      {"1.2.3", true, 1, 2, 3, ""},
      {"  v1.2.3 \t", true, 1, 2, 3, ""},
      {"1.2.3-rc1+build7", true, 1, 2, 3, "rc1+build7"},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.-2.3", false},
      {"1..3", false},
      {"vv1.2.3", false},
      {"dev", false},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(v.error().Text(), "\"" + c.text + "\" is not a vMAJOR.MINOR.PATCH version");
      continue;
    }
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->text, c.text);
  }
}

TEST(ReleaseVersion, UpgradeRule) {
  struct Case {
    std::string running, candidate;
    bool want;
    std::string error;  // empty: no error
  } cases[] = {
      {"1.2.3", "1.3.0", true, ""},
      {"1.2.3", "1.2.3", false, ""},
      {"1.2.3-rc1", "1.2.3", true, ""},
      {"1.2.3-rc1", "1.2.3-rc2", true, ""},
      {"1.2.3", "1.2.3-rc1", false,
       "release manifest names 1.2.3-rc1, older than the running 1.2.3; auto-update does not go backwards"},
      {"1.3.0", "1.2.9", false,
       "release manifest names 1.2.9, older than the running 1.3.0; auto-update does not go backwards"},
      {"dev", "1.0.0", false,
       "this build reports version \"dev\", which is not a release version -- auto-update only moves between "
       "released builds"},
      {"1.0.0", "next", false, "release manifest names version \"next\", which is not a release version"},
  };
  for (const auto& c : cases) {
    auto up = Upgradeable(c.running, c.candidate);
    if (c.error.empty()) {
      ASSERT_TRUE(up) << c.running << " -> " << c.candidate << ": " << up.error().Text();
      EXPECT_EQ(*up, c.want) << c.running << " -> " << c.candidate;
    } else {
      ASSERT_FALSE(up) << c.running << " -> " << c.candidate;
      EXPECT_EQ(up.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(staleAgainst("v1.0.0", "v1.1.0"));
  EXPECT_FALSE(staleAgainst("v1.1.0", "v1.0.0"));
  EXPECT_FALSE(staleAgainst("", "v1.1.0"));
  EXPECT_FALSE(staleAgainst("dev", "v1.1.0"));
}

const std::string kSeed(32, '\x07');

Manifest Signed(std::string version) {
  Manifest m{.version = std::move(version),
             .released = 1700000000,
             .artifacts = {{"linux-amd64", {.blob = std::string(64, 'a'), .sha256 = std::string(64, 'b'), .size = 42}},
                           {"darwin-arm64", {.blob = std::string(64, 'c'), .sha256 = std::string(64, 'd'), .size = 7}}},
             .canary = {"node-b", "node-a"},
             .soakSecs = 3600};
  EXPECT_TRUE(m.Sign(kSeed));
  return m;
}

std::vector<std::string> Trusted() { return {" " + util::ToHex(keys::KeypairFromSeed(kSeed)->PublicKey) + "\n"}; }

TEST(ReleaseManifest, SignedPayloadIgnoresJSONOrderButNotContents) {
  Manifest m = Signed("v1.2.0");
  EXPECT_EQ(m.SigPayload(),
            "lirso-rel1\nversion=v1.2.0\nreleased=1700000000\nsoak=3600\ncanary=node-a,node-b"
            "\nart[12]=darwin-arm64|" + std::string(64, 'c') + "|" + std::string(64, 'd') + "|7"
            "\nart[11]=linux-amd64|" + std::string(64, 'a') + "|" + std::string(64, 'b') + "|42");
  const auto trusted = Trusted();
  ASSERT_TRUE(m.Verify(trusted));

  auto back = Parse(m.Marshal());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->Verify(trusted));

  // The same manifest written with its canary and artifact keys in another order.
  const std::string reordered = R"({"sig": ")" + m.sig + R"(", "signer": ")" + m.signer +
                                R"(", "canary": ["node-a", "node-b"], "soakSecs": 3600, "artifacts": {
      "linux-amd64": {"size": 42, "sha256": ")" + std::string(64, 'b') + R"(", "blob": ")" + std::string(64, 'a') + R"("},
      "darwin-arm64": {"blob": ")" + std::string(64, 'c') + R"(", "sha256": ")" + std::string(64, 'd') + R"(", "size": 7}},
      "released": 1700000000, "version": "v1.2.0"})";
  auto other = Parse(reordered);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_TRUE(other->Verify(trusted));

  struct Change {
    const char* what;
    void (*apply)(Manifest&);
    std::string error;
  } changes[] = {
      {"artifact size", [](Manifest& x) { x.artifacts["linux-amd64"].size = 43; },
       "manifest signature does not match its contents"},
      {"canary", [](Manifest& x) { x.canary.push_back("node-c"); }, "manifest signature does not match its contents"},
      {"signer", [](Manifest& x) { x.signer = "abc"; }, "manifest signer is not an ed25519 public key"},
      {"untrusted signer", [](Manifest& x) { x.signer = std::string(64, 'e'); },
       "manifest signed by eeeeeeeeeeeeeeee..., which this build does not trust"},
      {"sig", [](Manifest& x) { x.sig = x.sig.substr(2); }, "manifest signature is malformed"},
  };
  for (const auto& c : changes) {
    Manifest changed = m;
    c.apply(changed);
    auto v = changed.Verify(trusted);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().Text(), c.error) << c.what;
  }
  auto none = m.Verify({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no release key is trusted by this build, so no update can be verified");
  Manifest short_key;
  EXPECT_EQ(short_key.Sign("short").error().Text(), "release key must be 32 bytes, got 5");
}

TEST(ReleaseManifest, ParseFailures) {
  EXPECT_TRUE(Parse("{").error().Text().starts_with("release manifest is not valid JSON: "));
  EXPECT_TRUE(Parse(R"({"version": 5})").error().Text().starts_with("release manifest is not valid JSON: "));
  EXPECT_EQ(Parse(R"({"released": 5})").error().Text(), "release manifest names no version");
  // A number that is no 64-bit integer is refused, not cut or wrapped.
  for (const char* bad : {R"({"version": "v1.0.0", "released": 1e300})", R"({"version": "v1.0.0", "released": 1.5})",
                          R"({"version": "v1.0.0", "soakSecs": 18446744073709551615})",
                          R"({"version": "v1.0.0", "artifacts": {"x": {"size": -1e19}}})"}) {
    auto m = Parse(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().Text().starts_with("release manifest is not valid JSON: ")) << m.error().Text();
  }
  auto widest = Parse(R"({"version": "v1.0.0", "released": 9223372036854775807, "soakSecs": -9223372036854775808})");
  ASSERT_TRUE(widest) << widest.error().Text();
  EXPECT_EQ(widest->released, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(widest->soakSecs, std::numeric_limits<std::int64_t>::min());
}

TEST(ReleaseManifest, NewestVerifiedVersion) {
  const auto trusted = Trusted();
  const std::string v100 = Signed("v1.0.0").Marshal(), v110 = Signed("v1.1.0").Marshal();
  Manifest forged = Signed("v9.0.0");
  forged.released = 1;
  const std::vector<std::vector<std::string>> orders = {{v100, v110}, {v110, v100}, {v100, forged.Marshal(), v110, "{"}};
  for (const auto& list : orders) EXPECT_EQ(newestVersion(list, trusted), "v1.1.0");
  const std::vector<std::string> both = {v100, v110};
  EXPECT_EQ(newestVersion(both, {}), "");
}

}  // namespace
}  // namespace kestrune::update

#include "engine/update/update.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::update {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kSpace = " \t\r\n\v\f";

bool ParseCount(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The field under key when it has type T's JSON type; a wrong type fails.
template <typename T>
base::Result<void> Field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  try {
    out = it->get<T>();
  } catch (const json::exception& e) {
    return base::Errorf("{}: {}", key, e.what());
  }
  return base::Ok();
}

// A whole number that fits: a fraction, an exponent or a value past 64 bits
// fails rather than being cut or wrapped into another number.
template <>
base::Result<void> Field(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
  } else {
    return base::Errorf("{}: {} is not a 64-bit integer", key, it->dump());
  }
  return base::Ok();
}

}  // namespace

std::string Manifest::SigPayload() const {
  std::vector<std::string> sorted = canary;
  std::sort(sorted.begin(), sorted.end());
  std::string out(kSigTag);
  out += fmt::format("\nversion={}\nreleased={}\nsoak={}\ncanary={}", version, released, soakSecs,
                     fmt::join(sorted, ","));
  for (const auto& [name, a] : artifacts) {
    out += fmt::format("\nart[{}]={}|{}|{}|{}", name.size(), name, a.blob, a.sha256, a.size);
  }
  return out;
}

base::Result<void> Manifest::Sign(std::string_view seed) {
  if (seed.size() != keys::kSeedSize) {
    return base::Errorf("release key must be {} bytes, got {}", keys::kSeedSize, seed.size());
  }
  auto pair = keys::KeypairFromSeed(seed);
  if (!pair) return std::unexpected(pair.error());
  signer = util::ToHex(pair->PublicKey);
  sig.clear();
  auto s = keys::SignOp(seed, SigPayload());
  if (!s) return std::unexpected(s.error());
  sig = util::ToHex(*s);
  return base::Ok();
}

base::Result<void> Manifest::Verify(std::span<const std::string> trusted) const {
  if (trusted.empty()) return base::Errorf("no release key is trusted by this build, so no update can be verified");
  auto pub = util::FromHex(signer);
  if (!pub || pub->size() != keys::kPublicKeySize) return base::Errorf("manifest signer is not an ed25519 public key");
  const bool known = std::any_of(trusted.begin(), trusted.end(), [&](const std::string& k) {
    auto key = util::FromHex(base::Trim(k, kSpace));
    return key && key->size() == keys::kPublicKeySize && *key == *pub;
  });
  if (!known) {
    const std::string shown = signer.size() > 16 ? signer.substr(0, 16) + "..." : signer;
    return base::Errorf("manifest signed by {}, which this build does not trust", shown);
  }
  auto s = util::FromHex(sig);
  if (!s || s->size() != keys::kSignatureSize) return base::Errorf("manifest signature is malformed");
  if (!keys::VerifyOp(*pub, SigPayload(), *s)) return base::Errorf("manifest signature does not match its contents");
  return base::Ok();
}

std::string Manifest::Marshal() const {
  ordered_json arts = ordered_json::object();
  for (const auto& [name, a] : artifacts) {
    arts[name] = ordered_json{{"blob", a.blob}, {"sha256", a.sha256}, {"size", a.size}};
  }
  ordered_json j;
  j["version"] = version;
  j["released"] = released;
  j["artifacts"] = std::move(arts);
  if (!canary.empty()) j["canary"] = canary;
  if (soakSecs != 0) j["soakSecs"] = soakSecs;
  j["signer"] = signer;
  j["sig"] = sig;
  auto compact = base::GoJSON(j);  // integers and strings only: never fails
  return base::GoJSONIndent(compact ? *compact : std::string(), "  ");
}

base::Result<Manifest> Parse(std::string_view bytes) {
  json j = json::parse(bytes, nullptr, false);
  auto bad = [](std::string why) {
    return base::Wrapf(base::Error(std::move(why)), "release manifest is not valid JSON");
  };
  if (j.is_discarded()) return bad("the text does not decode");
  if (!j.is_object()) return bad("not an object");
  Manifest m;
  for (auto r : {Field(j, "version", m.version), Field(j, "released", m.released), Field(j, "canary", m.canary),
                 Field(j, "soakSecs", m.soakSecs), Field(j, "signer", m.signer), Field(j, "sig", m.sig)}) {
    if (!r) return bad(r.error().Text());
  }
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return bad("artifacts: not an object");
    for (const auto& [name, a] : it->items()) {
      if (!a.is_object()) return bad("artifacts: " + name + " is not an object");
      Artifact art;
      for (auto r : {Field(a, "blob", art.blob), Field(a, "sha256", art.sha256), Field(a, "size", art.size)}) {
        if (!r) return bad(r.error().Text());
      }
      m.artifacts[name] = std::move(art);
    }
  }
  if (m.version.empty()) return base::Errorf("release manifest names no version");
  return m;
}

base::Result<Version> ParseVersion(std::string_view text) {
  auto fail = [&] { return base::Errorf("{} is not a vMAJOR.MINOR.PATCH version", base::Quote(text)); };
  std::string_view s = base::Trim(text, kSpace);
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v{.text = std::string(text)};
  if (auto cut = s.find_first_of("-+"); cut != std::string_view::npos) {
    v.pre = std::string(s.substr(cut + 1));
    s = s.substr(0, cut);
  }
  std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    if (!ParseCount(s.substr(0, dot), *parts[i])) return fail();
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return v;
}

base::Result<bool> Upgradeable(std::string_view running, std::string_view candidate) {
  auto run = ParseVersion(running);
  if (!run) {
    return base::Errorf(
        "this build reports version {}, which is not a release version -- auto-update only moves between released "
        "builds",
        base::Quote(running));
  }
  auto cand = ParseVersion(candidate);
  if (!cand) return base::Errorf("release manifest names version {}, which is not a release version", base::Quote(candidate));
  auto older = [&] {
    return base::Errorf("release manifest names {}, older than the running {}; auto-update does not go backwards",
                        candidate, running);
  };
  const std::int64_t a[] = {run->major, run->minor, run->patch}, b[] = {cand->major, cand->minor, cand->patch};
  for (int i = 0; i < 3; ++i) {
    if (b[i] > a[i]) return true;
    if (b[i] < a[i]) return older();
  }
  if (cand->pre == run->pre) return false;
  if (cand->pre.empty()) return true;
  if (!run->pre.empty() && cand->pre > run->pre) return true;
  return older();
}

std::string newestVersion(std::span<const std::string> manifests, std::span<const std::string> trusted) {
  std::string newest;
  for (const auto& text : manifests) {
    auto m = Parse(text);
    if (!m || !m->Verify(trusted) || !ParseVersion(m->version)) continue;
    if (newest.empty()) {
      newest = m->version;
    } else if (auto up = Upgradeable(newest, m->version); up && *up) {
      newest = m->version;
    }
  }
  return newest;
}

bool staleAgainst(std::string_view version, std::string_view latest) {
  if (version.empty() || latest.empty() || version == latest) return false;
  auto up = Upgradeable(version, latest);
  return up && *up;
}

}  // namespace kestrune::update

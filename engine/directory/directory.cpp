/*
 * Turns entries into signed requests and a directory's answer back into checked entries. Canonical
 * fixes the bytes that Publish signs and Verify checks, so both must keep using it. Publish and
 * Unpublish build their JSON with Body and pass the result of Send through Answer, while List
 * decodes what Send kept and runs ReadEntry and Verify on each item. A malformed answer fails the
 * whole list; a bad key, id or signature only marks its own entry.
 */
#include "engine/directory/directory.h"

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/http/client.h"
#include "base/json_body.h"
#include "base/utf8.h"
#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::directory {

namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 10s;
constexpr std::size_t kErrorBodyLimit = 200;
constexpr std::size_t kListBodyLimit = 4 << 20;

std::string Trimmed(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string StatusLine(const base::http::ClientResponse& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

bool Success(int status) { return status >= 200 && status <= 299; }

// Sends one request under the time bound, keeping at most limit bytes of the
// answer's body; what lies beyond is never read.
base::Result<base::http::ClientResponse> Send(std::string method, std::string url, std::string body, std::size_t limit) {
  base::http::ClientRequest req{.method = std::move(method), .url = std::move(url), .body = std::move(body)};
  req.timeout = kRequestTimeout;
  if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  std::string kept;
  req.on_body = [&](std::string_view chunk) {
    // kept never grows past limit, so the subtraction cannot wrap. With a limit of 200 and 150
    // bytes kept, a chunk of 100 adds 50, and the false returned then ends the reading.
    kept.append(chunk.substr(0, limit - kept.size()));
    return kept.size() < limit;
  };
  auto r = base::http::Do(req);
  if (!r) return r;
  // The chunks went to on_body, so the body that Answer and List read is put in place here.
  r->body = std::move(kept);
  return r;
}

// A publish or withdraw request's answer: success for 2xx, else the status
// line and the start of the body.
base::Result<void> Answer(base::Result<base::http::ClientResponse> r) {
  if (!r) return std::unexpected(r.error());
  if (Success(r->status)) return base::Ok();
  return base::Errorf("the directory answered {}: {}", StatusLine(*r), base::TrimSpace(r->body));
}

base::Result<std::string> Body(const nlohmann::ordered_json& v) { return base::GoJSON(v); }

std::unexpected<base::Error> Unreadable(std::string_view what) {
  return base::Errorf("reading the directory's list: {}", what);
}

// The member key of obj (matched without case), as a T; absent or null gives T's zero.
template <typename T>
base::Result<T> Member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindFold(obj, key);
  if (v == nullptr || v->is_null()) return T{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (v->is_string()) return v->get<std::string>();
  } else {
    // A value held as a float fails, even a whole one such as 3.0.
    if (v->is_number_integer()) return v->get<T>();
  }
  return Unreadable(fmt::format("{} is a {}", base::GoJSONString(key), v->type_name()));
}

base::Result<Entry> ReadEntry(const nlohmann::json& obj) {
  // Null is let through as an entry without members, which List relies on for items that carry
  // none.
  if (!obj.is_null() && !obj.is_object()) return Unreadable("an entry is not an object");
  Entry e;
  auto fill = [&](std::string& field, std::string_view key) -> base::Result<void> {
    auto v = Member<std::string>(obj, key);
    if (!v) return std::unexpected(v.error());
    field = std::move(*v);
    return base::Ok();
  };
  // The first pair spells out its type because the braced ones after it cannot be deduced and are
  // converted to it. Reading stops at the first member of the wrong type.
  for (auto [field, key] : {std::pair<std::string*, std::string_view>{&e.NodeID, "node_id"},
                            {&e.Library, "library"}, {&e.Description, "description"}, {&e.Address, "address"}}) {
    if (auto r = fill(*field, key); !r) return std::unexpected(r.error());
  }
  auto nodes = Member<std::int64_t>(obj, "nodes");
  auto at = Member<std::int64_t>(obj, "published_at");
  if (!nodes) return std::unexpected(nodes.error());
  if (!at) return std::unexpected(at.error());
  e.Nodes = *nodes;
  e.PublishedAt = *at;
  return e;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Entry& e) {
  j = {{"node_id", e.NodeID},   {"library", e.Library}, {"description", e.Description},
       {"address", e.Address},  {"nodes", e.Nodes},     {"published_at", e.PublishedAt}};
}

void to_json(nlohmann::ordered_json& j, const Listed& l) {
  j = {{"entry", l.Entry}, {"verified", l.Verified}};
  if (!l.Problem.empty()) j["problem"] = l.Problem;
}

std::string Canonical(const Entry& e) {
  // This json type keeps its keys in a sorted map, so the order written here does not matter.
  // Adding, dropping or renaming a key does: it changes the signed bytes, and signatures made
  // before would no longer verify.
  const nlohmann::json sorted = {{"address", e.Address},   {"description", e.Description},
                                 {"library", e.Library},   {"node_id", e.NodeID},
                                 {"nodes", e.Nodes},       {"published_at", e.PublishedAt}};
  // Only NaN or infinite numbers fail, and an entry holds neither.
  return base::GoJSON(sorted).value();
}

std::string NodeIDOf(std::string_view public_key) { return keys::Fingerprint(public_key); }

base::Result<void> Verify(const Entry& e, std::string_view pubkey_hex, std::string_view sig_hex) {
  const auto key = util::FromHex(pubkey_hex);
  // The lengths are checked as well as the hex, so VerifyOp is given only a key and a signature of
  // the right size.
  if (!key || key->size() != keys::kPublicKeySize) return base::Errorf("bad public key");
  const auto sig = util::FromHex(sig_hex);
  if (!sig || sig->size() != keys::kSignatureSize) return base::Errorf("bad signature");
  // Ties the key to the entry. Without this check, an entry naming one node but signed with
  // another node's key would pass, since its signature does match the key sent along.
  if (NodeIDOf(*key) != e.NodeID) return base::Errorf("node id is not the hash of the key");
  if (!keys::VerifyOp(*key, Canonical(e), *sig)) return base::Errorf("signature does not verify");
  return base::Ok();
}

base::Result<void> Publish(std::string_view base, Entry e, std::string_view seed, std::string_view public_key) {
  const std::string id = NodeIDOf(public_key);
  // The id is part of the signed bytes, so it must be filled in before Canonical runs; set
  // afterwards, it would leave a signature over an empty node_id that Verify rejects.
  if (e.NodeID.empty()) e.NodeID = id;
  if (e.NodeID != id) return base::Errorf("the entry's node id is not this node's");
  auto sig = keys::SignOp(seed, Canonical(e));
  if (!sig) return std::unexpected(sig.error());
  // The entry travels in to_json's key order, not the signed one, so a receiver has to rebuild the
  // canonical form from the fields before checking sig.
  auto body = Body({{"entry", e}, {"pubkey", util::ToHex(public_key)}, {"sig", util::ToHex(*sig)}});
  if (!body) return std::unexpected(body.error());
  return Answer(Send("PUT", Trimmed(base) + "/v1/dir/" + e.NodeID, std::move(*body), kErrorBodyLimit));
}

base::Result<void> Unpublish(std::string_view base, std::string_view seed, std::string_view public_key,
                             base::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  // The signature covers this plain text, not JSON: at 1700000000000 ms the signed bytes are
  // "unpublish:1700000000000".
  const std::string nonce = fmt::format("unpublish:{}", ms);
  auto sig = keys::SignOp(seed, nonce);
  if (!sig) return std::unexpected(sig.error());
  auto body = Body({{"nonce", nonce}, {"pubkey", util::ToHex(public_key)}, {"sig", util::ToHex(*sig)}});
  if (!body) return std::unexpected(body.error());
  return Answer(Send("DELETE", Trimmed(base) + "/v1/dir/" + NodeIDOf(public_key), std::move(*body), kErrorBodyLimit));
}

base::Result<std::vector<Listed>> List(std::string_view base) {
  auto r = Send("GET", Trimmed(base) + "/v1/dir", "", kListBodyLimit);
  if (!r) return std::unexpected(r.error());
  // Leaves the body out of the error, unlike Answer, as up to 4 MiB of it may have been kept here.
  if (!Success(r->status)) return base::Errorf("the directory answered {}", StatusLine(*r));
  // A longer answer is cut at the limit and so fails here as JSON.
  auto doc = base::DecodeJSON(r->body);
  if (!doc) return base::Wrapf(doc.error(), "reading the directory's list");
  if (!doc->is_object()) return Unreadable("the answer is not an object");
  const nlohmann::json* entries = base::FindFold(*doc, "entries");
  std::vector<Listed> out;
  // A missing or null "entries" counts as an empty directory, not as an error.
  if (entries == nullptr || entries->is_null()) return out;
  if (!entries->is_array()) return Unreadable("\"entries\" is not an array");
  for (const nlohmann::json& item : *entries) {
    if (!item.is_null() && !item.is_object()) return Unreadable("an entry is not an object");
    // An item that is null or has no "entry" still gives a row: its Entry keeps the default
    // values, and Verify then supplies the problem. A null item has no key either, so it is listed
    // with "bad public key".
    const nlohmann::json* obj = item.is_object() ? base::FindFold(item, "entry") : nullptr;
    auto e = ReadEntry(obj == nullptr ? nlohmann::json() : *obj);
    if (!e) return std::unexpected(e.error());
    const nlohmann::json none;
    auto pubkey = Member<std::string>(item.is_object() ? item : none, "pubkey");
    auto sig = Member<std::string>(item.is_object() ? item : none, "sig");
    if (!pubkey) return std::unexpected(pubkey.error());
    if (!sig) return std::unexpected(sig.error());
    Listed l;
    l.Entry = std::move(*e);
    // A failed check does not end the loop, so one bad entry cannot hide the others.
    if (auto v = Verify(l.Entry, *pubkey, *sig); v) {
      l.Verified = true;
    } else {
      l.Problem = v.error().Text();
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace kestrune::directory

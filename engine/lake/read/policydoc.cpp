/*
 * Answers what a collection's named setting is, taking a policy document first and the
 * collection's newest manifest only when no document names the key. policyStrings, policyString
 * and policyObject each start with policyValue, which asks the installed source if there is one
 * and otherwise the map from loadPolicies. A document that was found but cleared ends the search,
 * so clearing hides the manifest's value too. The map, its head and the commit count sit in one
 * Policies part of the library's state, under one mutex that is released during reads.
 */
#include "engine/lake/read/policydoc_internal.h"

#include <mutex>
#include <utility>

#include "base/gofmt.h"
#include "engine/lake/tables/collection_internal.h"
#include "engine/lake/tables/commits_internal.h"
#include "engine/lake/read/delta_manifest.h"
#include "engine/lake/read/delta_manifest_internal.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/tables/members.h"
#include "engine/lake/tables/state_internal.h"
#include "engine/lake/tables/table_names.h"
#include "engine/repo/manifest.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kPolicyReadLimit = 10000;

// The library's policy documents as read at the policy collection's head,
// and the source tests put in their place.
struct Policies {
  explicit Policies(State&) {}
  std::mutex mu;  // guards source, head and docs
  PolicySource source;
  std::string head;
  // Points to a const map, so a caller can go on reading the one it got after a later load puts
  // another in its place.
  std::shared_ptr<const std::map<std::string, policyDoc>> docs;
  std::uint64_t commits = 0;  // the catalogue's commit count docs were read at; 0: none
};

Policies& policiesOf(State& st) { return st.Part<Policies>(); }

// Absent and null both succeed and leave *out as it was; false means the key holds some other
// type, which makes decodePolicyDoc reject the whole document.
bool textOrAbsent(const json& doc, const char* key, std::string* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

std::optional<policyDoc> decodePolicyDoc(const std::string& text) {
  // With exceptions off, broken text parses to a discarded value, which is no object and so ends
  // as none on the next line.
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  policyDoc p;
  if (!textOrAbsent(doc, "_id", &p.ID) || !textOrAbsent(doc, "coll", &p.Coll) || !textOrAbsent(doc, "key", &p.Key)) {
    return std::nullopt;
  }
  if (auto it = doc.find("value"); it != doc.end()) p.Value = *it;
  if (auto it = doc.find("cleared"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.Cleared = it->get<bool>();
  }
  return p;
}

std::string policyID(std::string_view collection, std::string_view key) {
  return std::string(collection) + "|" + std::string(key);
}

const json* manifestKey(const std::shared_ptr<const json>& raw, std::string_view key) {
  if (!raw || !raw->is_object()) return nullptr;
  auto it = raw->find(key);
  return it == raw->end() ? nullptr : &*it;
}

}  // namespace

// An empty function ends the override, and policyValue goes back to the documents. The cached
// documents are not touched either way.
void setPolicySource(repo::Repo& r, PolicySource f) {
  auto st = StateOf(r);
  auto& p = policiesOf(*st);
  std::lock_guard lk(p.mu);
  p.source = std::move(f);
}

std::string policyHeadOf(repo::Repo& r) {
  auto head = r.Catalog().ResolveRef(CollectionName(kPolicyCollection));
  return head ? *head : std::string();
}

std::shared_ptr<const std::map<std::string, policyDoc>> loadPolicies(repo::Repo& r) {
  // Read before the catalogue: a commit after this point shows as a new count.
  const std::uint64_t commits = catalogCommits(r);
  auto st = StateOf(r);
  auto& cache = policiesOf(*st);
  {
    std::lock_guard lk(cache.mu);
    if (cache.commits == commits) return cache.docs;
  }
  const std::string head = policyHeadOf(r);
  {
    std::lock_guard lk(cache.mu);
    // The count moved but the policy collection did not: some other commit raised it. Storing the
    // new count lets the next call return at the first check without resolving the head.
    if (!head.empty() && head == cache.head && cache.docs) {
      cache.commits = commits;
      return cache.docs;
    }
  }
  if (head.empty()) {
    std::lock_guard lk(cache.mu);
    cache.head.clear();
    cache.docs = nullptr;
    cache.commits = commits;
    return nullptr;
  }
  auto found = docFindCore(r, kPolicyCollection, json::object(), {}, 0, kPolicyReadLimit, false);
  // The case is known only by the error's text, so rewording that message where it is made would
  // end this retry.
  if (!found && found.error().Text().find("needs every member local") != std::string::npos) {
    FetchMissingMembers(r, CollectionName(kPolicyCollection));
    found = docFindCore(r, kPolicyCollection, json::object(), {}, 0, kPolicyReadLimit, false);
  }
  // The cache is left as it was, so a failed read is not remembered and the next call tries again.
  if (!found) return nullptr;
  auto docs = std::make_shared<std::map<std::string, policyDoc>>();
  for (const std::string& text : found->Docs) {
    auto p = decodePolicyDoc(text);
    if (!p || p->ID.empty()) continue;
    (*docs)[p->ID] = std::move(*p);
  }
  std::lock_guard lk(cache.mu);
  cache.head = head;
  cache.docs = docs;
  cache.commits = commits;
  return docs;
}

PolicyLookup policyValue(repo::Repo& r, std::string_view collection, std::string_view key) {
  if (collection == kPolicyCollection || collection == "subscribers.grants") return {};
  PolicySource src;
  {
    auto st = StateOf(r);
    auto& p = policiesOf(*st);
    std::lock_guard lk(p.mu);
    // Copied so that the source runs without the mutex held; a source that itself calls into
    // loadPolicies would otherwise lock it twice.
    src = p.source;
  }
  if (src) {
    auto v = src(r, collection, key);
    if (!v) return {};
    if (v->is_null()) return {.Found = true, .Value = std::nullopt};
    return {.Found = true, .Value = std::move(*v)};
  }
  auto docs = loadPolicies(r);
  if (!docs) return {};
  auto it = docs->find(policyID(collection, key));
  if (it == docs->end()) return {};
  if (it->second.Cleared) return {.Found = true, .Value = std::nullopt};
  return {.Found = true, .Value = it->second.Value};
}

std::vector<std::string> policyStrings(repo::Repo& r, std::string_view collection, std::string_view key) {
  std::vector<std::string> out;
  if (const PolicyLookup p = policyValue(r, collection, key); p.Found) {
    if (!p.Value || !p.Value->is_array()) return out;
    for (const json& e : *p.Value) {
      // One element of another type empties the whole list: ["a", 1] gives no texts, not "a".
      if (!e.is_string()) return {};
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  return stringList(latestManifestRaw(r, collection).get(), key);
}

std::string policyString(repo::Repo& r, std::string_view collection, std::string_view key) {
  if (const PolicyLookup p = policyValue(r, collection, key); p.Found) {
    return p.Value && p.Value->is_string() ? p.Value->get<std::string>() : std::string();
  }
  const json* v = manifestKey(latestManifestRaw(r, collection), key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<json> policyObject(repo::Repo& r, std::string_view collection, std::string_view key) {
  const PolicyLookup p = policyValue(r, collection, key);
  const json* v = nullptr;
  if (p.Found) {
    if (!p.Value) return std::nullopt;
    v = &*p.Value;
  } else {
    v = manifestKey(latestManifestRaw(r, collection), key);
  }
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return *v;
}

}  // namespace kestrune::lake

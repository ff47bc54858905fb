#pragma once
// Collection policies: named settings of a collection, looked up in the
// policy documents of "collections.policy" before the same top-level key of
// the collection's newest manifest. The library keeps the documents while the
// policy collection's head is unchanged.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

inline constexpr std::string_view kPolicyCollection = "collections.policy";

// One policy document; its _id is the collection name, "|" and the key.
struct policyDoc {
  std::string ID{};
  std::string Coll{};
  std::string Key{};
  nlohmann::json Value{};  // null when cleared
  bool Cleared = false;
};

// The head of the policy collection; empty when there is none.
std::string policyHeadOf(repo::Repo& r);
// Every policy document by _id; none when the policy collection has no head
// or cannot be read (after one fetch of its missing members). Shared and
// never changed.
std::shared_ptr<const std::map<std::string, policyDoc>> loadPolicies(repo::Repo& r);

// What the policy documents say of the key: none when no document names it,
// a document's value otherwise (null when cleared). "collections.policy" and
// "subscribers.grants" never look at documents.
struct PolicyLookup {
  bool Found = false;
  std::optional<nlohmann::json> Value{};  // none when the document is cleared
};
PolicyLookup policyValue(repo::Repo& r, std::string_view collection, std::string_view key);

// The text elements of the policy's list: a document's value decoded as a
// list of texts (empty when it does not decode or is cleared), else the
// manifest list's texts in order.
std::vector<std::string> policyStrings(repo::Repo& r, std::string_view collection, std::string_view key);
// The policy's text; empty when it is none or no text.
std::string policyString(repo::Repo& r, std::string_view collection, std::string_view key);
// The policy's object (a document's value, else the manifest's key when not
// null); none when cleared, unset or not an object.
std::optional<nlohmann::json> policyObject(repo::Repo& r, std::string_view collection, std::string_view key);

}  // namespace kestrune::lake

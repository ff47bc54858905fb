#pragma once
// What of hotasync.h only the lake itself uses.

#include "engine/lake/read/hotasync.h"

namespace kestrune::lake {

class State;

using hotPair = std::pair<std::string, std::string>;  // id, document

// The SHA-256 hex of the sorted members joined by line feeds; empty for an
// empty list.
std::string memberSig(std::vector<std::string> members);
// memberSig of the members the committed manifest lists; empty when it
// cannot be read.
std::string committedSig(repo::Repo& r, const repo::TableResult& committed);
// memberSig of cachedCollectionMembers, made once per catalogue commit.
std::string cachedCollectionSig(repo::Repo& r, std::string_view collection);
// memberSig of the collection's cached member list.
std::string collectionSig(repo::Repo& r, std::string_view collection);
// False for collections whose reads need more than the newest row: field
// merge, counters (as manifest key or policy) and encrypted ones.
bool hotEligible(repo::Repo& r, std::string_view collection);

// The cached document, or empty for a miss.
std::string hotGet(repo::Repo& r, std::string_view collection, std::string_view id);
// Queues the pairs under sig, the signature of the member set in which they
// are the newest versions.
void hotFill(repo::Repo& r, std::string_view collection, const std::vector<hotPair>& pairs, std::string_view sig);
// Queues dropping the ids under sig, whatever the eligibility.
void hotEvict(repo::Repo& r, std::string_view collection, const std::vector<std::string>& ids,
              std::string_view sig);
// The cached document under exactly that signature; empty otherwise.
std::string hotMemGet(repo::Repo& r, std::string_view collection, std::string_view id, std::string_view sig);

namespace detail {
// Whether the library has a running worker.
bool hotHasWorker(repo::Repo& r);
bool hotHasWorker(State& st);
// The documents of the collection's entry (0 without one).
std::size_t hotEntrySize(repo::Repo& r, std::string_view collection);
}  // namespace detail

}  // namespace kestrune::lake

#pragma once
// The count of write commits to one database file.

#include <atomic>
#include <cstdint>
#include <memory>

namespace kestrune::util {

class Database;

// A number that grows with every write commit to db's file by any handle in
// this process, counted once the commit is visible to other connections:
// while it stays the same, nothing in the file has changed.
std::shared_ptr<const std::atomic<std::uint64_t>> CommitCounter(const Database& db);

}  // namespace kestrune::util

#pragma once
// Answers remembered across runs, keyed by the Fingerprint of the question
// text and kept in one JSON file ("answers.json" in the frame folder).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace zelt::question {

// One remembered answer. JSON keys, in this order: "version", "answer", "raw",
// "model", "at" (UTC, RFC 3339 with nanoseconds).
struct Cached {
  std::int64_t Version = 0;  // 1; entries of any other version are dropped at load
  std::string Answer;        // as shown to the user; never empty in a kept entry
  std::string Raw;           // the model's whole reply
  std::string Model;         // the configured answer model, may be empty
  base::Time At{};           // when it was remembered
};

// Safe for use from several tasks at once.
class Cache {
 public:
  // A memory-only cache when path is empty; otherwise the entries of the file
  // at path. A missing, unreadable or malformed file gives an empty cache.
  explicit Cache(std::string path);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The answer remembered for a question with the same fingerprint.
  std::optional<Cached> Lookup(std::string_view question) const;

  // Stores or replaces the answer of the question's fingerprint; an empty
  // question or answer stores nothing.
  void Remember(std::string_view question, std::string answer, std::string raw, std::string model);

  // Writes the file when anything changed since the last successful save.
  // After a failure the changes stay pending for the next call.
  base::Result<void> Save();

  std::size_t Len() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;  // guards entries_ and dirty_
  std::map<std::string, Cached> entries_;
  bool dirty_ = false;
};

}  // namespace zelt::question

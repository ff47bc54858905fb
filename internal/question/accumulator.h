#pragma once
// The merge state of one watch session: sightings of the same question become
// one entry, handed to answering once, when first seen whole.

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/question/question.h"

namespace zelt::question {

// Safe for use from several tasks at once; every result is a copy.
class Accumulator {
 public:
  Accumulator() = default;
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  // Merges the sightings in order and returns the entries that became whole
  // with this call and were never handed out before, in input order.
  std::vector<Merged> Add(const std::vector<Question>& sightings);

  // Trimmed, non-empty numbers of the whole entries, in creation order.
  std::vector<std::string> Captured() const;

  // Every entry: numbered ones ascending by number, then the rest in creation order.
  std::vector<Merged> All() const;

  // The entries of All that are not whole yet.
  std::vector<Merged> Pending() const;

 private:
  // The key of a recent entry whose text is nearly the same as q's, or empty.
  std::string nearbyKey(const Question& q) const;
  // An abbreviated sighting (number only) counts towards its entry, if any.
  void countAbbreviated(const Question& q);

  mutable std::mutex mu_;  // guards everything below
  std::unordered_map<std::string, Merged> byKey_;
  std::vector<std::string> order_;  // keys in creation order
  std::unordered_set<std::string> dispatched_;
};

}  // namespace zelt::question

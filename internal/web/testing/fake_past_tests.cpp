/*
 * Answers each read from public fields that a test fills in, or with the error set for that read.
 */
#include "internal/web/testing/fake_past_tests.h"

namespace zelt::web::testing {

base::Result<std::vector<store::Record>> FakePastTests::Questions(std::string_view scan_id) const {
  if (questions_error) return std::unexpected(*questions_error);
  auto it = questions.find(std::string(scan_id));
  // An unknown id is an empty list, not an error.
  if (it == questions.end()) return std::vector<store::Record>{};
  return it->second;
}

base::Result<std::vector<store::Summary>> FakePastTests::Summaries() const {
  if (summaries_error) return std::unexpected(*summaries_error);
  return summaries;
}

base::Result<std::vector<store::Timing>> FakePastTests::Timings(int limit) const {
  {
    // Recorded before the error check, so failed calls count too. The lock covers limits_ alone,
    // so set the other fields before threads read them.
    std::lock_guard lock(mu_);
    limits_.push_back(limit);
  }
  if (timings_error) return std::unexpected(*timings_error);
  // A limit of 0 or less returns everything.
  if (limit > 0 && static_cast<std::size_t>(limit) < timings.size()) {
    return std::vector<store::Timing>(timings.begin(), timings.begin() + limit);
  }
  return timings;
}

std::vector<int> FakePastTests::TimingLimits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

}  // namespace zelt::web::testing

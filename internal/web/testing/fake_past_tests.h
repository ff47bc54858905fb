#pragma once
// Past tests held in memory, standing in for the answer store.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/web/server.h"

namespace zelt::web::testing {

class FakePastTests final : public PastTests {
 public:
  // What the reads return; an error set here is returned instead.
  std::map<std::string, std::vector<store::Record>> questions;  // by test id
  std::vector<store::Summary> summaries;
  std::vector<store::Timing> timings;
  std::optional<base::Error> questions_error, summaries_error, timings_error;

  base::Result<std::vector<store::Record>> Questions(std::string_view scan_id) const override;
  base::Result<std::vector<store::Summary>> Summaries() const override;
  base::Result<std::vector<store::Timing>> Timings(int limit) const override;

  // The limits Timings was called with.
  std::vector<int> TimingLimits() const;

 private:
  mutable std::mutex mu_;  // guards limits_
  mutable std::vector<int> limits_;
};

}  // namespace zelt::web::testing

#include "internal/question/accumulator.h"

#include <algorithm>
#include <optional>

#include "internal/question/text.h"

namespace zelt::question {

namespace {

constexpr std::size_t kMinWords = 8;
constexpr double kMinSimilarity = 0.82;
constexpr std::size_t kRecentEntries = 3;

bool Mergeable(const Question& a, const Question& b) {
  auto x = text::TrimSpace(a.Number);
  auto y = text::TrimSpace(b.Number);
  return x == y || x.empty() || y.empty();
}

double Similarity(const std::unordered_set<std::string>& w, const std::unordered_set<std::string>& s) {
  std::size_t common = 0;
  for (const auto& word : w) common += s.count(word);
  if (common < kMinWords) return 0;
  return static_cast<double>(common) / static_cast<double>(w.size() + s.size() - common);
}

// A whole sighting always wins over a partial one; among equals, more choices,
// then the longer text.
bool Better(const Question& fresh, const Question& old) {
  if (fresh.Complete != old.Complete) return fresh.Complete;
  if (fresh.Choices.size() != old.Choices.size()) return fresh.Choices.size() > old.Choices.size();
  return fresh.Text.size() > old.Text.size();
}

void AddFrame(Merged& m, const Question& q) {
  if (!q.Frame.empty()) m.Frames.push_back(q.Frame);
}

std::optional<std::int64_t> KeyNumber(const std::string& key) {
  if (!key.starts_with("n:")) return std::nullopt;
  return text::Atoi(std::string_view(key).substr(2));
}

}  // namespace

std::string Accumulator::nearbyKey(const Question& q) const {
  if (order_.empty()) return "";
  const auto words = text::WordSet(q.Text);
  if (words.size() < kMinWords) return "";
  std::size_t checked = 0;
  for (auto it = order_.rbegin(); it != order_.rend() && checked < kRecentEntries; ++it, ++checked) {
    const Merged& entry = byKey_.at(*it);
    if (!Mergeable(entry, q)) continue;
    if (Similarity(words, text::WordSet(entry.Text)) >= kMinSimilarity) return *it;
  }
  return "";
}

void Accumulator::countAbbreviated(const Question& q) {
  if (text::TrimSpace(q.Number).empty()) return;
  auto it = byKey_.find(q.Key());
  if (it == byKey_.end()) return;
  Merged& m = it->second;
  ++m.Sightings;
  AddFrame(m, q);
  m.consider(q);
}

std::vector<Merged> Accumulator::Add(const std::vector<Question>& sightings) {
  std::lock_guard lock(mu_);
  std::vector<Merged> whole;
  for (const Question& q : sightings) {
    if (text::TrimSpace(q.Text).empty()) {
      countAbbreviated(q);
      continue;
    }
    std::string k = q.Key();
    if (!byKey_.contains(k)) {
      if (auto near = nearbyKey(q); !near.empty()) k = std::move(near);
    }
    auto it = byKey_.find(k);
    if (it != byKey_.end()) {
      Merged& m = it->second;
      m.consider(q);
      ++m.Sightings;
      AddFrame(m, q);
      if (Better(q, m)) {
        std::string answer = q.Answer.empty() ? m.Answer : q.Answer;
        std::string number = q.Number.empty() ? m.Number : q.Number;
        static_cast<Question&>(m) = q;
        m.Answer = std::move(answer);
        m.Number = std::move(number);
      } else if (m.Answer.empty() && !q.Answer.empty()) {
        m.Answer = q.Answer;
      }
    } else {
      Merged m;
      static_cast<Question&>(m) = q;
      m.Sightings = 1;
      AddFrame(m, q);
      m.consider(q);
      it = byKey_.emplace(k, std::move(m)).first;
      order_.push_back(k);
    }
    if (it->second.Complete && dispatched_.insert(k).second) whole.push_back(it->second);
  }
  return whole;
}

std::vector<std::string> Accumulator::Captured() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& k : order_) {
    const Merged& m = byKey_.at(k);
    auto n = text::TrimSpace(m.Number);
    if (m.Complete && !n.empty()) out.emplace_back(n);
  }
  return out;
}

std::vector<Merged> Accumulator::All() const {
  std::lock_guard lock(mu_);
  std::vector<const std::string*> keys;
  for (const auto& k : order_) keys.push_back(&k);
  std::stable_sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
    auto x = KeyNumber(*a);
    auto y = KeyNumber(*b);
    if (x && y) return *x < *y;
    return x.has_value() && !y.has_value();
  });
  std::vector<Merged> out;
  out.reserve(keys.size());
  for (const auto* k : keys) out.push_back(byKey_.at(*k));
  return out;
}

std::vector<Merged> Accumulator::Pending() const {
  std::vector<Merged> out;
  for (auto& m : All())
    if (!m.Complete) out.push_back(std::move(m));
  return out;
}

}  // namespace zelt::question

#include "engine/channel/hot.h"

#include <algorithm>

namespace kestrune::channel {

std::vector<Message> hot::pendingFor(const std::string& to, std::int64_t after) const {
  std::vector<Message> out;
  for (const auto& m : pending_) {
    if (m.To == to && m.Seq > after) out.push_back(m);
  }
  return out;
}

std::vector<std::string> hot::settle(const std::function<bool(const Message&)>& test) {
  std::vector<std::string> ids;
  auto keep = std::stable_partition(pending_.begin(), pending_.end(), [&](const Message& m) { return !test(m); });
  for (auto it = keep; it != pending_.end(); ++it) ids.push_back(it->ID);
  pending_.erase(keep, pending_.end());
  return ids;
}

void hot::append(const std::vector<Message>& accepted) {
  ring_.insert(ring_.end(), accepted.begin(), accepted.end());
  while (ring_.size() > kRingSize) {
    ringFrom_ = ring_.front().RSeq;
    ring_.pop_front();
  }
}

std::vector<Message> hot::recent(std::int64_t after, std::size_t limit) const {
  std::vector<Message> out;
  for (const auto& m : ring_) {
    if (out.size() >= limit) break;
    if (m.RSeq > after) out.push_back(m);
  }
  return out;
}

}  // namespace kestrune::channel

#include "engine/invite/rendezvous.h"

#include <algorithm>

#include "base/env.h"
#include "base/net/net.h"
#include "engine/invite/constants.h"
#include "engine/keys/keys.h"

namespace kestrune::invite {

namespace {

void AddNew(std::vector<std::string>& list, std::string addr) {
  if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(std::move(addr));
}

}  // namespace

std::string MeetingKey(std::string_view key) { return keys::Sha1({kMeetLabel, key}); }

sync::PunchToken RendezvousToken(std::string_view invite_token) {
  std::uint32_t h = 2166136261u;
  for (std::string_view part : {kPunchLabel, invite_token}) {
    for (char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
  }
  return h;
}

std::vector<Contact> Contacts(const std::vector<std::string>& addrs) {
  std::vector<Contact> out;
  for (const std::string& a : addrs) {
    auto hp = base::net::SplitHostPort(a);
    if (!hp) continue;
    auto port = base::Atoi(hp->Port);
    if (port && *port > 0) out.push_back({hp->Host, static_cast<int>(*port)});
  }
  return out;
}

void MeetAnnounce(Meet* d, std::string_view key, int port) {
  if (d == nullptr || key.empty() || port <= 0) return;
  (void)d->Lookup(MeetingKey(key), port);
}

std::vector<std::string> MeetLookup(Meet* d, std::string_view key) {
  if (d == nullptr || key.empty()) return {};
  std::vector<std::string> out;
  for (const MeetPeer& p : d->Lookup(MeetingKey(key), 0)) {
    if (p.Port > 0 && !p.Host.empty()) AddNew(out, base::net::JoinHostPort(p.Host, p.Port));
  }
  return out;
}

base::Result<void> DHTMeet::Announce(const std::string& key, const std::string& addr) {
  if (!d_) return base::Errorf("no DHT");
  auto hp = base::net::SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  const int port = static_cast<int>(base::Atoi(hp->Port).value_or(0));
  if (!booted_ && !contacts_.empty()) {
    (void)d_->Bootstrap(invite::Contacts(contacts_));
    booted_ = true;
  }
  MeetAnnounce(d_.get(), key, port);
  return base::Ok();
}

base::Result<std::vector<std::string>> DHTMeet::Lookup(const std::string& key) {
  if (!d_) return base::Errorf("no DHT");
  return MeetLookup(d_.get(), key);
}

base::Result<void> Multi::Announce(const std::string& key, const std::string& addr) {
  if (members_.empty()) return base::Errorf("no rendezvous");
  bool any = false;
  base::Result<void> last = base::Ok();
  for (const auto& m : members_) {
    auto r = m->Announce(key, addr);
    if (r) {
      any = true;
    } else {
      last = std::move(r);
    }
  }
  return any ? base::Ok() : last;
}

base::Result<std::vector<std::string>> Multi::Lookup(const std::string& key) {
  std::vector<std::string> out;
  std::optional<base::Error> last;
  for (const auto& m : members_) {
    auto r = m->Lookup(key);
    if (!r) {
      last = r.error();
      continue;
    }
    for (std::string& a : *r) AddNew(out, std::move(a));
  }
  if (out.empty() && last) return std::unexpected(*last);
  return out;
}

std::string Multi::Name() const {
  std::string out;
  for (std::size_t i = 0; i < members_.size(); ++i) out += (i == 0 ? "" : " and ") + members_[i]->Name();
  return out;
}

}  // namespace kestrune::invite

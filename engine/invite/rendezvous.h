#pragma once
// Meeting points: where a joining node that cannot reach the inviting node
// leaves its public UDP mapping, under a key both derive from the link's
// invite token; and the punch token both derive from the same token.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/sync/intro.h"

namespace kestrune::invite {

// A meeting point.
class Rendezvous {
 public:
  virtual ~Rendezvous() = default;
  // Leaves addr (an address text) under key.
  virtual base::Result<void> Announce(const std::string& key, const std::string& addr) = 0;
  // The address texts left under key.
  virtual base::Result<std::vector<std::string>> Lookup(const std::string& key) = 0;
  // A name for messages.
  virtual std::string Name() const = 0;
};

struct Contact {
  std::string Host;
  int Port = 0;
};

struct MeetPeer {
  std::string Host;
  int Port = 0;
  std::string NodeID;
};

// A DHT with 20-byte keys, as a meeting point needs it.
class Meet {
 public:
  virtual ~Meet() = default;
  virtual base::Result<void> Bootstrap(const std::vector<Contact>& contacts) = 0;
  // The peers under key; a port above 0 also announces this node there at that port.
  virtual std::vector<MeetPeer> Lookup(std::string_view key, int port) = 0;
};

// The meeting key of a key text: SHA-1 of kMeetLabel and the text (20 bytes).
std::string MeetingKey(std::string_view key);
// The punch token of an invite token: 32-bit FNV-1a of kPunchLabel and the token.
sync::PunchToken RendezvousToken(std::string_view invite_token);

// The address texts among addrs whose port is a number above 0, in order.
std::vector<Contact> Contacts(const std::vector<std::string>& addrs);

// Announces this node at port under the meeting key of key; does nothing
// without a DHT, a key or a port above 0.
void MeetAnnounce(Meet* d, std::string_view key, int port);
// The address texts (IPv6 hosts in brackets) of the peers under the meeting
// key of key, first occurrence kept; none without a DHT or a key.
std::vector<std::string> MeetLookup(Meet* d, std::string_view key);

// The meeting point on a DHT. One join uses it at a time.
class DHTMeet final : public Rendezvous {
 public:
  // d may be null: then both operations fail with "no DHT".
  explicit DHTMeet(std::shared_ptr<Meet> d, std::vector<std::string> contacts = {})
      : d_(std::move(d)), contacts_(std::move(contacts)) {}
  // Bootstraps from the contacts first, once, ignoring the outcome.
  base::Result<void> Announce(const std::string& key, const std::string& addr) override;
  base::Result<std::vector<std::string>> Lookup(const std::string& key) override;
  std::string Name() const override { return "the circle's DHT"; }

  const std::shared_ptr<Meet>& D() const { return d_; }
  const std::vector<std::string>& Contacts() const { return contacts_; }

 private:
  std::shared_ptr<Meet> d_;
  std::vector<std::string> contacts_;
  bool booted_ = false;
};

// Several meeting points used together.
class Multi final : public Rendezvous {
 public:
  explicit Multi(std::vector<std::shared_ptr<Rendezvous>> members) : members_(std::move(members)) {}
  // Succeeds when one member does; else the last member's failure ("no
  // rendezvous" without members).
  base::Result<void> Announce(const std::string& key, const std::string& addr) override;
  // Every member's addresses, first occurrence kept; the last failure only
  // when nothing was found.
  base::Result<std::vector<std::string>> Lookup(const std::string& key) override;
  // The members' names joined by " and ".
  std::string Name() const override;

  const std::vector<std::shared_ptr<Rendezvous>>& Members() const { return members_; }

 private:
  std::vector<std::shared_ptr<Rendezvous>> members_;
};

}  // namespace kestrune::invite

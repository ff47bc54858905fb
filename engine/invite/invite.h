#pragma once
// Invitation links ("lirso://host:port/library?dht=…&inv=…&udp=…#node-id"),
// reply codes ("lirso-reply://udp-mapping/node-id#punch-token") and the
// invite tokens a node issued, kept in its store folder's "invites.json".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/sync/intro.h"

namespace kestrune::invite {

// A parsed invitation link.
struct Invite {
  std::string Host{};  // without brackets
  int Port = 0;      // 1 to 65535
  std::string Library{};
  std::string NodeID{};
  std::string UDP{};     // the inviting node's public UDP mapping as an address text, or ""
  std::string Secret{};  // the invite token, or ""
  std::vector<std::string> DHT{};  // DHT contacts as address texts
};

// The link text; the query holds only the non-empty values, keys in the
// order dht, inv, udp.
std::string FormatMeet(std::string_view host, int port, std::string_view library, std::string_view node_id,
                       std::string_view udp, std::string_view secret, const std::vector<std::string>& dht);
// FormatMeet with no UDP mapping, token or contacts.
std::string Format(std::string_view host, int port, std::string_view library, std::string_view node_id);
// The link's parts; no failure text holds the invite token.
base::Result<Invite> Parse(std::string_view text);

// A parsed reply code.
struct Reply {
  std::string Addr;  // the joiner's public UDP mapping as written (IPv6 in brackets)
  std::string NodeID;
  sync::PunchToken Token = 0;
};
// The reply code text of a joiner's mapping (an address text), node id and punch token.
std::string FormatReply(std::string_view udp, std::string_view node_id, sync::PunchToken token);
base::Result<Reply> ParseReply(std::string_view text);

// One issued invite token as "invites.json" holds it.
struct issued {
  std::string Secret;  // 32 lower-case hex digits
  std::int64_t At = 0;  // milliseconds since the Unix epoch
  bool Used = false;    // written only when true; nothing sets it
};

// A new invite token, recorded with the tokens still valid in the store
// folder ".lirso" of the library folder, which must exist. The file is
// written whole at mode 0600; issues for one store folder, from any thread
// or process, run one at a time.
base::Result<std::string> Issue(const std::string& library_folder, base::Clock& clock = *base::SystemClock());
// The recorded tokens younger than 24 hours; a missing, unreadable or
// malformed file reads as none.
std::vector<issued> readIssued(const std::string& library_folder, base::Clock& clock = *base::SystemClock());

// What presenting an invite token to the node that keeps library_folder came to.
enum class Redeemed {
  kAdmitted,  // issued there, younger than 24 hours and unused: now marked used
  kUsed,      // it admitted a node already
  kUnknown,   // never issued there, or older than 24 hours
};
// Takes a token, so that each issued token admits one node, once. The mark
// is written as Issue writes the file, under the same lock; a token that
// cannot be marked admits none.
Redeemed Redeem(const std::string& library_folder, std::string_view token, base::Clock& clock = *base::SystemClock());
// Why a token did not admit, as a peer server's refusal gives it; "" when it did.
std::string_view RefusalOf(Redeemed r);

// Whether this node offers its library to guests: it published the library's
// entry in the public directory and has not withdrawn it. The entry as
// published is kept in the store folder's "published.json" until then.
base::Result<void> MarkPublished(const std::string& library_folder, std::string_view entry_json);
base::Result<void> MarkWithdrawn(const std::string& library_folder);
bool Published(const std::string& library_folder);

}  // namespace kestrune::invite

#pragma once
// The connection guard: for every new connection to one of the node's
// listening ports, whether it is admitted. It keeps a policy file of allow
// and deny rules with three limits, caps the connections open per source,
// bans a stranger that opens new connections too fast and remembers why it
// refused whom. Deny wins over allow, a non-empty allow list admits only what
// it names, and a loopback source is always admitted.
//
// One guard serves every port: the peer server holds it as a
// sync::AccessGuard, the node API through its accept hook.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/sync/server.h"

namespace kestrune::access {

// The limits that a value below 1 stands for.
inline constexpr int kDefaultMaxConnsPerIP = 64;
inline constexpr int kDefaultRatePerMinute = 120;
inline constexpr int kDefaultBanMinutes = 10;

// The policy file, and the policy the statistics show.
struct Policy {
  std::vector<std::string> allow;  // canonical entries, unique, sorted
  std::vector<std::string> deny;
  std::int64_t maxConnsPerIP = 0;  // below 1: kDefaultMaxConnsPerIP
  std::int64_t ratePerMinute = 0;  // below 1: kDefaultRatePerMinute
  std::int64_t banMinutes = 0;     // below 1: kDefaultBanMinutes
  std::string note;
};

// The refusals of one source.
struct Denial {
  std::int64_t count = 0;
  std::int64_t last = 0;  // ms since the Unix epoch
  std::string reason;
};

// What the access routes show.
struct Stats {
  std::map<std::string, std::int64_t> open;  // connections open per source
  std::map<std::string, std::int64_t> bans;  // running bans, their end in ms since the epoch
  std::map<std::string, Denial> denied;
  access::Policy policy;
  std::string path;
};

// The policy as the file holds it: keys in order, lists never null, note
// left out when empty.
nlohmann::ordered_json PolicyJSON(const Policy& p);
// Stats with the defaults, as the access routes answer.
nlohmann::ordered_json StatsJSON(const Stats& s);

// The canonical form of a rule entry: an IP address, a CIDR network (its
// address masked), an alias (loopback, lan, tailscale; lower case) or
// "node:" and an id prefix of at least eight characters (lower case).
base::Result<std::string> Normalize(std::string_view entry);

// The source of a remote address: its host, without brackets; the whole text
// when it has no port.
std::string SourceOf(std::string_view remote);

// Whether host (brackets trimmed) is an address in 127.0.0.0/8 or ::1.
bool IsLoopbackIP(std::string_view host);

class Guard final : public sync::AccessGuard {
 public:
  // A guard of the policy file at path, loaded at the first use; the clock
  // times windows, bans, vouches and the reload check.
  explicit Guard(std::string path, std::shared_ptr<base::Clock> clock = base::SystemClock());
  ~Guard() override;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Where refusals are logged ("access: refused %s: %s", once a minute per source).
  void SetLogf(base::Logf log);
  // Sources the owner knows (a known peer's address): spared the rate limit
  // while the allow list is empty.
  void SetTrusted(std::function<bool(const std::string& source)> trusted);

  // Admits or refuses a new connection from remote. Admitted, the source's
  // open count is raised and Release lowers it again (once, from any task,
  // never under the guard's lock); refused, Reason says why.
  Admission Admit(const std::string& remote) override;
  // A listener that closes refused connections unwritten and releases each
  // admitted one when it is closed; nullptr passes ln through.
  std::unique_ptr<sync::ConnListener> Listener(std::unique_ptr<sync::ConnListener> ln) override;
  // Whether a peer that proved node_id may go on.
  Verdict NodeOK(const std::string& node_id) override;

  // The source counts as trusted for an hour, and its ban is lifted.
  void Vouch(const std::string& source);
  void VouchAddr(const std::string& remote);
  // A copy of the policy in force.
  access::Policy Policy();
  // Normalizes, sorts and writes the policy (replacing the file whole), then
  // loads it: in force when Save returns. The first bad entry fails and
  // nothing is written.
  base::Result<void> Save(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                          std::int64_t maxConnsPerIP, std::int64_t ratePerMinute, std::int64_t banMinutes,
                          const std::string& note);
  access::Stats Stats();
  // Lifts the source's ban; its minute count stays.
  void Unban(const std::string& source);

  // The entries of the maps that forget, for tests of their bounds.
  std::size_t TrackedForTest();

 private:
  struct State;
  // Runs at most once, then lowers the source's open count; a no-op once
  // the guard is gone.
  static std::function<void()> releaseOf(std::weak_ptr<State> st, std::string source);
  std::shared_ptr<State> st_;
};

}  // namespace kestrune::access

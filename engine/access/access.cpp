/*
 * Judges each new connection's source address against a policy compiled from a JSON file, and
 * counts what it lets in. The entry points that need the policy take the lock of one shared State,
 * have MaybeReload check the file's modification time, work on the maps there and leave through
 * State::Unlock, which logs queued lines once the lock is gone. Rule text passes through Normalize
 * both when Save writes it and when Compile loads it, so saved and hand-written entries match
 * alike. An admission raises its source's count and hands out a function that lowers it, which
 * GuardedListener ties to the life of the connection.
 */
#include "engine/access/access.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/json_body.h"
#include "base/json_fields.h"
#include "base/json_record.h"
#include "base/os_file.h"
#include "base/net/net.h"
#include "base/utf8.h"

namespace kestrune::access {

namespace {

using Time = base::Time;
using namespace std::chrono_literals;

constexpr std::size_t kDeniedKept = 500;
// One span serves as the rate window, the gap between two log lines about a source and the age at
// which Sweep drops either record, so changing it moves all three.
constexpr auto kWindow = 60s;
constexpr auto kReloadEvery = 2s;
constexpr auto kVouchFor = 1h;
// How often Admit sweeps the maps that forget: windows and log times older
// than a minute, ended bans and vouches.
constexpr auto kSweepEvery = 1s;

// An IPv4 address is kept in its own 4 bytes; a v4-mapped IPv6 address is
// taken as the IPv4 address it carries.
struct IP {
  // For IPv4 only the first 4 bytes carry the address and the rest are zero.
  std::array<unsigned char, 16> b{};
  bool v4 = false;

  int Bits() const { return v4 ? 32 : 128; }
  std::string String() const {
    char out[INET6_ADDRSTRLEN];
    inet_ntop(v4 ? AF_INET : AF_INET6, b.data(), out, sizeof out);
    return out;
  }
};

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::fill(ip.b.begin() + 4, ip.b.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

struct Net {
  IP base;  // masked
  int bits = 0;

  bool Contains(const IP& ip) const {
    if (ip.v4 != base.v4) return false;
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(ip.b.data(), base.b.data(), full) != 0) return false;
    // Must come before the masked compare: at /128 full is 16, and b[16] would lie past the array.
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (ip.b[full] & mask) == (base.b[full] & mask);
  }
  std::string String() const { return base.String() + "/" + std::to_string(bits); }
};

std::optional<Net> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  // Go reads an IPv4 network only in dotted form, never a mapped one.
  auto ip = ParseIP(addr);
  if (!ip || (ip->v4 && addr.find(':') != std::string_view::npos)) return std::nullopt;
  // At most three digits and nothing else, so that std::stoi below can neither throw nor overflow.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::stoi(std::string(len));
  if (bits > ip->Bits()) return std::nullopt;
  Net n{*ip, bits};
  // Clears the host bits, which Contains relies on and which gives a network one spelling. With
  // /12, byte 0 keeps 8 bits, byte 1 keeps 4 (mask 0xf0) and later bytes none.
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    n.base.b[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return n;
}

struct Alias {
  std::string_view name;
  std::vector<std::string_view> nets;
};

// The table is static and its views point at literals, so pointers from FindAlias and views taken
// from it stay valid for the whole run.
const std::vector<Alias>& Aliases() {
  static const std::vector<Alias> kAliases = {
      {"loopback", {"127.0.0.0/8", "::1/128"}},
      {"lan", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10"}},
      {"tailscale", {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}},
  };
  return kAliases;
}

// Compares exactly, so the caller passes lower case: Normalize lowers the entry first, and Compile
// passes text that Normalize returned.
const Alias* FindAlias(std::string_view name) {
  for (const auto& a : Aliases()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

struct Rule {
  std::string raw;
  // Empty for a node rule, so Matching can never pick one for an address.
  std::vector<Net> nets;
  std::string node;  // a node rule's id prefix
};

// Entries that Normalize refuses are left out, so one bad line in a hand-edited file does not cost
// the others.
std::vector<Rule> Compile(const std::vector<std::string>& entries) {
  std::vector<Rule> rules;
  for (const auto& e : entries) {
    auto canon = Normalize(e);
    if (!canon) continue;
    Rule r{*canon, {}, {}};
    if (canon->starts_with("node:")) {
      r.node = canon->substr(5);
      rules.push_back(std::move(r));
      continue;
    }
    std::vector<std::string> expanded;
    if (const Alias* a = FindAlias(*canon)) {
      expanded.assign(a->nets.begin(), a->nets.end());
    } else {
      expanded.push_back(*canon);
    }
    for (auto& x : expanded) {
      if (x.find('/') == std::string::npos) x += x.find(':') != std::string::npos ? "/128" : "/32";
      if (auto n = ParseCIDR(x)) r.nets.push_back(*n);
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// Returns the first match in list order, which decides only the rule named in the reason. The
// pointer goes into rules and lasts until Reload replaces that list.
const Rule* Matching(const std::vector<Rule>& rules, const IP& ip) {
  for (const auto& r : rules) {
    for (const auto& n : r.nets) {
      if (n.Contains(ip)) return &r;
    }
  }
  return nullptr;
}

// A mapped loopback address needs no case of its own, since ParseIP has already turned it into
// IPv4.
bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kOne;
}

std::int64_t Millis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Caps before the cast so that a huge value cannot wrap: 5000000000 gives 2147483647, while 0 or
// -3 gives the fallback.
int Limit(std::int64_t v, int fallback) { return v < 1 ? fallback : static_cast<int>(std::min<std::int64_t>(v, INT32_MAX)); }

// A JSON null passes the kind check along with objects. Field errors are asked for once, after the
// last field, and any of them rejects the whole policy. Entries are not checked here; Compile does
// that.
base::Result<access::Policy> DecodePolicy(std::string_view text) {
  auto j = base::DecodeJSON(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object() && !j->is_null()) {
    return base::Errorf("json: cannot unmarshal {} into the access policy", base::JSONKind(*j));
  }
  access::Policy p;
  base::FieldReader r(*j);
  r.Strings("allow", p.allow);
  r.Strings("deny", p.deny);
  r.Int("maxConnsPerIP", p.maxConnsPerIP);
  r.Int("ratePerMinute", p.ratePerMinute);
  r.Int("banMinutes", p.banMinutes);
  r.String("note", p.note);
  if (auto err = r.Err()) return std::unexpected(*err);
  return p;
}

// The modification time of path in ns, nullopt when it cannot be read.
std::optional<std::int64_t> ModTime(const std::string& path) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(base::FsPath(path), ec);
  if (ec) return std::nullopt;
  // Counted from the file clock's own epoch, which need not be the Unix one, so the value is good
  // only for comparing with another from this function.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::vector<std::string> Canonical(std::vector<std::string> list) {
  std::vector<std::string> out;
  for (auto& e : list) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Held by a shared_ptr while release functions keep only weak ones, so connections may outlive the
// guard.
struct Guard::State {
  // Path and clock are set in the constructor and not changed later, which lets Save read path
  // without the lock.
  std::string path;
  std::shared_ptr<base::Clock> clock;

  std::mutex mu;  // guards every field below
  // The two rule lists are the compiled form of this policy's lists; Reload changes all three
  // under one hold of the lock.
  access::Policy policy;
  std::vector<Rule> allow, deny;
  std::int64_t mtime = 0;  // of the loaded file; 0 when none is loaded
  // Time{} here and in swept means not yet run, so the first call goes ahead at once.
  Time checked{};
  Time swept{};
  // A source with nothing open has no entry: the release function erases it at zero.
  std::map<std::string, std::int64_t> conns;
  // The connection attempts of an untrusted source since start; n is 0 only in an entry just made.
  struct Window {
    Time start{};
    std::int64_t n = 0;
  };
  std::map<std::string, Window> window;
  // Holds the moment each ban ends, as vouched does for vouches; from that moment on the entry no
  // longer counts.
  std::map<std::string, Time> bans;
  // Bounded by number, kDeniedKept, and not by age, so Sweep leaves it alone.
  std::map<std::string, Denial> denied;
  std::map<std::string, Time> logAt;
  std::map<std::string, Time> vouched;
  base::Logf logf;
  std::function<bool(const std::string&)> trusted;

  // Lines logged once the lock is let go, so that a slow log holds up no
  // admission.
  std::vector<std::string> pending;

  void MaybeReload(Time now) {
    if (checked != Time{} && now - checked < kReloadEvery) return;
    checked = now;
    Reload();
  }

  // The caller holds mu. A missing file brings back the defaults, while one that cannot be read or
  // parsed keeps the policy in force. In that last case mtime stays as it was, so the next check
  // tries the file again.
  void Reload() {
    // Taken before the text is read: if the file is replaced in between, the older time is
    // recorded and a later check sees the difference.
    auto mt = ModTime(path);
    if (!mt) {
      if (mtime == 0 && allow.empty() && deny.empty()) return;
      policy = {};
      allow.clear();
      deny.clear();
      mtime = 0;
      return;
    }
    if (*mt == mtime) return;
    auto text = base::ReadFile(path);
    if (!text) return;
    auto p = DecodePolicy(*text);
    if (!p) {
      if (logf) pending.push_back(fmt::format("access: {} does not parse ({}); keeping the previous policy", path, p.error().Message()));
      return;
    }
    // Both lists are compiled before the policy is moved from, which would empty them.
    allow = Compile(p->allow);
    deny = Compile(p->deny);
    policy = std::move(*p);
    mtime = *mt;
  }

  // Goes through four maps whole, hence the limit of one run a second. Ended entries can therefore
  // linger, and readers of bans and vouched still compare the time themselves.
  void Sweep(Time now) {
    if (swept != Time{} && now - swept < kSweepEvery) return;
    swept = now;
    std::erase_if(window, [&](const auto& w) { return now - w.second.start > kWindow; });
    std::erase_if(logAt, [&](const auto& l) { return now - l.second > kWindow; });
    std::erase_if(bans, [&](const auto& b) { return now >= b.second; });
    std::erase_if(vouched, [&](const auto& v) { return now >= v.second; });
  }

  // Records a refusal and hands the reason back, so that decide can return it directly. The caller
  // holds mu, and passes the lines queued here to Unlock.
  std::string Refuse(const std::string& source, std::string reason, Time now) {
    Denial& d = denied[source];
    ++d.count;
    d.last = Millis(now);
    d.reason = reason;
    // The table grows by at most one a call, so one erase restores the bound. When times tie, the
    // erased record can be the one just written, so d must not be used after this.
    if (denied.size() > kDeniedKept) {
      auto oldest = std::min_element(denied.begin(), denied.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      denied.erase(oldest);
    }
    if (logf) {
      auto it = logAt.find(source);
      // Sweep keeps an entry of exactly 60 s, so the comparison here includes that moment.
      if (it == logAt.end() || now - it->second >= kWindow) {
        logAt[source] = now;
        pending.push_back(fmt::format("access: refused {}: {}", source, reason));
      }
    }
    return reason;
  }

  bool Vouched(const std::string& source, Time now) {
    auto it = vouched.find(source);
    if (it == vouched.end()) return false;
    if (now < it->second) return true;
    vouched.erase(it);
    return false;
  }

  // Lets the lock go, then logs the pending lines.
  void Unlock(std::unique_lock<std::mutex>& lock) {
    std::vector<std::string> lines;
    lines.swap(pending);
    // Copied under the lock, since SetLogf may replace it afterwards. Lines are queued and taken
    // within one hold of the lock, so this is still the log that was tested when they were queued.
    base::Logf log = lines.empty() ? base::Logf() : logf;
    lock.unlock();
    for (const auto& l : lines) log("{}", l);
  }
};

namespace {

// An admitted connection: closing it, or dropping it, releases its count first.
class GuardedConn final : public base::net::WrapConn {
 public:
  GuardedConn(std::unique_ptr<base::net::Conn> c, std::function<void()> release)
      : WrapConn(std::move(c)), release_(std::move(release)) {}
  // A connection that is closed and then destroyed calls release_ twice; the flag in releaseOf
  // turns the second call into nothing.
  ~GuardedConn() override {
    if (release_) release_();
  }
  base::Result<void> Close() override {
    if (release_) release_();
    return WrapConn::Close();
  }

 private:
  std::function<void()> release_;
};

// Keeps a reference to the guard, which must therefore outlive the listener.
class GuardedListener final : public sync::ConnListener {
 public:
  GuardedListener(std::unique_ptr<sync::ConnListener> ln, Guard& g) : ln_(std::move(ln)), guard_(g) {}
  base::Result<std::unique_ptr<base::net::Conn>> Accept() override {
    // A refused connection is closed and the next one awaited, so the caller sees only admitted
    // connections or the inner listener's error, which ends the loop.
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return c;
      auto a = guard_.Admit((*c)->RemoteAddr());
      if (!a.Allowed) {
        (void)(*c)->Close();
        continue;
      }
      return std::unique_ptr<base::net::Conn>(std::make_unique<GuardedConn>(std::move(*c), std::move(a.Release)));
    }
  }
  base::Result<void> Close() override { return ln_->Close(); }
  int Port() const override { return ln_->Port(); }

 private:
  std::unique_ptr<sync::ConnListener> ln_;
  Guard& guard_;
};

}  // namespace

// Both the file that Save writes and the policy in StatsJSON come from here, so a changed field
// shows in both.
nlohmann::ordered_json PolicyJSON(const Policy& p) {
  return base::RecordWriter()
      .Field("allow", p.allow)
      .Field("deny", p.deny)
      .Field("maxConnsPerIP", p.maxConnsPerIP)
      .Field("ratePerMinute", p.ratePerMinute)
      .Field("banMinutes", p.banMinutes)
      .OmitEmpty("note", p.note)
      .Done();
}

// nlohmann/json finds this overload through Denial's namespace when a Denial is turned into JSON.
void to_json(nlohmann::ordered_json& j, const Denial& d) {
  j = base::RecordWriter().Field("count", d.count).Field("last", d.last).Field("reason", d.reason).Done();
}

nlohmann::ordered_json StatsJSON(const Stats& s) {
  // A plain nlohmann::json sorts its keys, so these come out as banMinutes, maxConnsPerIP,
  // ratePerMinute, unlike the ordered records around them.
  const nlohmann::json defaults = {{"maxConnsPerIP", kDefaultMaxConnsPerIP},
                                   {"ratePerMinute", kDefaultRatePerMinute},
                                   {"banMinutes", kDefaultBanMinutes}};
  return base::RecordWriter()
      .Field("open", s.open)
      .Field("bans", s.bans)
      .Field("denied", s.denied)
      .Field("policy", PolicyJSON(s.policy))
      .Field("path", s.path)
      .Field("defaults", defaults)
      .Done();
}

// Tries alias, node prefix, network and address in that order. Aliases match in any case, but
// "node:" itself must be lower case. A result put through again comes out unchanged, which Compile
// needs when it loads a saved file.
base::Result<std::string> Normalize(std::string_view entry) {
  std::string_view e = base::TrimSpace(entry);
  if (e.empty()) return base::Errorf("empty entry");
  std::string lower = base::ToLower(e);
  if (FindAlias(lower)) return lower;
  if (e.starts_with("node:")) {
    std::string id = base::ToLower(e.substr(5));
    if (id.size() < 8) return base::Errorf("node id too short: give at least eight hex characters");
    return "node:" + id;
  }
  if (auto n = ParseCIDR(e)) return n->String();
  if (auto ip = ParseIP(e)) return ip->String();
  return base::Errorf("not an address, CIDR, alias (loopback, lan, tailscale) or node:<id>: {}", base::Quote(e));
}

// The result is the key of State's maps, so callers of Vouch and Unban must pass a source in this
// same form.
std::string SourceOf(std::string_view remote) {
  if (remote.empty()) return "";
  if (auto hp = base::net::SplitHostPort(remote)) return hp->Host;
  return std::string(remote);
}

bool IsLoopbackIP(std::string_view host) {
  // The size test keeps front and back off an empty view and stops a lone "[" from being cut.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = ParseIP(host);
  return ip && IsLoopback(*ip);
}

// Does not touch the file; the first call that reaches MaybeReload loads it. A null clock is
// replaced by the system clock.
Guard::Guard(std::string path, std::shared_ptr<base::Clock> clock) : st_(std::make_shared<State>()) {
  st_->path = std::move(path);
  st_->clock = clock ? std::move(clock) : base::SystemClock();
}

Guard::~Guard() = default;

void Guard::SetLogf(base::Logf log) {
  std::lock_guard lock(st_->mu);
  st_->logf = std::move(log);
}

// Admit calls the function with the lock held, so it must not call back into this guard, and a
// slow one holds up other admissions.
void Guard::SetTrusted(std::function<bool(const std::string& source)> trusted) {
  std::lock_guard lock(st_->mu);
  st_->trusted = std::move(trusted);
}

// Copies of the returned function share the flag, and the atomic exchange lets just one call
// through, even from several threads. It takes the lock itself, so calling it with mu held would
// deadlock.
std::function<void()> Guard::releaseOf(std::weak_ptr<State> weak, std::string source) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [weak = std::move(weak), source = std::move(source), once] {
    if (once->exchange(true)) return;
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    auto it = st->conns.find(source);
    if (it == st->conns.end()) return;
    if (--it->second < 1) st->conns.erase(it);
  };
}

sync::AccessGuard::Admission Guard::Admit(const std::string& remote) {
  State& s = *st_;
  const std::string source = SourceOf(remote);
  const auto ip = ParseIP(source);
  Admission out;
  std::unique_lock lock(s.mu);
  const Time now = s.clock->Now();
  s.MaybeReload(now);
  s.Sweep(now);

  // Returns the reason for a refusal, or nullopt to admit. Trust gained on the way spares a source
  // the ban and the rate limit, but neither the deny list nor the connection cap.
  auto decide = [&]() -> std::optional<std::string> {
    // Comes before the deny list, so no rule can shut out local connections. They are still
    // counted below.
    if (ip && IsLoopback(*ip)) return std::nullopt;
    bool trusted = false;
    if (ip) {
      if (const Rule* r = Matching(s.deny, *ip)) return s.Refuse(source, "denied by " + r->raw, now);
      // Asked only after the deny list, so a vouch does not override a deny rule.
      trusted = s.Vouched(source, now);
      // With an allow list in force, a vouch or a matching rule is what makes a source trusted;
      // the owner's function is consulted only when the list is empty.
      if (!s.allow.empty()) {
        if (!trusted && Matching(s.allow, *ip)) trusted = true;
        if (!trusted) return s.Refuse(source, "not on the allow list", now);
      } else if (!trusted && s.trusted) {
        trusted = s.trusted(source);
      }
      auto ban = s.bans.find(source);
      if (trusted) {
        if (ban != s.bans.end()) s.bans.erase(ban);
      } else if (ban != s.bans.end()) {
        if (now < ban->second) {
          std::tm tm = base::LocalTm(ban->second);
          return s.Refuse(source, fmt::format("banned until {:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec), now);
        }
        s.bans.erase(ban);
      }
    }
    if (!trusted) {
      // A missing entry is created with n at 0, which starts a window. At a rate of 120, attempts
      // 1 to 120 pass and the 121st sets the ban. Attempts during a ban return earlier and are not
      // counted.
      auto& w = s.window[source];
      if (w.n == 0 || now - w.start > kWindow) w = {now, 0};
      ++w.n;
      const int rate = Limit(s.policy.ratePerMinute, kDefaultRatePerMinute);
      if (w.n > rate) {
        const auto length = std::chrono::minutes(Limit(s.policy.banMinutes, kDefaultBanMinutes));
        s.bans[source] = now + length;
        return s.Refuse(source, fmt::format("over {} new connections a minute, banned for {}", rate,
                                            base::FormatDuration(length)),
                        now);
      }
    }
    // Applies to trusted sources too. With the default of 64, a source holding 64 is refused its
    // 65th.
    const int most = Limit(s.policy.maxConnsPerIP, kDefaultMaxConnsPerIP);
    if (auto it = s.conns.find(source); it != s.conns.end() && it->second >= most) {
      return s.Refuse(source, fmt::format("already holds {} connections", it->second), now);
    }
    return std::nullopt;
  };

  if (auto reason = decide()) {
    out.Reason = std::move(*reason);
  } else {
    // Counted under the same hold of the lock as the decision, so two simultaneous connections
    // cannot both take the last free place.
    ++s.conns[source];
    out.Allowed = true;
    out.Release = releaseOf(st_, source);
  }
  s.Unlock(lock);
  return out;
}

std::unique_ptr<sync::ConnListener> Guard::Listener(std::unique_ptr<sync::ConnListener> ln) {
  if (!ln) return ln;
  return std::make_unique<GuardedListener>(std::move(ln), *this);
}

// A deny rule wins, then a matching allow rule admits. An unnamed node is refused only when the
// allow list consists of node rules alone; with {"node:abcdef12", "lan"} it passes.
sync::AccessGuard::Verdict Guard::NodeOK(const std::string& node_id) {
  State& s = *st_;
  std::unique_lock lock(s.mu);
  s.MaybeReload(s.clock->Now());
  const std::string id = base::ToLower(node_id);
  Verdict v;
  // Address rules have an empty node, and every id starts with the empty string, so they must be
  // ruled out first.
  auto nodeRule = [&](const Rule& r) { return !r.node.empty() && id.starts_with(r.node); };
  if (auto r = std::find_if(s.deny.begin(), s.deny.end(), nodeRule); r != s.deny.end()) {
    v.Reason = "node denied by " + r->raw;
  } else if (std::any_of(s.allow.begin(), s.allow.end(), nodeRule)) {
    v.Allowed = true;
  } else if (!s.allow.empty() &&
             std::all_of(s.allow.begin(), s.allow.end(), [](const Rule& r) { return !r.node.empty(); })) {
    v.Reason = "node not on the allow list";
  } else {
    v.Allowed = true;
  }
  s.Unlock(lock);
  return v;
}

// A repeated call starts the hour anew.
void Guard::Vouch(const std::string& source) {
  std::lock_guard lock(st_->mu);
  st_->vouched[source] = st_->clock->Now() + kVouchFor;
  st_->bans.erase(source);
}

void Guard::VouchAddr(const std::string& remote) { Vouch(SourceOf(remote)); }

access::Policy Guard::Policy() {
  std::unique_lock lock(st_->mu);
  st_->MaybeReload(st_->clock->Now());
  access::Policy p = st_->policy;
  st_->Unlock(lock);
  return p;
}

// Checks both lists and writes the file before taking the lock, so disk work holds up no
// admission.
base::Result<void> Guard::Save(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                               std::int64_t maxConnsPerIP, std::int64_t ratePerMinute, std::int64_t banMinutes,
                               const std::string& note) {
  access::Policy p{{}, {}, maxConnsPerIP, ratePerMinute, banMinutes, note};
  for (auto* list : {&allow, &deny}) {
    std::vector<std::string> canon;
    for (const auto& e : *list) {
      auto n = Normalize(e);
      if (!n) return std::unexpected(n.error());
      canon.push_back(std::move(*n));
    }
    (list == &allow ? p.allow : p.deny) = Canonical(std::move(canon));
  }
  auto compact = base::GoJSON(PolicyJSON(p));
  if (!compact) return std::unexpected(compact.error());
  // A crash halfway leaves the old file, never one that does not parse.
  if (auto w = base::WriteFileAtomic(st_->path, base::GoJSONIndent(*compact, "  ") + "\n", 0644); !w) return w;
  std::unique_lock lock(st_->mu);
  // Zero forces Reload to read the file even if the new one bears the same modification time as
  // the last.
  st_->mtime = 0;
  st_->checked = st_->clock->Now();
  st_->Reload();
  st_->Unlock(lock);
  return base::Ok();
}

access::Stats Guard::Stats() {
  State& s = *st_;
  std::unique_lock lock(s.mu);
  const Time now = s.clock->Now();
  s.MaybeReload(now);
  access::Stats out;
  out.open = s.conns;
  for (const auto& [source, end] : s.bans) {
    // Only Admit sweeps, so a ban that has ended may still be in the map and is left out here.
    if (now < end) out.bans[source] = Millis(end);
  }
  out.denied = s.denied;
  out.policy = s.policy;
  out.path = s.path;
  s.Unlock(lock);
  return out;
}

void Guard::Unban(const std::string& source) {
  std::lock_guard lock(st_->mu);
  st_->bans.erase(source);
}

std::size_t Guard::TrackedForTest() {
  std::lock_guard lock(st_->mu);
  return st_->window.size() + st_->bans.size() + st_->logAt.size() + st_->vouched.size() + st_->denied.size() +
         st_->conns.size();
}

}  // namespace kestrune::access

/*
 * Builds a running node around one library and takes it down again. Starting fills empty seams
 * with defaults, opens, creates or joins the library, then brings up channels, peer server, API
 * and loops. That order matters because later steps read what earlier ones stored: the peer
 * server's hooks take the channel hub, and the API is told the port the peer server got. The
 * channel task and the loops run under one context that stopping cancels. Stopping closes an owned
 * library only after those tasks have ended; if they outlast the wait, the destructor joins them
 * and closes it then.
 */
#include "engine/node/node.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/env.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "base/host.h"
#include "engine/channel/channel.h"
#include "engine/channel/deliver.h"
#include "engine/channel/secure.h"
#include "engine/invite/join.h"
#include "engine/lake/tables/dial.h"
#include "engine/lake/tables/follow.h"
#include "engine/lake/tables/members.h"
#include "engine/node/node_internal.h"
#include "engine/peersync/peersync.h"
#include "engine/peersync/seedhooks.h"
#include "engine/peersync/store_server.h"
#include "engine/repo/replica.h"
#include "engine/repo/repo.h"
#include "engine/sync/messages.h"
#include "engine/ui/server.h"
#include "engine/util/hex.h"

namespace kestrune::node {

namespace fs = std::filesystem;
using Clock = base::Context::Clock;

namespace {

constexpr auto kDefaultSyncEvery = std::chrono::seconds(15);
constexpr auto kDefaultFollowEvery = std::chrono::seconds(60);
// Applies to each waiting step of a stop separately (API without a deadline, loops, peer server),
// so a whole stop can take longer than this.
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr int kSyncPeers = 8;

std::string Prefix10(const std::string& id) { return id.size() > 10 ? id.substr(0, 10) : id; }

// The host of a listener: brackets around an address with a colon.
std::string HostPort(const std::string& host, int port) {
  // For example "::1" and 8080 give "[::1]:8080"; unbracketed, the port would read as part of the
  // address.
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

}  // namespace

// The background tasks Stop waits for, counted as they end.
struct Node::Loops {
  std::mutex mu;  // running
  std::condition_variable cv;
  // Tasks whose function has not yet returned; guarded by mu.
  int running = 0;
  // Not guarded by mu: Spawn is called only while the node starts, on the starting thread.
  std::vector<std::jthread> threads;
  // Taken by Node::Sync, so a caller's pass and the loop's pass cannot overlap.
  std::mutex syncMu;  // one sync pass at a time

  void Spawn(std::function<void()> fn) {
    {
      // Counted before the thread exists, so a WaitEnded that follows at once cannot see zero and
      // miss the task.
      std::lock_guard lock(mu);
      ++running;
    }
    threads.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  }
  // True as soon as no task is running, also when none was spawned. False means the timeout passed
  // with work still going on; the threads are not joined here.
  bool WaitEnded(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return running == 0; });
  }
};

namespace detail {

Seams defaultSeams() {
  Seams s;
  s.clock = base::SystemClock();
  s.hostName = base::HostName;
  s.endpoint = invite::QUICEndpoints();
  s.round = [](const base::Context& ctx, repo::Repo& r, const std::string& host, int port,
                bool converge) -> base::Result<RoundResult> {
    // Only the converging form is handed ctx. A single round gets none, so cancelling the node's
    // context is noticed by Sync between peers.
    if (converge) {
      auto c = peersync::ConvergeWithin(ctx, r, host, port, "");
      if (c.Err) return std::unexpected(*c.Err);
      return RoundResult{c.PeerNode, c.Sent, c.Received};
    }
    repo::Peer replica(r);
    auto once = peersync::Once(r, replica, host, port);
    if (!once) return std::unexpected(once.error());
    return RoundResult{once->PeerNode, once->Sent, once->Received};
  };
  return s;
}

// An empty id means that side is unknown, which is no mismatch. Sync returns this error from its
// dial callback, so a wrong node counts as a failed address and not as a finished sync.
base::Result<void> checkAnswered(const std::string& expected, const std::string& answered) {
  if (expected.empty() || answered.empty() || expected == answered) return base::Ok();
  return base::Errorf("answered by a different node ({}… not {}…)", Prefix10(answered), Prefix10(expected));
}

base::Result<std::unique_ptr<Node>> startWith(Config cfg, Seams seams) {
  Seams def = defaultSeams();
  if (!seams.clock) seams.clock = def.clock;
  if (!seams.hostName) seams.hostName = def.hostName;
  if (!seams.round) seams.round = def.round;
  if (!seams.endpoint) seams.endpoint = def.endpoint;

  // The constructor is private and startWith is a friend, which std::make_unique is not.
  std::unique_ptr<Node> n(new Node());
  n->seams_ = std::make_unique<Seams>(std::move(seams));
  n->cfg_ = std::move(cfg);
  // cfg has been moved from; everything below reads the node's own copy, and the cleaned-up Dir is
  // written back to it.
  Config& c = n->cfg_;
  if (c.Repo != nullptr) {
    // owned_ stays null here, and that is what later keeps Stop from closing the caller's library.
    n->repo_ = c.Repo;
  } else {
    if (c.Dir.empty()) return base::Errorf("node.Start: Dir or Repo is required");
    std::error_code ec;
    auto abs = fs::absolute(c.Dir, ec);
    if (ec) return base::Errorf("{}", ec.message());
    c.Dir = abs.lexically_normal().string();
    // Normalising keeps a trailing slash: "/srv/x/../lib/" becomes "/srv/lib/" and then
    // "/srv/lib". The root "/" is left alone.
    if (c.Dir.size() > 1 && c.Dir.ends_with('/')) c.Dir.pop_back();
    if (auto opened = n->open(); !opened) return std::unexpected(opened.error());
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context());
  n->ctx_ = ctx;
  n->cancel_ = cancel;
  // Must exist before startChannels, which spawns its task on it.
  n->loops_ = std::make_unique<Node::Loops>();
  n->startChannels();
  n->buildSync();
  if (auto listened = n->listenSync(); !listened) {
    // Undoes what started: the channel task ends and an owned library closes.
    (void)n->Stop(base::Context());
    return std::unexpected(listened.error());
  }
  // Comes after listenSync because the API's options carry syncPort_.
  if (auto api = n->startAPI(); !api) {
    (void)n->Stop(base::Context());
    return std::unexpected(api.error());
  }
  // Done before startLoops, which starts the follow loop only if some table is already followed.
  for (const auto& name : c.Follow) {
    if (auto f = lake::SetFollow(*n->repo_, name, true); !f) {
      (void)n->Stop(base::Context());
      return base::Wrapf(f.error(), "node.Start: following {}", base::Quote(name));
    }
  }
  n->startLoops();
  const auto& rc = n->repo_->Config();
  c.Log("node {} of library {} is up (sync {}, api {})", rc.NodeName, base::Quote(rc.Library),
        n->syncPort_ > 0 ? std::to_string(n->syncPort_) : "off", n->httpSrv_ ? n->Addr() : "off");
  return n;
}

}  // namespace detail

Node::Node() = default;

Node::~Node() {
  (void)Stop(base::Context());
  // Stop may have given up waiting; clearing the vector blocks until each task returns, so none
  // can touch a destroyed node.
  if (loops_) loops_->threads.clear();  // joins what outlived Stop's wait
  if (deferClose_) closeOwned();
}

base::Result<std::unique_ptr<Node>> Node::Start(Config cfg) { return detail::startWith(std::move(cfg), {}); }

// Sets repo_ and owned_ in one of three ways. A folder that already has a store is simply opened,
// and Join, Library and Name are then not looked at. Otherwise an invitation link is followed, and
// without one a new library is made under the name in Library.
base::Result<void> Node::open() {
  const Config& c = cfg_;
  repo::Options opts{.Log = c.Log};
  std::error_code ec;
  if (fs::exists(fs::path(c.Dir) / repo::kStoreDir, ec) && !ec) {
    auto r = repo::Open(c.Dir, opts);
    if (!r) return std::unexpected(r.error());
    owned_ = std::move(*r);
  } else {
    std::string name = c.Name;
    if (name.empty()) name = seams_->hostName().value_or("");
    // Made before the link or the library name is checked, so a start refused for either still
    // leaves the folder behind.
    if (auto made = base::MkdirAll(c.Dir, 0700); !made) return std::unexpected(made.error());
    if (!c.Join.empty()) {
      auto inv = invite::Parse(c.Join);
      if (!inv) return base::Wrapf(inv.error(), "node.Start: Join");
      // No port is bound for a node that will not listen, since the join would then announce a
      // port nobody serves.
      if (c.Listen != -1 && !c.NoTCP) {
        auto ln = base::net::Listen(c.Listen < 0 ? 0 : c.Listen);
        if (!ln) return base::Wrapf(ln.error(), "node.Start: the sync server could not listen on port {}", c.Listen);
        boundEarly_ = std::move(*ln);
        sync::SetServingPort(boundEarly_->Port());
      }
      if (auto joined = invite::Join(c.Dir, *inv, name, c.Log, seams_->endpoint); !joined) {
        // The join failed, so no server will take over the announced port.
        if (boundEarly_) sync::ClearServingPort(boundEarly_->Port());
        return base::Wrapf(joined.error(), "node.Start: joining {}", base::Quote(inv->Library));
      }
      auto r = repo::Open(c.Dir, opts);
      if (!r) return std::unexpected(r.error());
      owned_ = std::move(*r);
      repo_ = owned_.get();
      // Returns before the Library check below: a joined library takes its name from the link, and
      // Library may be empty.
      return base::Ok();
    }
    if (c.Library.empty()) {
      return base::Errorf("node.Start: {} holds no library yet: set Library to make one, or Join to join one", c.Dir);
    }
    auto r = repo::Init(c.Dir, c.Library, name, opts);
    if (!r) return std::unexpected(r.error());
    owned_ = std::move(*r);
  }
  repo_ = owned_.get();
  return base::Ok();
}

void Node::buildSync() {
  // srv_ stays null, which listenSync, Server and stopOnce each check for.
  if (cfg_.Listen == -1) return;
  sync::ServerHooks hooks;
  // Invitations are kept by library folder, the parent of the path Root gives. Invite derives it
  // the same way, so tokens issued there are found when redeemed here.
  const std::string folder = fs::path(repo_->Root()).parent_path().string();
  hooks.Admission = peersync::Admission(
      *repo_, {.Redeem = [folder, clock = seams_->clock](const std::string& token) {
                 return std::string(invite::RefusalOf(invite::Redeem(folder, token, *clock)));
               },
               .Published = [folder] { return invite::Published(folder); }});
  hooks.SeedAllowed = peersync::SeedAllowed(*repo_);
  hooks.SeedAllowedID = peersync::SeedAllowedID(*repo_);
  hooks.ResolveFile = peersync::ResolveFile(*repo_);
  if (hub_) channel::ServeChannels(hooks, hub_, ctx_);
  // Runs after the built-in hooks are set, so it can replace them, and before they are moved into
  // the server.
  if (cfg_.Tune) cfg_.Tune(*repo_, hooks);
  sync::ServerOptions opts;
  opts.Port = cfg_.Listen < 0 ? 0 : cfg_.Listen;
  opts.Log = cfg_.Log;
  // With the secure wire turned off this node dials plain, so it tells no
  // peer that meets it plain to come back secured.
  opts.AdvertiseSecure = base::EnvString("LIRSO_WIRE_TLS", "") != "0";
  srv_ = std::make_unique<peersync::StoreServer>(*repo_, std::move(opts), std::move(hooks));
}

base::Result<void> Node::listenSync() {
  if (!srv_ || cfg_.NoTCP) return base::Ok();
  // A listener bound for a join is handed over instead of binding again, so the port announced
  // during the join stays the one served.
  if (auto l = boundEarly_ ? srv_->Listen(std::move(boundEarly_)) : srv_->Listen(); !l) {
    return base::Wrapf(l.error(), "node.Start: the sync server could not listen on port {}", srv_->Port());
  }
  // Read back after listening: with port 0 the system has only now picked the real one.
  syncPort_ = srv_->Port();
  sync::SetServingPort(syncPort_);
  // Serve blocks, so it gets its own thread. It is not among the Loops; stopOnce ends it through
  // Shutdown and then joins it.
  serving_ = std::jthread([this] {
    if (auto served = srv_->Serve(); !served) cfg_.Log("sync server stopped: {}", served.error().Text());
  });
  return base::Ok();
}

sync::Server* Node::Server() const { return srv_.get(); }

void Node::startChannels() {
  // Only the exact value "0" turns the secure wire off; "00", "false" or an empty value leave
  // channels on.
  if (cfg_.NoChannels || base::EnvString("LIRSO_WIRE_TLS", "") == "0") return;
  const auto& rc = repo_->Config();
  auto seed = util::FromHex(rc.PrivateKey);
  auto pub = util::FromHex(rc.PublicKey);
  // Keys that are missing or not valid hex cost the node its channels only; the start goes on with
  // hub_ null.
  if (!seed || !pub || seed->empty() || pub->empty()) {
    cfg_.Log("channels need this library's keys; they are off");
    return;
  }
  hub_ = channel::Hub::New(*repo_, {.Log = cfg_.Log, .Docs = {}, .Clock = seams_->clock});
  loops_->Spawn([this, dialer = channel::SecureDialer(*repo_)] { channel::Run(ctx_, hub_, dialer); });
}

base::Result<void> Node::startAPI() {
  const auto& rc = repo_->Config();
  // Invitations and pushes name the library they belong to.
  ui::ServerOptions opts{.Repo = repo_, .Log = cfg_.Log, .WirePort = syncPort_, .Library = rc.Library, .Channels = hub_};
  opts.Identity.NodeID = rc.NodeID;
  opts.Identity.NodeName = rc.NodeName;
  opts.Identity.KeyHolder = !repo_->EncryptionKey().empty();
  ui::ServerHooks hooks;
  // Must precede building the server, as CheckBind below judges the bind address with the options
  // set here.
  if (cfg_.TuneAPI) cfg_.TuneAPI(opts, hooks);
  api_ = std::make_unique<ui::Server>(std::move(opts), std::move(hooks));
  // api_ is built even without a listener, so API() can still give its handler to a host.
  if (cfg_.API == -1) return base::Ok();

  std::string bind = cfg_.APIBind.empty() ? "127.0.0.1" : cfg_.APIBind;
  // SQL, put and delete are never open to whoever reaches another address.
  if (auto exposed = api_->CheckBind(bind); !exposed) return exposed;
  const int port = cfg_.API < 0 ? 0 : cfg_.API;
  auto srv = std::make_unique<base::http::Server>(api_->ListenOptions(bind, static_cast<std::uint16_t>(port)),
                                                  api_->Handler());
  if (auto started = srv->Start(); !started) {
    return base::Wrapf(started.error(), "node.Start: the API could not listen on {}", bind);
  }
  const int got = srv->Port();
  addr_ = "http://" + HostPort(bind, got);
  // Stored only once it has started, so stopOnce never shuts down a server that failed to listen.
  httpSrv_ = std::move(srv);
  return base::Ok();
}

void Node::startLoops() {
  auto sync = cfg_.SyncEvery == std::chrono::nanoseconds(0) ? kDefaultSyncEvery : cfg_.SyncEvery;
  if (sync > std::chrono::nanoseconds(0)) loops_->Spawn([this, sync] { syncLoop(sync); });
  auto follow = cfg_.FollowEvery == std::chrono::nanoseconds(0) ? kDefaultFollowEvery : cfg_.FollowEvery;
  // Decided once: if nothing is followed at this moment, a table followed later does not start the
  // loop.
  if (follow > std::chrono::nanoseconds(0) && !lake::Followed(*repo_).empty()) {
    loops_->Spawn([this, follow] { followLoop(follow); });
  }
}

// A tick that falls during a pass waits, one at most, and the next pass starts
// as soon as the running one ends; later ticks of that pass are dropped.
void Node::syncLoop(std::chrono::nanoseconds every) {
  auto& clock = *seams_->clock;
  auto tick = clock.Now() + every;
  bool waiting = false;
  while (!ctx_.Done()) {
    if (!waiting) {
      if (!clock.SleepUntil(tick, ctx_)) return;
      tick += every;
    }
    waiting = false;
    Sync();
    auto now = clock.Now();
    if (tick <= now) {
      waiting = true;
      // Skips to the first tick after now. With every at 60 s, a pass begun at 60 and ended at 360
      // finds tick at 120: (360 - 120) / 60 + 1 = 5 steps move it to 420. One pass runs at once
      // for the missed ticks, and the next waits for 420.
      tick += ((now - tick) / every + 1) * every;
    }
  }
}

// Sleeps before the first tick, so newly followed tables are looked at one interval after the
// start. The loop ends when Sleep returns false.
void Node::followLoop(std::chrono::nanoseconds every) {
  auto& clock = *seams_->clock;
  while (clock.Sleep(every, ctx_)) lake::FollowTickWithin(ctx_, *repo_, cfg_.Log);
}

void Node::Sync() {
  std::lock_guard pass(loops_->syncMu);
  auto peers = repo_->Peers().KnownPeers(kSyncPeers);
  if (!peers) return;
  for (const auto& p : *peers) {
    if (ctx_.Done()) return;
    if (p.Host.empty() || p.Port == 0) continue;
    // The callback may run for several addresses of one peer; returning an error from it, also for
    // a wrong node, moves on to the next address. Only a peer with no address left is logged
    // below.
    auto dialled = lake::WithRankedDial(*repo_, p, [&](const std::string& host, int port) -> base::Result<void> {
      auto round = seams_->round(ctx_, *repo_, host, port, cfg_.Converge);
      if (!round) return std::unexpected(round.error());
      if (auto same = detail::checkAnswered(p.NodeID, round->AnsweredBy); !same) return same;
      if (round->Sent > 0 || round->Got > 0) {
        cfg_.Log("sync {}:{}: sent {}, got {}", host, port, round->Sent, round->Got);
      }
      return base::Ok();
    });
    if (!dialled) cfg_.Log("sync with {}: {}", p.Name, dialled.error().Text());
  }
}

base::Result<std::pair<std::int64_t, std::int64_t>> Node::Replicate(const std::string& table) {
  auto r = lake::FetchMissingMembers(*repo_, table);
  // With 5 attempted and 3 fetched this is {3, 2}. On an error the counts are dropped and only the
  // error is returned.
  std::pair<std::int64_t, std::int64_t> counts{r.Fetched, r.Attempted - r.Fetched};
  if (!r.Err) return std::unexpected(r.Err.error());
  return counts;
}

base::Result<std::string> Node::Invite(const std::string& forwarded) {
  const auto& rc = repo_->Config();
  const std::string folder = fs::path(repo_->Root()).parent_path().string();
  auto issued = invite::Link(folder, {.Runs = syncPort_ > 0, .Port = syncPort_}, forwarded, rc.Library, rc.NodeID);
  if (!issued) return std::unexpected(issued.error());
  return issued->Link;
}

std::string Node::Addr() const { return addr_; }

base::http::Handler Node::API() const { return api_->Handler(); }

base::Result<void> Node::Stop(const base::Context& ctx) {
  base::Result<void> result = base::Ok();
  std::call_once(stopped_, [&] { result = stopOnce(ctx); });
  return result;
}

// Also runs on a node whose start failed part way, hence the check before each member. The API
// goes first so that no request arrives while the rest ends; the library goes last because
// everything before it uses it.
base::Result<void> Node::stopOnce(const base::Context& ctx) {
  base::Result<void> result = base::Ok();
  if (httpSrv_) {
    auto within = std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait);
    if (auto dl = ctx.Deadline()) {
      // A deadline already passed gives 0 and not a negative wait; one two seconds ahead gives
      // about 2000 ms.
      within = std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()));
    }
    httpSrv_->Stop(within);
  }
  if (cancel_) cancel_();
  const bool ended = !loops_ || loops_->WaitEnded(kStopWait);
  if (!ended) cfg_.Log("stop: a loop did not finish in five seconds");
  if (hub_) hub_->Flush();
  if (srv_) {
    // The node's context has ended every long-poll it serves, so connections close at once.
    (void)srv_->Shutdown(Clock::now() + kStopWait);
    // Assigning an empty jthread joins the accept thread, so it must follow Shutdown, which makes
    // Serve return.
    serving_ = {};
    sync::ClearServingPort(syncPort_);
  }
  if (!ended) {
    // Closing the library under a loop that still uses it is not safe.
    deferClose_ = true;
    return result;
  }
  if (owned_) {
    auto closed = owned_->Close();
    if (!closed && result) result = std::unexpected(closed.error());
  }
  return result;
}

void Node::closeOwned() {
  if (owned_) (void)owned_->Close();
}

}  // namespace kestrune::node

#include "engine/channel/deliver.h"

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "engine/channel/deliver_internal.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"

namespace kestrune::channel {

using json = nlohmann::json;

namespace detail {

std::chrono::milliseconds putTimeout(std::size_t n) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kPutBase) +
         std::chrono::seconds(static_cast<std::int64_t>(n / kPutBlock));
}

std::optional<std::pair<std::string, int>> address(Hub& hub, const std::string& peer) {
  auto peers = hub.library().Peers().KnownPeers(0);
  if (!peers) return std::nullopt;
  for (const auto& p : *peers) {
    if (p.NodeID == peer && !p.Host.empty() && p.Port > 0) return std::pair{p.Host, p.Port};
  }
  return std::nullopt;
}

namespace {

base::Result<std::unique_ptr<Session>> connect(Hub& hub, const Dialer& dialer, const std::string& peer,
                                               std::chrono::milliseconds timeout) {
  auto addr = address(hub, peer);
  if (!addr) return base::Errorf("no address known for it");
  if (!dialer.Open) return base::Errorf("this node cannot open secured sessions");
  return dialer.Open(addr->first, addr->second, peer, timeout);
}

std::vector<std::string> IDsOf(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  std::vector<std::string> ids;
  if (!j.is_array()) return ids;
  for (const auto& e : j) {
    if (e.is_string()) ids.push_back(e.get<std::string>());
  }
  return ids;
}

}  // namespace

base::Result<std::string> Pusher::attempt(const std::string& channel, const std::string& to,
                                          const std::vector<Message>& batch) {
  auto& clock = hub_.clock();
  for (int tries = 0; tries < 2; ++tries) {
    auto it = sessions_.find(to);
    if (it != sessions_.end() && clock.Now() - it->second.used > kPushIdle) {
      it->second.s->Close();
      sessions_.erase(it);
      it = sessions_.end();
    }
    const bool reused = it != sessions_.end();
    if (!reused) {
      auto s = connect(hub_, dialer_, to, std::chrono::duration_cast<std::chrono::milliseconds>(kPushDial));
      if (!s) {
        sessions_.erase(to);
        return std::unexpected(s.error());
      }
      it = sessions_.insert_or_assign(to, Kept{std::move(*s), clock.Now()}).first;
    }
    // The text goes into the request whole; a second try writes it again.
    std::string text = messagesJSON(batch);
    const auto timeout = putTimeout(text.size());
    auto reply = it->second.s->ChanPut(channel, std::move(text), timeout);
    if (reply || reply.error().Is(kChanRefused)) {
      it->second.used = clock.Now();
      return reply;
    }
    it->second.s->Close();
    sessions_.erase(it);
    if (!reused) return reply;
  }
  return base::Errorf("no session");  // not reached: the second try always opens a fresh session
}

void Pusher::Pass() {
  auto& clock = hub_.clock();
  for (const auto& [channel, _] : hub_.Channels()) {
    for (const auto& [to, pending] : hub_.Queued(channel)) {
      if (hub_.collects(to)) continue;
      if (auto b = backoff_.find(to); b != backoff_.end() && clock.Now() < b->second.next) continue;
      if (!address(hub_, to)) continue;
      auto batch = hub_.load(channel, pending);
      if (batch.empty()) continue;
      auto reply = attempt(channel, to, batch);
      if (!reply) {
        auto [b, fresh] = backoff_.try_emplace(to, Backoff{clock.Now(), kBackoffFirst});
        if (fresh) {
          hub_.Logf(fmt::format("channel {}: {} message(s) for {} wait: {}", channel, batch.size(), shortID(to),
                                reply.error().Text()));
        }
        b->second.next = clock.Now() + b->second.wait;
        if (b->second.wait < kBackoffCap) b->second.wait *= 2;
        continue;
      }
      if (backoff_.erase(to) > 0) hub_.Logf(fmt::format("channel {}: {} is reachable again", channel, shortID(to)));
      auto ids = IDsOf(*reply);
      hub_.Delivered(channel, ids);
      if (batch.size() < pending.size() && ids.size() == batch.size()) hub_.wakeOut();
    }
  }
  closeIdle();
}

void Pusher::closeIdle() {
  auto now = hub_.clock().Now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.used > kPushIdle) {
      it->second.s->Close();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void Pusher::CloseAll() {
  for (auto& [_, k] : sessions_) k.s->Close();
  sessions_.clear();
}

void collectLoop(const base::Context& ctx, Hub& hub, const Dialer& dialer, const std::string& channel,
                 const std::string& peer) {
  auto& clock = hub.clock();
  std::mutex sessMu;  // sess, for the stop callback
  std::unique_ptr<Session> sess;
  auto closeSession = [&] {
    std::lock_guard lock(sessMu);
    if (sess) sess->Close();
    sess.reset();
  };
  // A long-poll blocks on the peer; the end of ctx closes its session to end it.
  std::stop_callback onStop(ctx.StopToken(), [&] {
    std::lock_guard lock(sessMu);
    if (sess) sess->Close();
  });
  bool stuckLogged = false;
  while (!ctx.Done()) {
    std::chrono::seconds delay = kBackoffFirst;
    bool reported = false;
    for (;;) {
      if (ctx.Done()) return closeSession();
      if (!address(hub, peer)) {
        clock.Sleep(kNoAddressPause, ctx);
        continue;
      }
      const bool hadSession = sess != nullptr;
      base::Result<std::string> reply = base::Errorf("no session");
      if (!sess) {
        auto s = connect(hub, dialer, peer, std::chrono::duration_cast<std::chrono::milliseconds>(kCollectDial));
        if (s) {
          std::lock_guard lock(sessMu);
          sess = std::move(*s);
          if (ctx.Done()) sess->Close();
        } else {
          reply = std::unexpected(s.error());
        }
      }
      if (sess) {
        reply = sess->ChanWait(channel, hub.pulled(channel, peer),
                               std::chrono::duration_cast<std::chrono::milliseconds>(kLongPoll));
      }
      if (!reply) {
        if (sess && !reply.error().Is(kChanRefused)) {
          closeSession();
          if (hadSession) continue;
        }
        if (!reported) {
          hub.Logf(fmt::format("channel {}: collecting from {}: {}", channel, shortID(peer), reply.error().Text()));
        }
        if (!clock.Sleep(delay, ctx)) return closeSession();
        if (delay < kBackoffCap) delay *= 2;
        reported = true;
        continue;
      }
      if (reported) hub.Logf(fmt::format("channel {}: collecting from {} again", channel, shortID(peer)));
      json batch;
      try {
        batch = parseBatch(*reply);
      } catch (const json::exception&) {
        batch = json::value_t::discarded;
      }
      auto parsed = messagesFrom(batch);
      std::vector<Message> msgs = parsed ? std::move(*parsed) : std::vector<Message>{};
      if (msgs.empty()) break;
      std::int64_t top = 0;
      for (const auto& m : msgs) top = std::max(top, m.Seq);
      std::vector<Hub::Unstored> failed;
      auto acked = hub.acceptFor(peer, channel, std::move(msgs), &failed);
      if (!acked) {
        hub.Logf(fmt::format("channel {}: mail from {} refused here: {}", channel, shortID(peer),
                             acked.error().Text()));
        if (!clock.Sleep(kRefusedPause, ctx)) return closeSession();
        break;
      }
      // The cursor stays below the first message that could not be stored,
      // so the holder keeps it pending.
      std::int64_t cursor = top;
      for (const auto& f : failed) cursor = std::min(cursor, f.Seq - 1);
      hub.setPulled(channel, peer, cursor);
      if (failed.empty()) {
        stuckLogged = false;
        break;
      }
      if (!stuckLogged) {
        hub.Logf(fmt::format("channel {}: mail from {} refused here: {}", channel, shortID(peer), failed.front().Why));
        stuckLogged = true;
      }
      if (!clock.Sleep(kRefusedPause, ctx)) return closeSession();
      break;
    }
  }
  closeSession();
}

}  // namespace detail

void Run(const base::Context& ctx, const std::shared_ptr<Hub>& hub, const Dialer& dialer) {
  std::jthread push([&] {
    detail::Pusher p(*hub, dialer);
    while (!ctx.Done()) {
      auto ev = hub->outSignal();
      p.Pass();
      ev->WaitFor(detail::kRecheck, ctx);
    }
  });
  struct Task {
    base::Context::CancelFunc cancel;
    std::jthread thread;
  };
  std::map<std::string, Task> tasks;  // channel + "|" + peer
  do {
    std::map<std::string, std::pair<std::string, std::string>> wanted;
    for (const auto& [name, o] : hub->Channels()) {
      for (const auto& peer : o.CollectFrom) wanted[name + "|" + peer] = {name, peer};
    }
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      it->second.cancel();
      it = tasks.erase(it);
    }
    for (const auto& [key, pair] : wanted) {
      if (tasks.contains(key)) continue;
      auto [child, cancel] = base::Context::WithCancel(ctx);
      tasks.emplace(key, Task{cancel, std::jthread([child, hub, &dialer, pair] {
                                detail::collectLoop(child, *hub, dialer, pair.first, pair.second);
                              })});
    }
  } while (hub->clock().Sleep(detail::kRecheck, ctx));
  for (auto& [_, t] : tasks) t.cancel();
}

std::pair<std::string, std::string> ServePut(Hub& hub, const std::string& sender, const std::string& channel,
                                             const std::string& msgs) {
  json parsed;
  try {
    parsed = parseBatch(msgs);
  } catch (const json::exception& e) {
    return {"", std::string("messages are not a JSON array: ") + e.what()};
  }
  auto decoded = messagesFrom(parsed);
  if (!decoded) return {"", "messages are not a JSON array: " + decoded.error().Text()};
  auto acked = hub.Accept(sender, channel, std::move(*decoded));
  if (!acked) return {"", acked.error().Text()};
  if (acked->empty()) return {"null", ""};
  return {json(*acked).dump(), ""};
}

std::pair<std::string, std::string> ServeWait(Hub& hub, const std::string& collector, const std::string& channel,
                                              std::int64_t after, std::int64_t waitMs, const base::Context& ctx) {
  auto held = hub.Held(ctx, collector, channel, after, std::chrono::milliseconds(waitMs));
  if (!held) return {"", held.error().Text()};
  return {messagesJSON(*held), ""};
}

}  // namespace kestrune::channel

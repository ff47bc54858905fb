/*
 * Feeds the documents of each commit to the connections subscribed to their collection. AdoptLane
 * registers a subscriber and keeps its calling task busy, popping encoded frames from the
 * subscriber's queue and writing them. Publish picks the lanes under mu_, then encodes and queues
 * without the lock, so a slow connection costs it no waiting. The subscriber's close() links the
 * two: it sets done, which ends the queue wait in AdoptLane, and AdoptLane then takes the
 * subscriber out of subs_.
 */
#include "engine/sync/subs.h"

#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/queue.h"
#include "engine/bencode/bencode.h"
#include "engine/sync/messages.h"
#include "engine/util/shard.h"
#include "engine/wire/wire.h"

namespace kestrune::sync {

namespace {

std::string cut(const std::string& node_id) { return node_id.substr(0, 10); }

// A frame as the lane writes it: the bencoded dictionary, shared by every
// lane of one selection.
using encodedFrame = std::shared_ptr<const std::string>;

// Go's %v of a list of texts.
std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

}  // namespace

// Takes the remainder of the text's hash: the key value 7 gives the text "7", hash 839689206, so
// shard 2 of 4. A numeric "_id" is not used as text and gives 0.
std::int64_t ShardOfDoc(std::string_view doc, const std::string& key, std::int64_t shards) {
  if (shards <= 1) return 0;
  const auto j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return 0;
  std::string text;
  if (!key.empty()) {
    auto it = j.find(key);
    text = util::KeyText(it == j.end() ? nullptr : &*it);
  } else if (auto it = j.find("_id"); it != j.end() && it->is_string()) {
    text = it->get<std::string>();
  }
  if (text.empty()) return 0;
  // In 64 bits, so that a count the subscriber names past 32 bits cannot
  // become a division by zero.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(util::ShardHash(text)) %
                                   static_cast<std::uint64_t>(shards));
}

struct Subs::subscriber {
  subscriber(std::string node_id, std::set<std::string> names, std::int64_t lane_shard, std::int64_t lane_shards,
             std::string lane_key, LaneConn lane, std::size_t depth)
      : node(std::move(node_id)),
        colls(std::move(names)),
        shard(lane_shard),
        shards(lane_shards),
        key(std::move(lane_key)),
        conn(lane),
        q(depth),
        capacity(depth) {
    auto [ctx, cancel] = base::Context::WithCancel({});
    done = ctx;
    end = cancel;
  }
  // Closes the connection and gives the done signal, once.
  void close() {
    // The reader, the writing loop and Publish may each close the lane. AdoptLane has closed it
    // before it returns, so a late call from Publish finds the flag spent and does not touch conn,
    // whose references may no longer hold.
    std::call_once(once, [&] {
      (void)conn.Sock.Close();
      end();
    });
  }

  const std::string node;
  const std::set<std::string> colls;
  const std::int64_t shard, shards;
  const std::string key;
  const LaneConn conn;
  base::Queue<encodedFrame> q;
  const std::size_t capacity;
  std::atomic<std::int64_t> drops{0};  // over the lane's life
  std::atomic<std::int64_t> gap{0};    // since the last frame that reached the queue
  base::Context done;
  base::Context::CancelFunc end;
  std::once_flag once;
};

// The frames of one lane selection in one Publish call.
struct Subs::laneFrames {
  struct frame {
    bencode::Dict dict;  // for a copy with "gap"
    encodedFrame bytes;
  };
  std::vector<frame> frames;
};

Subs::Subs(SubsOptions opts) : opts_(std::move(opts)), log_(opts_.Log.WithPrefix("subs: ")) {}

bool Subs::Granted(const std::string& node, const std::string& coll) const {
  return opts_.Granted && opts_.Granted(node, coll);
}

void Subs::AdoptLane(const std::string& node, LaneConn conn, std::vector<std::string> colls, std::int64_t shard,
                     std::int64_t shards, const std::string& key) {
  std::string lane_key = key;
  // A selection of shard 3 of 3 turns into 0 of 1 with no key, so it also shares its encoded
  // frames with other keyless whole-feed lanes.
  if (shards < 1 || shard < 0 || shard >= shards) {
    shard = 0;
    shards = 1;
    lane_key.clear();
  }
  const std::size_t depth = opts_.QueueDepth < 1 ? kSubsQueueDepth : static_cast<std::size_t>(opts_.QueueDepth);
  auto s = std::make_shared<subscriber>(node, std::set<std::string>(colls.begin(), colls.end()), shard, shards,
                                        std::move(lane_key), conn, depth);
  {
    std::lock_guard lock(mu_);
    subs_.insert(s);
  }
  log_("{}… subscribed to {}", cut(node), listText(colls));
  // A lane may rightly stay quiet for as long as nothing is written.
  conn.Sock.SetDeadline(base::net::kNoDeadline);
  if (conn.Idle) conn.Idle->SetReadIdle(false);
  {
    // Discards what the peer sends and waits for the connection to fail; closing then wakes the
    // loop below, which may be waiting on an empty queue.
    std::jthread reader([s] {
      while (s->conn.C.ReadExt()) {
      }
      s->close();
    });
    while (auto f = s->q.Pop(s->done)) {
      const std::string payload = std::string(1, static_cast<char>(s->conn.Ext)) + **f;
      if (!s->conn.C.WriteMessage(wire::kExtended, payload)) break;
    }
    // Must come before the brace, where the jthread joins: after a failed write the reader could
    // still be waiting in ReadExt.
    s->close();
  }
  {
    std::lock_guard lock(mu_);
    subs_.erase(s);
  }
  log_("{}… gone ({} frame(s) dropped over its life)", cut(node), s->drops.load());
}

void Subs::Adopt(const std::string& node, LaneConn conn, std::vector<std::string> colls) {
  AdoptLane(node, conn, std::move(colls), 0, 1, "");
}

void Subs::AdoptShard(const std::string& node, LaneConn conn, std::vector<std::string> colls, std::int64_t shard,
                      std::int64_t shards) {
  AdoptLane(node, conn, std::move(colls), shard, shards, "");
}

Published Subs::Publish(const std::string& coll, const std::string& commit, const std::vector<std::string>& docs) {
  // Shared pointers keep a subscriber alive here even if AdoptLane erases it meanwhile.
  std::vector<std::shared_ptr<subscriber>> to;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : subs_) {
      if (s->colls.contains(coll)) to.push_back(s);
    }
  }
  Published out;
  if (to.empty()) return out;

  using laneKey = std::tuple<std::int64_t, std::int64_t, std::string>;
  std::map<laneKey, laneFrames> built;
  // Encodes each selection once per call; lanes with the same shard, count and key share the
  // bytes. Map nodes do not move, so the references stay good as more selections are added.
  auto framesOf = [&](const subscriber& s) -> const laneFrames& {
    const laneKey k{s.shard, s.shards, s.key};
    if (auto it = built.find(k); it != built.end()) return it->second;
    std::vector<std::string_view> sel;
    for (const auto& d : docs) {
      if (s.shards < 2 || ShardOfDoc(d, s.key, s.shards) == s.shard) sel.push_back(d);
    }
    laneFrames lf;
    const auto total = static_cast<std::int64_t>(sel.size());
    std::size_t at = 0;
    // Runs at least once, so a lane whose shard matches nothing still gets a frame with n 0 and
    // docs "[]". 1001 documents give frames of 1000 and 1, both with total 1001.
    do {
      const std::size_t n = std::min(kPubFrameDocs, sel.size() - at);
      std::string arr = "[";
      for (std::size_t i = 0; i < n; ++i) {
        if (i) arr += ',';
        arr += sel[at + i];
      }
      arr += ']';
      bencode::Dict d{{"t", kMsgPub},
                      {"coll", coll},
                      {"commit", commit},
                      {"n", static_cast<std::int64_t>(n)},
                      {"total", total},
                      {"docs", std::move(arr)}};
      // Texts and integers always encode.
      auto bytes = bencode::Encode(d);
      lf.frames.push_back({std::move(d), std::make_shared<const std::string>(bytes.value_or(""))});
      at += n;
    } while (at < sel.size());
    return built.emplace(k, std::move(lf)).first->second;
  };

  for (const auto& s : to) {
    if (opts_.Granted && !opts_.Granted(s->node, coll)) {
      log_("{}… no longer granted {} — closing", cut(s->node), coll);
      // The held-back frames count as neither queued nor dropped.
      s->close();
      continue;
    }
    if (s->done.Done()) continue;
    for (const auto& f : framesOf(*s).frames) {
      const std::int64_t gap = s->gap.load();
      encodedFrame bytes = f.bytes;
      // The shared bytes must stay as they are for other lanes, so a frame with a gap is encoded
      // anew from a copy.
      if (gap > 0) {
        bencode::Dict copy = f.dict;
        copy["gap"] = gap;
        bytes = std::make_shared<const std::string>(bencode::Encode(copy).value_or(""));
      }
      if (s->q.TryPush(std::move(bytes))) {
        // Subtracts the amount reported instead of storing zero, so drops counted by another
        // Publish since the load are kept.
        s->gap.fetch_sub(gap);
        ++out.Queued;
        continue;
      }
      ++out.Dropped;
      if (s->drops.fetch_add(1) == 0) {
        log_("{}… queue full ({} frames) on {} — dropping; it will heal by scan", cut(s->node), s->capacity, coll);
      }
      s->gap.fetch_add(1);
    }
  }
  return out;
}

int Subs::Count() {
  std::lock_guard lock(mu_);
  int n = 0;
  // A closed lane stays in subs_ until AdoptLane erases it, so done is what tells the live ones.
  for (const auto& s : subs_) n += s->done.Done() ? 0 : 1;
  return n;
}

bool Subs::Wants(const std::string& coll) {
  std::lock_guard lock(mu_);
  for (const auto& s : subs_) {
    if (!s->done.Done() && s->colls.contains(coll)) return true;
  }
  return false;
}

}  // namespace kestrune::sync

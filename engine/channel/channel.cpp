/*
 * Runs the message channels of one node. Send numbers a message, writes it to the outbox
 * collection and puts it in the in-memory queue, from which Queued or Held hand it on; acceptFor
 * does the same for arriving messages with the inbox, which Wait reads. Once a message is settled
 * it leaves the queue at once, while its new status goes to a background recorder that writes it
 * later in batches. The tables and counters are guarded by mu; writeOut and writeIn span whole
 * document writes and are taken before mu, not after it. Methods ending in Locked expect the
 * caller to hold mu.
 */
#include "engine/channel/channel.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/gojson.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "engine/channel/record_internal.h"
#include "engine/keys/keys.h"
#include "engine/repo/peers.h"
#include "engine/repo/repo.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace kestrune::channel {

using json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxPendingLoaded = 100000;
constexpr std::int64_t kMaxWaitMessages = 200;
constexpr auto kCollectingFor = std::chrono::seconds(120);
// The recorder holds status writes back until no Send or accept has begun for kQuiet, but for no
// longer than about kMostQuiet after it was woken, so constant traffic cannot put them off for
// good.
constexpr auto kQuiet = std::chrono::milliseconds(1500);
constexpr auto kMostQuiet = std::chrono::seconds(15);
constexpr auto kRecorderStep = std::chrono::milliseconds(250);
constexpr auto kFlushWait = std::chrono::seconds(30);

// Kept as a plain number so that busy can be read without a lock. It measures spans only; times
// stored in messages come from nowMs.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The name becomes part of a dotted collection name, so dots are refused. The first character must
// be a letter or digit: "a-b" passes, "-ab" and "Ab" do not.
bool IsChannelName(std::string_view s) {
  if (s.empty() || s.size() > 48) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

std::string ShortNode(const std::string& id) { return shortID(id); }

// The number under key of a JSON document text; 0 when absent or no number.
std::int64_t NumberIn(const std::string& doc, const char* key) {
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // ends as 0.
  auto j = json::parse(doc, nullptr, false);
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return static_cast<std::int64_t>(it->get<double>());
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Opened& o) {
  j = base::RecordWriter().Field("from", o.From).OmitEmpty("collect_from", o.CollectFrom).Done();
}

// --- construction and the state file ---

std::shared_ptr<Hub> Hub::New(repo::Repo& r, HubOptions opts) {
  return std::shared_ptr<Hub>(new Hub(r, std::move(opts)));
}

Hub::Hub(repo::Repo& r, HubOptions opts)
    : r_(r),
      log_(std::move(opts.Log)),
      docs_(opts.Docs ? std::move(opts.Docs) : LakeDocs(r)),
      clock_(opts.Clock ? std::move(opts.Clock) : base::SystemClock()),
      files_(r.Root()),
      nodeID_(r.Config().NodeID),
      nodeName_(r.Config().NodeName),
      storeDir_(r.Root()) {
  auto text = base::ReadFile(storeDir_ + "/channels.json");
  // Without a readable state file that holds a JSON object, the hub starts with no channels open
  // and nothing pulled.
  if (!text) return;
  auto st = json::parse(*text, nullptr, false);
  if (!st.is_object()) return;
  detail::FieldReader top(st);
  if (const auto* chans = top.Find("channels"); chans && chans->is_object()) {
    for (const auto& [name, entry] : chans->items()) {
      Opened o;
      detail::FieldReader r(entry);
      r.Strings("from", o.From);
      r.Strings("collect_from", o.CollectFrom);
      channels_[name] = std::move(o);
    }
  }
  if (const auto* pulled = top.Find("pulled"); pulled && pulled->is_object()) {
    for (const auto& [name, peers] : pulled->items()) {
      if (!peers.is_object()) continue;
      for (const auto& [peer, n] : peers.items()) {
        if (n.is_number()) pulled_[name][peer] = static_cast<std::int64_t>(n.get<double>());
      }
    }
  }
}

Hub::~Hub() {
  // The recorder exists only once something was recorded. Joining here, before the members go,
  // lets it write the marks it still holds while docs_ and recs are alive.
  if (recTask.joinable()) {
    recTask.request_stop();
    recTask.join();
  }
}

// Needs mu held, as it reads both tables. The whole state is written each time, with "pulled" left
// out while no channel has an entry for a peer.
void Hub::saveLocked() {
  nlohmann::ordered_json st = nlohmann::ordered_json::object();
  st["channels"] = base::RecordValue(channels_);
  bool anyPulled = false;
  for (const auto& [_, peers] : pulled_) anyPulled = anyPulled || !peers.empty();
  if (anyPulled) st["pulled"] = base::RecordValue(pulled_);
  auto compact = base::GoJSON(st);
  if (!compact) return;
  (void)base::WriteFileAtomic(storeDir_ + "/channels.json", base::GoJSONIndent(*compact, " "), 0600);
}

// --- the channel table ---

base::Result<void> Hub::Open(const std::string& name, const std::vector<std::string>& from,
                             const std::vector<std::string>& collectFrom) {
  if (!IsChannelName(name)) {
    return base::Errorf("channel name {}: lower-case letters, digits, - and _, at most 48", base::Quote(name));
  }
  if (from.empty()) return base::Errorf("say who may send here: node ids or names, or 'any'");
  Opened o;
  for (const auto& f : from) {
    if (f == "any") {
      // "any" replaces the names gathered so far and ends the loop, so names after it are not even
      // resolved: {"n1", "any", "n2"} is stored as {"any"}.
      o.From = {"any"};
      break;
    }
    auto who = Resolve(f);
    if (!who) return std::unexpected(who.error());
    o.From.push_back(who->first);
  }
  for (const auto& c : collectFrom) {
    auto who = Resolve(c);
    if (!who) return std::unexpected(who.error());
    o.CollectFrom.push_back(who->first);
  }
  {
    // Reached only when every name resolved, so a bad name leaves an existing entry as it was.
    // Otherwise the new entry replaces the old one whole.
    std::lock_guard lock(mu);
    channels_[name] = std::move(o);
    saveLocked();
  }
  wakeOut();
  return base::Ok();
}

void Hub::Close(const std::string& name) {
  std::lock_guard lock(mu);
  // Only the permission goes. Stored messages, counters and pulled positions stay, so a channel
  // opened again carries on with its numbering.
  channels_.erase(name);
  saveLocked();
}

std::map<std::string, Opened> Hub::Channels() {
  std::lock_guard lock(mu);
  return channels_;
}

base::Result<std::pair<std::string, std::string>> Hub::Resolve(const std::string& whoIn) {
  const std::string who(base::Trim(whoIn, " \t\r\n\v\f"));
  if (who.empty()) return base::Errorf("no node named");
  // This node is tried first, so its own name wins over a peer with the same name. A prefix counts
  // from 8 characters on; anything shorter has to be a full name.
  if (who == nodeID_ || who == nodeName_ || (who.size() >= 8 && nodeID_.starts_with(who))) {
    return std::pair{nodeID_, nodeName_};
  }
  // A failed read of the peer table is treated as an empty one, so a full node id still resolves
  // below, just without a name.
  auto peers = r_.Peers().KnownPeers(0);
  std::vector<repo::PeerInfo> known = peers ? std::move(*peers) : std::vector<repo::PeerInfo>{};
  if (util::IsHash(who)) {
    for (const auto& p : known) {
      if (p.NodeID == who) return std::pair{who, p.Name};
    }
    return std::pair{who, std::string()};
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& p : known) {
    bool hit = p.NodeID == who || p.Name == who || (who.size() >= 8 && p.NodeID.starts_with(who));
    if (!hit) continue;
    // A peer listed twice under one id counts once; only different ids make the name ambiguous.
    auto same = [&](const auto& f) { return f.first == p.NodeID; };
    if (std::none_of(found.begin(), found.end(), same)) found.emplace_back(p.NodeID, p.Name);
  }
  if (found.size() == 1) return found.front();
  if (found.size() > 1) {
    return base::Errorf("{} is {} different peers; use a node id", base::Quote(who), found.size());
  }
  return base::Errorf("no peer called {} in this node's peer table (a node id, its first 8+ characters, or a name)",
                      base::Quote(who));
}

std::string Hub::Outbox(const std::string& channel) const {
  return "channel." + channel + ".out_" + ShortNode(nodeID_);
}
std::string Hub::Inbox(const std::string& channel) const { return "channel." + channel + ".in_" + ShortNode(nodeID_); }

// A closed channel admits nobody. The comparison is by full node id, which is what Open stores
// after resolving names.
bool Hub::allowedLocked(const std::string& channel, const std::string& node) const {
  auto it = channels_.find(channel);
  if (it == channels_.end()) return false;
  const auto& from = it->second.From;
  return std::find(from.begin(), from.end(), "any") != from.end() ||
         std::find(from.begin(), from.end(), node) != from.end();
}

// --- counters and lists ---

std::int64_t Hub::highest(const std::string& collection, const std::string& field, const json& filter) {
  // Sorted downwards with a limit of one, so the first document holds the maximum. An empty
  // collection or a failed query gives 0, which makes the first number handed out 1.
  auto docs = docs_->Find(collection, filter, field, true, 1);
  if (!docs || docs->empty()) return 0;
  return NumberIn(docs->front(), field.c_str());
}

std::int64_t Hub::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
}

void Hub::countersLocked(const std::string& channel) {
  // Loads once per channel. acceptFor clears the flag after a failed write, so that the next use
  // reads the numbers from the store again.
  if (loaded_[channel]) return;
  loaded_[channel] = true;
  seq_[channel] = highest(Outbox(channel), "seq", json::object());
  // Must come before loadHotLocked, which builds the new hot object from this value.
  rseq_[channel] = highest(Inbox(channel), "rseq", json::object());
  loadHotLocked(channel);
}

void Hub::loadHotLocked(const std::string& channel) {
  hot h(rseq_[channel]);
  auto docs = docs_->Find(Outbox(channel), json{{"status", "queued"}}, "seq", false,
                          static_cast<std::int64_t>(kMaxPendingLoaded));
  if (docs) {
    for (const auto& d : *docs) {
      // Documents that do not parse as a message, or have no id, are passed over rather than
      // failing the load.
      auto m = messageFrom(json::parse(d, nullptr, false));
      if (m && !m->ID.empty()) h.pending().push_back(std::move(*m));
    }
    std::stable_sort(h.pending().begin(), h.pending().end(),
                     [](const Message& a, const Message& b) { return a.Seq < b.Seq; });
  }
  hot_.insert_or_assign(channel, std::move(h));
}

// The reference is to be used only while mu is held, since a reload assigns a new value to the
// same entry.
hot& Hub::hotLocked(const std::string& channel) {
  countersLocked(channel);
  return hot_[channel];
}

void Hub::wakeIn() { inWake_.Notify(); }
void Hub::wakeOut() { outWake_.Notify(); }
std::shared_ptr<base::Event> Hub::outSignal() {
  std::lock_guard lock(mu);
  return outWake_.Current();
}

// --- sending and accepting ---

base::Result<Message> Hub::Send(const std::string& channel, const std::string& to, const json& body,
                                const std::string& thread, const std::string& inReplyTo, const std::string& idIn,
                                std::vector<Attachment> atts) {
  {
    std::lock_guard lock(mu);
    if (!channels_.contains(channel)) {
      return base::Errorf("channel {} is not open on this node: kestrune channel open {} --from <node|any>",
                          base::Quote(channel), channel);
    }
  }
  auto recipient = Resolve(to);
  if (!recipient) return std::unexpected(recipient.error());
  if (recipient->first == nodeID_) return base::Errorf("that is this node: a message goes to another node");
  std::string id = idIn;
  if (!id.empty()) {
    // A caller that repeats a Send with its own id gets the message already stored, and nothing is
    // queued twice. The new body and attachments are then ignored.
    if (auto stored = docs_->Get(Outbox(channel), id); stored && !stored->empty()) {
      if (auto m = messageFrom(json::parse(*stored, nullptr, false)); m && !m->ID.empty()) return *m;
    }
  } else {
    // 12 random bytes become an id of 24 hex digits.
    auto raw = keys::RandomBytes(12);
    if (!raw) return std::unexpected(raw.error());
    id = util::ToHex(*raw);
  }
  // Done before a number is taken, so a refused attachment leaves no gap in seq, and before
  // writeOut is held, so storing large files does not hold up other senders.
  auto kept = files_.keep(std::move(atts));
  if (!kept) return std::unexpected(kept.error());
  busy = SteadyMs();

  // Held from taking the number until the message is in the queue, so messages enter it in seq
  // order. Otherwise 8 could be queued before 7; a collector that got 8 and then asked with after
  // = 8 would have 7 settled as delivered without seeing it.
  std::lock_guard out(writeOut);
  Message m;
  {
    std::lock_guard lock(mu);
    // Loads the queue before the Put. A first load after it would find this message in the outbox
    // already, and the push_back below would add it a second time.
    countersLocked(channel);
    m.ID = id;
    m.Channel = channel;
    m.From = nodeID_;
    m.FromName = nodeName_;
    m.To = recipient->first;
    m.Thread = thread;
    m.InReplyTo = inReplyTo;
    m.Body = body;
    m.TS = nowMs();
    m.Seq = ++seq_[channel];
    m.Status = "queued";
    m.Attachments = std::move(*kept);
  }
  if (auto put = docs_->Put(Outbox(channel), json::array({messageDoc(m)})); !put) {
    return std::unexpected(put.error());
  }
  {
    std::lock_guard lock(mu);
    hotLocked(channel).pending().push_back(m);
  }
  wakeOut();
  return m;
}

base::Result<std::vector<std::string>> Hub::Accept(const std::string& sender, const std::string& channel,
                                                   std::vector<Message> msgs) {
  return acceptFor(sender, channel, std::move(msgs), nullptr);
}

// Returns the ids that are now in the inbox, whether stored by this call or earlier. Messages
// whose From, To or channel do not fit are left out without an error; the first check covers only
// the sender as a whole.
base::Result<std::vector<std::string>> Hub::acceptFor(const std::string& sender, const std::string& channel,
                                                      std::vector<Message> msgs, std::vector<Unstored>* failed) {
  {
    std::lock_guard lock(mu);
    if (!channels_.contains(channel)) {
      return base::Errorf("channel {} is not open on {}", base::Quote(channel), nodeName_);
    }
    if (!allowedLocked(channel, sender)) {
      return base::Errorf("channel {} on {} does not accept messages from {}", base::Quote(channel), nodeName_,
                          ShortNode(sender));
    }
  }
  busy = SteadyMs();
  // Keeps the duplicate check and the write together, so two calls bringing the same message
  // cannot both find it missing. It also keeps rseq in the order of the writes.
  std::lock_guard in(writeIn);
  std::optional<std::int64_t> seen;
  {
    std::lock_guard lock(mu);
    auto& s = hotLocked(channel).seen();
    if (auto it = s.find(sender); it != s.end()) seen = it->second;
  }
  std::int64_t stored = seen.value_or(0);
  // Nothing is remembered for this sender, so the highest seq stored from it is looked up in the
  // inbox.
  if (!seen) stored = highest(Inbox(channel), "seq", json{{"from", sender}});
  const std::int64_t dupBelow = stored;

  std::vector<std::string> acked;
  std::vector<Message> accepted;
  json docs = json::array();
  std::optional<base::Error> lastErr;
  std::int64_t top = 0;
  for (auto& m : msgs) {
    if (m.ID.empty() || m.From != sender || m.To != nodeID_ || m.Channel != channel) continue;
    // A low seq alone does not prove a duplicate. Say 5 was refused for its attachment and 6 was
    // stored: when 5 comes again it is not above 6, but the lookup by id finds nothing and it is
    // stored now. Numbers above the mark skip the lookup.
    if (m.Seq <= dupBelow) {
      if (auto got = docs_->Get(Inbox(channel), m.ID); got && !got->empty()) {
        acked.push_back(m.ID);
        continue;
      }
    }
    // One refused message does not stop the batch; it stays unacknowledged and takes no rseq.
    auto kept = files_.keep(std::move(m.Attachments));
    if (!kept) {
      lastErr = base::Error(fmt::format("message {}: {}", shortID(m.ID), kept.error().Text()));
      if (failed) failed->push_back(Unstored{m.ID, m.Seq, lastErr->Text()});
      continue;
    }
    m.Attachments = std::move(*kept);
    {
      std::lock_guard lock(mu);
      m.RSeq = ++rseq_[channel];
    }
    // The status belongs to the sender's outbox copy; the inbox copy carries none.
    m.Status.clear();
    docs.push_back(messageDoc(m));
    acked.push_back(m.ID);
    top = std::max(top, m.Seq);
    accepted.push_back(std::move(m));
  }
  if (!docs.empty()) {
    if (auto put = docs_->Put(Inbox(channel), docs); !put) {
      std::lock_guard lock(mu);
      // The counter has already moved past numbers that were not stored, so it is read afresh at
      // the next use.
      loaded_[channel] = false;
      return std::unexpected(put.error());
    }
    {
      std::lock_guard lock(mu);
      hotLocked(channel).append(accepted);
    }
    // Comes after the append, so that a woken Wait finds the messages there.
    wakeIn();
  }
  {
    std::lock_guard lock(mu);
    auto& s = hotLocked(channel).seen();
    std::int64_t& entry = s[sender];
    // The mark does not go down: with 7 stored, a batch reaching 9 gives 9, and a batch that
    // stored nothing (top = 0) leaves 7.
    entry = seen ? std::max(entry, top) : std::max(top, stored);
  }
  // An attachment error is returned only if nothing at all was acknowledged; otherwise the caller
  // gets the ids that did succeed.
  if (acked.empty() && lastErr) return std::unexpected(*lastErr);
  return acked;
}

// --- delivery's side ---

std::vector<Message> Hub::load(const std::string& channel, const std::vector<Message>& msgs) {
  std::vector<Message> batch;
  std::vector<std::string> gone;
  std::int64_t total = 0;
  for (const auto& m : msgs) {
    if (!m.Attachments.empty()) {
      std::int64_t size = 0;
      for (const auto& a : m.Attachments) size += a.Size;
      // Stops instead of skipping ahead, so a later, smaller message cannot overtake. With 10, 5
      // and 3 MiB the first two go (15) and the third waits, as 18 is over the limit. The first
      // message is taken whatever its size, or it would block the queue.
      if (total + size > kMaxAttachBytes && !batch.empty()) break;
      // The bytes go into a copy, so queued messages do not hold file contents in memory.
      Message out = m;
      bool ok = true;
      for (auto& a : out.Attachments) {
        auto bytes = base::ReadFile(files_.FilePath(a));
        if (!bytes) {
          log_("channel {}: message {} cannot be delivered, its attachment {} is gone from this node: {}", channel,
               shortID(m.ID), base::Quote(a.Name), bytes.error());
          ok = false;
          break;
        }
        a.Data = util::Base64Encode(*bytes);
        a.Path.clear();
      }
      if (!ok) {
        gone.push_back(m.ID);
        continue;
      }
      total += size;
      batch.push_back(std::move(out));
    } else {
      batch.push_back(m);
    }
  }
  if (!gone.empty()) {
    // Messages with a missing file are settled as failed, so they do not come up again in the next
    // round.
    settle(channel, [&](const Message& m) { return std::find(gone.begin(), gone.end(), m.ID) != gone.end(); },
           json{{"status", "failed"}, {"error", "an attachment's bytes are gone from the sending node"}});
  }
  return batch;
}

void Hub::settle(const std::string& channel, const std::function<bool(const Message&)>& test, const json& set) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    // The queue is changed at once under mu, and the store write is left to the recorder after mu
    // is released. Until that write, the outbox document still has its former status.
    ids = hotLocked(channel).settle(test);
  }
  if (!ids.empty()) record(channel, std::move(ids), set, nullptr);
}

void Hub::Delivered(const std::string& channel, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  settle(channel, [&](const Message& m) { return std::find(ids.begin(), ids.end(), m.ID) != ids.end(); },
         json{{"status", "delivered"}, {"delivered_ts", nowMs()}});
}

std::map<std::string, std::vector<Message>> Hub::Queued(const std::string& channel) {
  std::lock_guard lock(mu);
  std::map<std::string, std::vector<Message>> out;
  for (const auto& m : hotLocked(channel).pending()) out[m.To].push_back(m);
  return out;
}

base::Result<std::vector<Message>> Hub::Held(const base::Context& ctx, const std::string& collector,
                                             const std::string& channel, std::int64_t after,
                                             std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu);
    // Noted before the checks, so collects also counts a call that is refused below.
    asked_[collector] = nowMs();
    if (!channels_.contains(channel)) {
      return base::Errorf("channel {} is not open on {}", base::Quote(channel), nodeName_);
    }
    if (!allowedLocked(channel, collector)) {
      return base::Errorf("channel {} on {} is not open to {}", base::Quote(channel), nodeName_,
                          ShortNode(collector));
    }
  }
  if (after > 0) {
    // Asking for what follows after confirms everything up to it: after = 12 settles this
    // collector's messages with seq 12 and lower, and nobody else's.
    settle(channel, [&](const Message& m) { return m.To == collector && m.Seq <= after; },
           json{{"status", "delivered"}, {"delivered_ts", nowMs()}});
  }
  const auto deadline = SteadyClock::now() + wait;
  for (;;) {
    std::shared_ptr<base::Event> ev;
    std::vector<Message> want;
    {
      std::lock_guard lock(mu);
      // The event is taken before the queue is looked at, under the same lock. A message queued
      // after the look then wakes this very event, and the wait below does not miss it.
      ev = outWake_.Current();
      want = hotLocked(channel).pendingFor(collector, after);
    }
    if (!want.empty()) {
      auto batch = load(channel, want);
      if (!batch.empty()) return batch;
      // All the messages wanted had lost their files and load has settled them, so look again
      // without waiting.
      continue;
    }
    const auto left = deadline - SteadyClock::now();
    // Tested after the queue, so a wait of zero still gets what is there. Running out of time
    // gives an empty list, not an error.
    if (left <= SteadyClock::duration::zero() || ctx.Done()) return std::vector<Message>{};
    ev->WaitFor(left, ctx);
    if (ctx.Done()) return std::vector<Message>{};
  }
}

std::int64_t Hub::pulled(const std::string& channel, const std::string& peer) {
  std::lock_guard lock(mu);
  auto c = pulled_.find(channel);
  if (c == pulled_.end()) return 0;
  auto p = c->second.find(peer);
  return p == c->second.end() ? 0 : p->second;
}

void Hub::setPulled(const std::string& channel, const std::string& peer, std::int64_t seq) {
  std::lock_guard lock(mu);
  auto& v = pulled_[channel][peer];
  // The position only moves forward, and a repeated or older seq costs no file write.
  if (seq <= v) return;
  v = seq;
  saveLocked();
}

bool Hub::collects(const std::string& peer) {
  std::lock_guard lock(mu);
  auto it = asked_.find(peer);
  if (it == asked_.end()) return false;
  // Exactly 120 seconds after the last call no longer counts. The times are kept in memory only,
  // so a restarted node starts with no collectors.
  return nowMs() - it->second < std::chrono::duration_cast<std::chrono::milliseconds>(kCollectingFor).count();
}

// --- local waits ---

base::Result<std::vector<Message>> Hub::inboxAfter(const std::string& channel, std::int64_t after) {
  auto docs = docs_->Find(Inbox(channel), json{{"rseq", {{"$gt", after}}}}, "rseq", false, kMaxWaitMessages);
  if (!docs) {
    const std::string t = docs.error().Text();
    // A channel that has received nothing may have no inbox collection yet. That counts as empty
    // and is told from other failures by the error text.
    if (t.find("unknown collection") != std::string::npos || t.find("no such collection") != std::string::npos) {
      return std::vector<Message>{};
    }
    return std::unexpected(docs.error());
  }
  std::vector<Message> out;
  for (const auto& d : *docs) {
    auto m = messageFrom(json::parse(d, nullptr, false));
    if (m && !m->ID.empty()) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.RSeq < b.RSeq; });
  return out;
}

base::Result<Hub::Waited> Hub::Wait(const base::Context& ctx, const std::string& channel, std::int64_t after,
                                    std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mu);
    if (!channels_.contains(channel)) {
      return base::Errorf("channel {} is not open on this node", base::Quote(channel));
    }
    // A negative cursor means "from now on": the call returns at once with the highest rseq and no
    // messages.
    if (after < 0) {
      countersLocked(channel);
      return Waited{{}, rseq_[channel]};
    }
  }
  const auto deadline = SteadyClock::now() + wait;
  for (;;) {
    std::shared_ptr<base::Event> ev;
    std::vector<Message> got;
    bool fromRing = false;
    {
      std::lock_guard lock(mu);
      ev = inWake_.Current();
      hot& h = hotLocked(channel);
      // Recent messages come from memory. A cursor older than the ring's start is answered from
      // the inbox collection, read without holding mu.
      if (after >= h.ringFrom()) {
        got = h.recent(after, kMaxWaitMessages);
        fromRing = true;
      }
    }
    if (!fromRing) {
      auto read = inboxAfter(channel, after);
      if (!read) return std::unexpected(read.error());
      got = std::move(*read);
    }
    if (!got.empty()) {
      for (auto& m : got) files_.located(m.Attachments);
      // The cursor is the last message returned, not the newest there is. With 300 messages after
      // 0, the first call gives 1 to 200 and cursor 200, and the next call gives the rest.
      const std::int64_t cursor = got.back().RSeq;
      return Waited{std::move(got), cursor};
    }
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero() || ctx.Done()) return Waited{{}, after};
    ev->WaitFor(left, ctx);
    if (ctx.Done()) return Waited{{}, after};
  }
}

// --- the status recorder ---

void Hub::record(const std::string& channel, std::vector<std::string> ids, json set,
                 std::shared_ptr<base::Event> done) {
  // The thread starts with the first mark, so a hub that settles nothing has none.
  std::call_once(recOnce, [this] { recTask = std::jthread([this](std::stop_token st) { recorder(st); }); });
  std::lock_guard lock(recMu);
  recs.push_back(mark{channel, std::move(ids), std::move(set), std::move(done)});
  recKicked = true;
  recKick.notify_all();
}

void Hub::recorder(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(recMu);
      // On a stop this returns false only if no kick is waiting, so marks queued before the stop
      // are still written.
      if (!recKick.wait(lock, stop, [this] { return recKicked; })) return;
      recKicked = false;
    }
    const auto kicked = SteadyClock::now();
    for (;;) {
      {
        std::lock_guard lock(recMu);
        // A mark with an event comes from Flush, whose caller is waiting, so the delay ends.
        if (std::any_of(recs.begin(), recs.end(), [](const mark& m) { return m.done != nullptr; })) break;
      }
      const auto sinceBusy = std::chrono::milliseconds(SteadyMs() - busy.load());
      if (sinceBusy >= kQuiet || SteadyClock::now() - kicked >= kMostQuiet) break;
      std::unique_lock lock(recMu);
      // Sleeps in short steps because busy can move on meanwhile. With the last traffic 400 ms ago
      // the step is 250 ms; at 1400 ms it is the 100 ms still missing.
      auto step = std::min<std::chrono::milliseconds>(kRecorderStep, kQuiet - sinceBusy);
      // A Flush arriving meanwhile cuts the wait short.
      recKick.wait_for(lock, stop, step, [this] {
        return std::any_of(recs.begin(), recs.end(), [](const mark& m) { return m.done != nullptr; });
      });
      if (stop.stop_requested()) break;
    }
    std::vector<mark> taken;
    {
      std::lock_guard lock(recMu);
      // Swapped out so that record does not wait for recMu while the store is being written.
      taken.swap(recs);
    }
    writeMarks(std::move(taken));
    if (stop.stop_requested()) return;
  }
}

void Hub::writeMarks(std::vector<mark> marks) {
  struct group {
    std::string channel, status;
    std::vector<std::string> ids;
    json set;
  };
  std::vector<group> groups;
  for (const auto& m : marks) {
    if (m.ids.empty()) continue;
    std::string status = m.set.is_object() && m.set.contains("status") && m.set["status"].is_string()
                             ? m.set["status"].get<std::string>()
                             : std::string();
    // Marks with the same channel and status become one update. The set of the last one applies to
    // all their ids, so these share its delivered_ts.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const group& g) { return g.channel == m.channel && g.status == status; });
    if (it == groups.end()) {
      groups.push_back(group{m.channel, status, {}, {}});
      it = std::prev(groups.end());
    }
    it->ids.insert(it->ids.end(), m.ids.begin(), m.ids.end());
    it->set = m.set;
  }
  for (const auto& g : groups) {
    std::lock_guard out(writeOut);
    (void)docs_->Update(Outbox(g.channel), g.ids, g.set);
  }
  // Events are closed after all the updates, so a Flush does not return early because only its own
  // mark was handled.
  for (const auto& m : marks) {
    if (m.done) m.done->Close();
  }
}

void Hub::Flush() {
  // Shared, because the wait may give up after kFlushWait while the recorder still holds the
  // event. The mark has no ids; being queued behind the earlier marks, it is finished only after
  // they have been handled.
  auto done = std::make_shared<base::Event>();
  record("", {}, json::object(), done);
  done->WaitFor(kFlushWait);
}

}  // namespace kestrune::channel

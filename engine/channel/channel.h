#pragma once
// The channel hub: one node's channels (the table in "channels.json"), each
// channel's outbox and inbox collections, the stored attachment files, the
// counters and in-memory lists, and the recorder that writes delivery
// outcomes back into the outbox. Moving messages between nodes is deliver.h.
//
// Locks: writeOut or writeIn is taken before mu; mu is never held across a
// document write, while waiting, or while taking recMu; recMu is taken alone.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "engine/channel/attach.h"
#include "engine/channel/hot.h"
#include "engine/channel/message.h"

namespace kestrune::repo {
class Repo;
}

namespace kestrune::channel {

// The document calls the hub makes, over the library's collections.
class Docs {
 public:
  virtual ~Docs() = default;
  // Stores the documents (a JSON array) in one write.
  virtual base::Result<void> Put(const std::string& collection, const nlohmann::json& docs) = 0;
  // The document with the id as JSON text; empty when absent.
  virtual base::Result<std::string> Get(const std::string& collection, const std::string& id) = 0;
  // The documents meeting the filter, sorted by one field, at most limit.
  virtual base::Result<std::vector<std::string>> Find(const std::string& collection, const nlohmann::json& filter,
                                                      const std::string& sortField, bool desc,
                                                      std::int64_t limit) = 0;
  // Sets the fields on every document whose id is listed.
  virtual base::Result<void> Update(const std::string& collection, const std::vector<std::string>& ids,
                                    const nlohmann::json& set) = 0;
};

// The library's own document collections.
std::unique_ptr<Docs> LakeDocs(repo::Repo& r);

// One channel's entry in the table.
struct Opened {
  std::vector<std::string> From;         // node ids, or exactly "any"
  std::vector<std::string> CollectFrom;  // node ids this node collects from
};
void to_json(nlohmann::ordered_json& j, const Opened& o);

struct HubOptions {
  base::Logf Log{};                     // a no-op when empty
  std::unique_ptr<channel::Docs> Docs{};  // the library's collections when empty
  std::shared_ptr<base::Clock> Clock{};  // the system's when empty
};

class Hub {
 public:
  // Loads "channels.json" from the library's store folder; starts nothing.
  // The library must outlive the hub.
  static std::shared_ptr<Hub> New(repo::Repo& r, HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Opens (or replaces) a channel; from and collectFrom name nodes by id,
  // 8+ character prefix or name, from may be just "any".
  base::Result<void> Open(const std::string& name, const std::vector<std::string>& from,
                          const std::vector<std::string>& collectFrom);
  // Removes the channel's entry; its collections, files and counters stay.
  void Close(const std::string& name);
  std::map<std::string, Opened> Channels();

  // The node named by id, prefix or name: (id, name).
  base::Result<std::pair<std::string, std::string>> Resolve(const std::string& who);
  std::string Outbox(const std::string& channel) const;
  std::string Inbox(const std::string& channel) const;

  // Stores a message in the outbox as "queued" and wakes delivery; a given id
  // already in the outbox returns the stored message and stores nothing.
  base::Result<Message> Send(const std::string& channel, const std::string& to, const nlohmann::json& body,
                             const std::string& thread, const std::string& inReplyTo, const std::string& id,
                             std::vector<Attachment> atts);
  // Stores the messages sender (as its secured connection proved) sent into
  // the channel; the acknowledged ids, duplicates included.
  base::Result<std::vector<std::string>> Accept(const std::string& sender, const std::string& channel,
                                                std::vector<Message> msgs);
  // What this node holds for a collector above after, waiting up to wait.
  base::Result<std::vector<Message>> Held(const base::Context& ctx, const std::string& collector,
                                          const std::string& channel, std::int64_t after,
                                          std::chrono::milliseconds wait);
  // Settles the listed outbox messages as delivered.
  void Delivered(const std::string& channel, const std::vector<std::string>& ids);
  // recipient -> its pending messages, in pending order.
  std::map<std::string, std::vector<Message>> Queued(const std::string& channel);

  struct Waited {
    std::vector<Message> Messages;
    std::int64_t Cursor = 0;
  };
  // A local client's long-poll of the inbox above after (negative: the
  // cursor only, at once). A failure carries after as the cursor.
  base::Result<Waited> Wait(const base::Context& ctx, const std::string& channel, std::int64_t after,
                            std::chrono::milliseconds wait);
  // Writes pending status changes now; returns when written or after 30 s.
  void Flush();

  const Files& files() const { return files_; }
  const std::string& nodeID() const { return nodeID_; }
  const std::string& nodeName() const { return nodeName_; }
  repo::Repo& library() const { return r_; }
  base::Clock& clock() const { return *clock_; }

  // Delivery's side ----------------------------------------------------
  std::int64_t pulled(const std::string& channel, const std::string& peer);
  void setPulled(const std::string& channel, const std::string& peer, std::int64_t seq);
  // Whether the peer asked for held messages less than 120 s ago.
  bool collects(const std::string& peer);
  // The batch to deliver: cut after 16 MiB of attachment bytes (never before
  // the first message), data filled in; messages whose files are gone are
  // logged, settled as "failed" and left out.
  std::vector<Message> load(const std::string& channel, const std::vector<Message>& msgs);
  // One message Accept could not store, with the reason.
  struct Unstored {
    std::string ID;
    std::int64_t Seq = 0;
    std::string Why;
  };
  // Accept, also naming the messages whose attachments failed to store.
  base::Result<std::vector<std::string>> acceptFor(const std::string& sender, const std::string& channel,
                                                   std::vector<Message> msgs, std::vector<Unstored>* failed);
  void wakeOut();
  // The outbox wake signal's current event, taken under mu.
  std::shared_ptr<base::Event> outSignal();
  void Logf(const std::string& line) const { log_("{}", line); }

 private:
  struct mark {
    std::string channel;
    std::vector<std::string> ids;
    nlohmann::json set;
    std::shared_ptr<base::Event> done;
  };

  Hub(repo::Repo& r, HubOptions opts);
  void saveLocked();
  void countersLocked(const std::string& channel);
  void loadHotLocked(const std::string& channel);
  hot& hotLocked(const std::string& channel);
  bool allowedLocked(const std::string& channel, const std::string& node) const;
  std::int64_t highest(const std::string& collection, const std::string& field, const nlohmann::json& filter);
  std::int64_t nowMs() const;
  void wakeIn();
  void settle(const std::string& channel, const std::function<bool(const Message&)>& test,
              const nlohmann::json& set);
  void record(const std::string& channel, std::vector<std::string> ids, nlohmann::json set,
              std::shared_ptr<base::Event> done);
  void recorder(std::stop_token stop);
  void writeMarks(std::vector<mark> marks);
  base::Result<std::vector<Message>> inboxAfter(const std::string& channel, std::int64_t after);

  repo::Repo& r_;
  base::Logf log_;
  std::unique_ptr<Docs> docs_;
  std::shared_ptr<base::Clock> clock_;
  Files files_;
  std::string nodeID_, nodeName_, storeDir_;

  std::mutex mu;  // everything below up to writeOut
  std::map<std::string, Opened> channels_;
  std::map<std::string, std::map<std::string, std::int64_t>> pulled_;
  std::map<std::string, std::int64_t> seq_, rseq_;
  std::map<std::string, bool> loaded_;
  base::Signal inWake_, outWake_;
  std::map<std::string, std::int64_t> asked_;
  std::map<std::string, hot> hot_;

  std::mutex writeOut;  // outbox writes
  std::mutex writeIn;   // inbox writes
  std::atomic<std::int64_t> busy{0};  // steady ms of the last Send or Accept

  std::mutex recMu;  // recs, recKicked
  std::vector<mark> recs;
  std::condition_variable_any recKick;
  bool recKicked = false;
  std::once_flag recOnce;
  std::jthread recTask;
};

}  // namespace kestrune::channel

#pragma once
// Client of a Kestrune node's HTTP API: one typed call per route, JSON in and
// JSON out, one deadline per request. A Client holds no mutable state, so any
// number of threads may share one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/message.h"

namespace kestrune::client {

using Json = nlohmann::json;

// The address used when none is given.
inline constexpr std::string_view kDefaultAddress = "http://127.0.0.1:7480";
inline constexpr std::chrono::seconds kDefaultTimeout{300};

// Kind of every failure the library itself detects (transport, HTTP status, an
// "error" in a reply, no reply in time); a GET reply that does not decode
// carries none.
inline constexpr std::string_view kErrorKind = "kestrune-client";

struct Options {
  std::string key;                                     // sent as the query parameter "key"
  std::chrono::nanoseconds timeout = kDefaultTimeout;  // deadline of each request; 0 for none
};
using Option = std::function<void(Options&)>;

Option WithKey(std::string key);
Option WithTimeout(std::chrono::nanoseconds timeout);

class Collection;

// What a channel wait returned: the messages and the cursor to wait from next.
struct WaitResult {
  std::vector<Message> Messages;
  std::int64_t Cursor = 0;
};

class Client {
 public:
  // The default address, no key, the default deadline.
  Client();
  // base_url empty means the default address; trailing "/" are removed.
  // Options apply in the order given.
  explicit Client(std::string_view base_url, std::initializer_list<Option> opts = {});

  const std::string& BaseURL() const { return base_url_; }

  // GET /api/status: the node's facts.
  base::Result<Json> Status() const;
  // GET /api/tables.
  base::Result<Json> Tables() const;
  // GET /api/peers.
  base::Result<std::vector<Json>> Peers() const;
  // POST /api/sql: the rows that are objects.
  base::Result<std::vector<Json>> SQL(std::string_view query) const;

  // A document collection of the node's library.
  kestrune::client::Collection Collection(std::string name) const;

  // GET /api/files: every version when all_versions; unless raw, without the
  // catalogue files behind document collections.
  base::Result<std::vector<Json>> Ls(bool all_versions, bool raw) const;
  // GET /api/search.
  base::Result<std::vector<Json>> Search(std::string_view text) const;
  // The bytes of the blob named by a hash, a hash prefix or a file name.
  base::Result<std::string> Cat(std::string_view ref) const;
  // Has the node fetch that blob from its peers.
  base::Result<Json> Fetch(std::string_view ref) const;

  // The bytes of a received attachment kept on the node.
  base::Result<std::string> ChannelFile(const Attachment& a) const;
  // Opens the channel on the node, or replaces its settings: who may send on it
  // and whom the node collects from (node ids, names, or "any" in from).
  base::Result<void> ChannelOpen(std::string_view channel, const std::vector<std::string>& from,
                                 const std::vector<std::string>& collect_from) const;
  // Queues a message for delivery; returns its id.
  base::Result<std::string> ChannelSend(std::string_view channel, std::string_view to, const Json& body,
                                        std::string_view thread, std::string_view in_reply_to,
                                        const std::vector<Attachment>& attachments = {}) const;
  // Long-polls for messages received after the cursor (after < 0: returns at
  // once with the latest cursor). The time-out goes out in whole seconds.
  base::Result<WaitResult> ChannelWait(std::string_view channel, std::int64_t after,
                                       std::chrono::nanoseconds timeout) const;
  // Sends a message and waits up to wait for its reply: a message on the
  // channel that answers it and comes from the node it was sent to.
  base::Result<Message> ChannelAsk(std::string_view channel, std::string_view to, const Json& body,
                                   std::string_view thread, std::chrono::nanoseconds wait,
                                   const std::vector<Attachment>& attachments = {}) const;

 private:
  friend class kestrune::client::Collection;

  // One request; the body of a reply below status 400.
  base::Result<std::string> Do(std::string_view method, std::string_view path, const Json* body) const;
  // POST with a JSON body; the reply object, failing with its "error" text.
  base::Result<Json> PostJSON(std::string_view path, const Json& body) const;
  // GET; the decoded reply, whatever it holds.
  base::Result<Json> GetJSON(std::string_view path) const;
  std::string URL(std::string_view path) const;
  base::Result<std::string> ResolveHash(std::string_view ref) const;
  base::Result<Json> Send(std::string_view channel, std::string_view to, const Json& body, std::string_view thread,
                          std::string_view in_reply_to, const std::vector<Attachment>& attachments) const;

  std::string base_url_;
  Options opts_;
};

// One document collection of a node. Every request names the collection.
class Collection {
 public:
  Collection(Client client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  // Stores one document; the ids the node gave back.
  base::Result<std::vector<std::string>> Put(const Json& doc) const;
  // Stores the documents in one batch; their ids in order.
  base::Result<std::vector<std::string>> PutAll(const std::vector<Json>& docs) const;
  // The newest version of every matching document, in no promised order. A
  // null filter matches all; a limit of 0 means none.
  base::Result<std::vector<Json>> Find(const Json& filter, int limit = 0) const;
  // The document with that id, or nullopt.
  base::Result<std::optional<Json>> Get(std::string_view id) const;
  // How many documents match.
  base::Result<std::int64_t> Count(const Json& filter = nullptr) const;

 private:
  Client client_;
  std::string name_;
};

// True for a 64-digit lower-case hex blob hash.
bool IsHash(std::string_view s);

}  // namespace kestrune::client

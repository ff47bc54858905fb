/*
 * Plays a node's HTTP API in memory, so tests can store documents, exchange channel messages and
 * serve files without a real node. The server passes each request to State::Handle, which logs it,
 * tries canned replies, checks the access key and hands it to Route. Tests reach the same State
 * through FakeNode's methods, for example to deliver a message or read what was sent. One mutex
 * guards the shared data, and one condition variable tells long polls and waiting tests that a
 * channel has changed. Code that holds the mutex must not call a State method that locks it again.
 */
#include "tests/fakes/node/fake_node.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>

#include "base/gofmt.h"
#include "base/http/server.h"
#include "base/lenient_json.h"
#include "base/utf8.h"

namespace kestrune::fake {

namespace lenient = base::lenient;

namespace {

using base::http::Exchange;
using base::http::Request;
using base::http::Response;

// Body limits in bytes, chosen by path in Start: this one for /api/doc/put, the next for
// /api/channel/send and the third, 1 MiB, for the other paths.
constexpr std::size_t kPutLimit = 268435456;
constexpr std::size_t kSendLimit = 24466773;
constexpr std::size_t kBodyLimit = 1 << 20;
// The most messages one wait returns; the cursor lets the client fetch the rest.
constexpr std::size_t kMaxMessages = 200;
constexpr auto kDefaultPoll = std::chrono::seconds(25);
constexpr auto kLongestPoll = std::chrono::seconds(300);
constexpr std::string_view kNoChannels =
    "this node has no channels: they need the secure wire, and this library has no keys (or LIRSO_WIRE_TLS=0)";

// Two digits per byte, high half first: 0x4f becomes "4f". SHA-256 digests therefore come out as
// 64 lower-case digits, the form IsNodeID accepts.
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

std::string RandomHex(std::size_t bytes) {
  // One generator per thread, so server threads can make ids without a lock. Each byte keeps the
  // low 8 bits of a draw, and RandomHex(12) gives 24 digits.
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string raw(bytes, '\0');
  for (auto& c : raw) c = static_cast<char>(rng());
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Upper-case digits do not count, so an id written with them is looked up as a name by Resolve and
// not taken as an id.
bool IsNodeID(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Strict standard base64 with padding.
std::optional<std::string> Base64Decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes and decodes to no bytes, so an attachment may be empty.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    // Padding counts in the last group alone, and a '=' in third place counts only with one after
    // it. Elsewhere '=' has no value and the text is refused.
    int pad = last ? (s[i + 3] == '=') + (s[i + 2] == '=' && s[i + 3] == '=') : 0;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places add zero bits, so the shifts below are the same for each group. "QQ==" has
      // pad 2 and v = 4259840; v >> 16 is 65, and just that one byte, "A", is written.
      int d = k >= 4 - pad ? 0 : value(s[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16 & 255);
    if (pad < 2) out += static_cast<char>(v >> 8 & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

Response JsonReply(int status, const Json& body) {
  // The replace handler swaps invalid UTF-8 for the replacement character. Without it dump would
  // throw on a text that holds stray bytes, such as part of a file name.
  return Response::Json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Most failures go out with status 200 and an "error" key, so a client has to look at the body and
// not just the status.
Response ErrorReply(std::string_view text, int status = 200) { return JsonReply(status, Json{{"error", text}}); }

std::string ContentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  // The dot stays in the extension and case is ignored: "photo.JPG" is image/jpeg. A name without
  // a dot gets the octet-stream fallback.
  const std::string ext = base::ToLowerASCII(dot == std::string_view::npos ? std::string_view() : name.substr(dot));
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The longest poll a wait asks for: whole seconds or a duration text.
std::chrono::nanoseconds ParseTimeout(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultPoll;
  std::chrono::nanoseconds d;
  try {
    std::size_t used = 0;
    long long secs = std::stoll(*raw, &used);
    // stoll stops at the first character it can't use, so "10s" reads as 10 with 2 of 3 characters
    // used. Throwing here sends such texts to the duration parser below instead of taking them as
    // bare seconds.
    if (used != raw->size()) throw std::invalid_argument("not a number");
    d = std::chrono::seconds(secs);
  } catch (const std::exception&) {
    auto parsed = base::ParseDuration(*raw);
    if (!parsed) return kDefaultPoll;
    d = *parsed;
  }
  // A poll over the limit gets the default, not the limit: "400" gives 25 seconds. Negative values
  // become zero, so "-5" answers at once.
  if (d > kLongestPoll) return kDefaultPoll;
  return std::max(d, std::chrono::nanoseconds::zero());
}

// Documents by id, plus the ids in the order they were first put. Each key of docs appears once in
// order; Find and Documents walk order and use at(), which throws if the two disagree.
struct Collection {
  std::vector<std::string> order;
  std::map<std::string, Json> docs;
};

// A channel's settings and traffic. send_seq numbers the outbox and recv_seq the inbox, each from
// 1, and recv_seq equals the rseq of the newest inbox message. Both lists only grow, so neither
// waiting clients nor tests lose older messages.
struct Channel {
  Json from = Json::array();
  Json collect_from = Json::array();
  std::vector<Json> outbox;
  std::vector<Json> inbox;
  std::int64_t send_seq = 0;
  std::int64_t recv_seq = 0;
  int empty_polls = 0;
};

struct CatalogueFile {
  Json entry;
  bool current = true;
};

// The name is kept with the bytes because AttachmentFile derives the content type from it.
struct Kept {
  std::string name;
  std::string bytes;
};

}  // namespace

// The same name always gives the same id, so tests can work out a peer's id without asking the
// node.
std::string NodeIDFor(std::string_view name) { return Sha256Hex(name); }

// Everything the handlers and the test share. opts, server and addr lie outside the mutex: opts is
// set in the constructor and addr in Start, before tests make use of the URL.
struct FakeNode::State {
  NodeOptions opts;

  mutable std::mutex mu;  // guards everything below
  // Shared by Wait, WaitSent and WaitEmptyPolls, which wait for different things, so changes are
  // announced with notify_all and each waiter tests its own condition.
  mutable std::condition_variable_any changed;
  std::map<std::string, Collection, std::less<>> collections;
  std::map<std::string, Channel, std::less<>> channels;
  std::map<std::string, Agent, std::less<>> agents;
  std::map<std::string, Kept> attachments;  // by sha256
  std::vector<CatalogueFile> files;
  std::map<std::string, std::string> blobs;
  std::map<std::pair<std::string, std::string>, Response> replies;
  std::vector<std::string> requests;

  std::unique_ptr<base::http::Server> server;
  std::string addr;  // set once by Start

  void Handle(Exchange& ex);
  Response Route(const Request& r);

  Response Status();
  Response Put(const Request& r);
  Response Find(const Request& r, bool count);
  Response Channels();
  Response Open(const Request& r);
  Response Send(const Request& r);
  Response Wait(const Request& r);
  Response AttachmentFile(const Request& r);
  Response Files(const Request& r, std::string_view query);

  base::Result<void> OpenChannel(const std::string& channel, const std::vector<std::string>& from,
                                 const std::vector<std::string>& collect_from);
  base::Result<Json> Deliver(std::string_view channel, const Json& msg);

  // Under mu.
  base::Result<std::string> Resolve(const std::string& who) const;
  base::Result<Json> KeepAttachments(const Json& list);
};

namespace {

// Nothing stands for a body that is too large, broken or not an object. Most callers answer all
// three with the one text from InvalidBody.
std::optional<Json> ParseBody(const Request& r) {
  if (r.body_too_large) return std::nullopt;
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Reads with at(), which throws on a missing key, so it takes messages built by Send. attachments
// is the exception, since Send leaves it out when there are none.
Response SentReply(const Json& m) {
  return JsonReply(200, {{"id", m.at("_id")},
                         {"seq", m.at("seq")},
                         {"to", m.at("to")},
                         {"status", m.at("status")},
                         {"attachments", m.value("attachments", Json::array())}});
}

std::string InvalidBody(std::size_t limit) {
  return fmt::format("invalid JSON body (or larger than the {}-byte limit)", limit);
}

// Plain field values only; the real node's query language is not here.
base::Result<bool> Matches(const Json& doc, const Json& filter) {
  for (const auto& [k, v] : filter.items()) {
    // An operator can be the key itself or sit one level down: {"$or": [...]} and {"age": {"$gt":
    // 3}} are both refused with an error, not treated as a plain mismatch.
    bool op = k.starts_with('$') ||
              (v.is_object() &&
               std::any_of(v.items().begin(), v.items().end(), [](const auto& e) { return e.key().starts_with('$'); }));
    if (op) return base::Errorf("the fake node matches plain field values only, not {}", base::Quote(k));
    auto it = doc.find(k);
    // A missing field counts as a mismatch. An object value without operators must equal the whole
    // field, and an empty filter matches each document.
    if (it == doc.end() || *it != v) return false;
  }
  return true;
}

}  // namespace

void FakeNode::State::Handle(Exchange& ex) {
  const Request& r = ex.Req();
  {
    std::lock_guard lock(mu);
    // Logged before any check, so Requests also shows calls that got a canned reply or were
    // refused for their key.
    requests.push_back(r.method + " " + r.target);
    // Canned replies match method and path without the query, and come before the key check, so
    // they apply to calls without a key as well. The reply is copied because it serves later calls
    // too.
    if (auto it = replies.find({r.method, r.path}); it != replies.end()) {
      Response canned = it->second;
      ex.Reply(std::move(canned));
      return;
    }
  }
  // A missing key parameter differs from the set key and is refused as well. With no key set, or
  // outside /api/, the check is skipped.
  if (!opts.key.empty() && r.path.starts_with("/api/") && r.Param("key") != opts.key) {
    ex.Reply(ErrorReply("this node needs its access key", 403));
    return;
  }
  ex.Reply(Route(r));
}

// Picks the handler by method and path. It takes no lock around the whole, because the handlers
// lock mu themselves and a std::mutex can't be locked twice by one thread.
Response FakeNode::State::Route(const Request& r) {
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  const std::string& p = r.path;
  if (get && p == "/api/status") return Status();
  if (post && p == "/api/doc/put") return Put(r);
  if (post && p == "/api/doc/find") return Find(r, false);
  if (post && p == "/api/doc/count") return Find(r, true);
  if (p == "/api/channels" || p.starts_with("/api/channel/")) {
    // Tested ahead of the single calls, so with channels off even an unknown channel path gets
    // this text and not the 404.
    if (!opts.channels) return ErrorReply(kNoChannels);
    if (get && p == "/api/channels") return Channels();
    if (post && p == "/api/channel/open") return Open(r);
    if (post && p == "/api/channel/send") return Send(r);
    if (get && p == "/api/channel/wait") return Wait(r);
    if (get && p == "/api/channel/file") return AttachmentFile(r);
    return ErrorReply("no such channel call", 404);
  }
  if (get && p == "/api/tables") {
    std::lock_guard lock(mu);
    Json colls = Json::array();
    for (const auto& [name, c] : collections) colls.push_back({{"name", name}, {"documents", c.docs.size()}});
    return JsonReply(200, {{"tables", Json::array()}, {"collections", colls}, {"duckdb", "fake"}});
  }
  if (get && p == "/api/peers") {
    Json list = Json::array();
    for (const auto& [name, id] : opts.peers) list.push_back({{"nodeId", id}, {"name", name}});
    return JsonReply(200, list);
  }
  if (get && p == "/api/files") return Files(r, "");
  // Files takes a view of this temporary string, which lives until the call has returned. A search
  // without q lists the same files as /api/files.
  if (get && p == "/api/search") return Files(r, r.Param("q").value_or(""));
  if (get && p.starts_with("/api/blob/")) {
    std::lock_guard lock(mu);
    auto it = blobs.find(p.substr(std::string_view("/api/blob/").size()));
    if (it == blobs.end()) return ErrorReply("no such blob", 404);
    return Response::Text(200, it->second, "application/octet-stream");
  }
  if (post && p == "/api/sql") return ErrorReply("the fake node runs no SQL");
  if (post && p == "/api/fetch") return ErrorReply("the fake node has no peers to fetch from");
  return ErrorReply("no such endpoint", 404);
}

// The name, the ids and the counts come from the options and the catalogue; the other values are
// fixed.
Response FakeNode::State::Status() {
  std::lock_guard lock(mu);
  return JsonReply(200, {{"nodeName", opts.name},
                         {"nodeId", opts.node_id},
                         {"publicKey", std::string(64, '0')},
                         {"library", "corvale"},
                         {"dir", "/fake"},
                         {"opsHigh", 0},
                         {"node", opts.node_id.substr(0, 10) + "…"},
                         {"bin", "fake_node"},
                         {"duckdb", "fake"},
                         {"embedder", ""},
                         {"embedModel", ""},
                         {"wirePort", 0},
                         {"engineVersion", "fake"},
                         {"seedOpen", false},
                         {"files", files.size()},
                         {"versions", files.size()},
                         {"localBytes", 0},
                         {"peers", opts.peers.size()},
                         {"dhtPort", 0}});
}

Response FakeNode::State::Put(const Request& r) {
  auto body = ParseBody(r);
  if (!body) return ErrorReply(InvalidBody(kPutLimit));
  std::string name = lenient::Str(*body, "collection");
  if (name.empty()) return ErrorReply("a put names its collection");
  Json docs;
  // "documents" wins when both keys are given. With neither, docs stays null and fails the list
  // test below.
  if (auto it = body->find("documents"); it != body->end()) {
    docs = *it;
  } else if (auto one = body->find("document"); one != body->end()) {
    docs = Json::array({*one});
  }
  if (!docs.is_array()) return ErrorReply("give \"documents\" as a list, or one \"document\"");
  // The whole list is checked before anything is stored, so one bad entry leaves the collection as
  // it was.
  for (const auto& d : docs) {
    if (!d.is_object()) return ErrorReply("every document is a JSON object");
  }
  std::lock_guard lock(mu);
  // Creates the collection if needed, so a put with an empty list still makes it show up in
  // /api/tables.
  auto& c = collections[name];
  Json ids = Json::array();
  for (auto d : docs) {
    std::string id;
    if (auto it = d.find("_id"); it != d.end() && !it->is_null()) {
      // Ids are kept as text: a number 7 becomes "7" and names the same document as the text "7".
      // A null or absent _id gets a random one.
      id = it->is_string() ? it->get<std::string>() : it->dump();
    } else {
      id = RandomHex(12);
    }
    d["_id"] = id;
    // A put with a known id replaces the document but keeps its old place in the order.
    if (!c.docs.contains(id)) c.order.push_back(id);
    c.docs[id] = std::move(d);
    ids.push_back(id);
  }
  return JsonReply(200, {{"ids", ids}});
}

Response FakeNode::State::Find(const Request& r, bool count) {
  auto body = ParseBody(r);
  if (!body) return ErrorReply(InvalidBody(kBodyLimit));
  std::string name = lenient::Str(*body, "collection");
  Json filter = body->value("filter", Json::object());
  if (filter.is_null()) filter = Json::object();
  if (!filter.is_object()) return ErrorReply("the filter is a JSON object");
  std::size_t limit = 0;
  // limit stays 0, meaning no limit, for a count, for a value below 1 and for one that is not a
  // number. 2.7 is cut to 2.
  if (auto it = body->find("limit"); !count && it != body->end() && it->is_number() && it->get<double>() >= 1) {
    limit = it->get<std::size_t>();
  }
  std::lock_guard lock(mu);
  Json found = Json::array();
  std::int64_t n = 0;
  // An unknown collection gives an empty list or a count of 0, not an error.
  if (auto c = collections.find(name); c != collections.end()) {
    for (const auto& id : c->second.order) {
      const Json& doc = c->second.docs.at(id);
      auto ok = Matches(doc, filter);
      if (!ok) return ErrorReply(ok.error().Text());
      if (!*ok) continue;
      ++n;
      if (!count && (limit == 0 || found.size() < limit)) found.push_back(doc);
    }
  }
  if (count) return JsonReply(200, {{"count", n}});
  return JsonReply(200, {{"documents", found}});
}

// Tries a full id first, then this node's own name, then a peer's exact name. A well-formed id is
// returned even if no peer has it, so tests can write to unknown nodes.
base::Result<std::string> FakeNode::State::Resolve(const std::string& who) const {
  if (IsNodeID(who)) return who;
  if (who == opts.name) return opts.node_id;
  if (auto it = opts.peers.find(who); it != opts.peers.end()) return it->second;
  return base::Errorf("no peer called {} in this node's peer table (a node id, its first 8+ characters, or a name)",
                      base::Quote(who));
}

Response FakeNode::State::Channels() {
  std::lock_guard lock(mu);
  Json list = Json::object();
  for (const auto& [name, ch] : channels) {
    // Counts the messages still queued for each recipient: two queued for one id and one delivered
    // give {id: 2}.
    Json queued = Json::object();
    for (const auto& m : ch.outbox) {
      if (lenient::Str(m, "status") != "queued") continue;
      std::string to = lenient::Str(m, "to");
      queued[to] = queued.value(to, 0) + 1;
    }
    list[name] = {{"from", ch.from},
                  {"collect_from", ch.collect_from},
                  {"queued", queued},
                  {"inbox", name + ".inbox"},
                  {"outbox", name + ".outbox"}};
  }
  return JsonReply(200, {{"node", opts.node_id}, {"name", opts.name}, {"channels", list}});
}

Response FakeNode::State::Open(const Request& r) {
  auto body = ParseBody(r);
  if (!body) return ErrorReply(InvalidBody(kBodyLimit));
  auto texts = [&](const char* key) { return lenient::Strs(*body, key); };
  std::string channel = lenient::Str(*body, "channel");
  // OpenChannel takes mu itself, so the lock for reading the result comes after it. Channels are
  // never removed, so at() finds the one just opened.
  if (auto opened = OpenChannel(channel, texts("from"), texts("collect_from")); !opened) {
    return ErrorReply(opened.error().Text());
  }
  std::lock_guard lock(mu);
  const auto& ch = channels.at(channel);
  return JsonReply(
      200, {{"ok", true}, {"channel", channel}, {"opened", {{"from", ch.from}, {"collect_from", ch.collect_from}}}});
}

base::Result<void> FakeNode::State::OpenChannel(const std::string& channel, const std::vector<std::string>& from,
                                                const std::vector<std::string>& collect_from) {
  bool valid = !channel.empty() && channel.size() <= 48 && std::all_of(channel.begin(), channel.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!valid)
    return base::Errorf("channel name {}: lower-case letters, digits, - and _, at most 48", base::Quote(channel));
  if (from.empty()) return base::Errorf("say who may send here: node ids or names, or 'any'");
  std::lock_guard lock(mu);
  Json senders = Json::array();
  for (const auto& f : from) {
    // "any" replaces the senders gathered so far and ends the loop, so names after it are not
    // resolved and can't cause an error.
    if (f == "any") {
      senders = Json::array({"any"});
      break;
    }
    auto id = Resolve(f);
    if (!id) return std::unexpected(id.error());
    senders.push_back(*id);
  }
  Json collect = Json::array();
  for (const auto& c : collect_from) {
    auto id = Resolve(c);
    if (!id) return std::unexpected(id.error());
    collect.push_back(*id);
  }
  // Reached once all names are resolved, so a failed open changes nothing. Opening a channel again
  // replaces its two lists and keeps its messages and sequence numbers.
  auto& ch = channels[channel];
  ch.from = std::move(senders);
  ch.collect_from = std::move(collect);
  return base::Ok();
}

base::Result<Json> FakeNode::State::KeepAttachments(const Json& list) {
  Json out = Json::array();
  if (list.is_null()) return out;
  auto bad = [](std::string_view why) {
    return base::Errorf("attachments: a list of {{name, type, data}}, data in base64: {}", why);
  };
  if (!list.is_array()) return bad("not a list");
  // All entries are decoded before the first is stored, so a bad one leaves no part of the list
  // behind.
  std::vector<std::pair<Kept, std::string>> decoded;
  for (const auto& a : list) {
    if (!a.is_object()) return bad("an entry is not an object");
    auto bytes = Base64Decode(lenient::Str(a, "data"));
    if (!bytes) return bad("data is not base64");
    decoded.push_back({Kept{lenient::Str(a, "name"), std::move(*bytes)}, lenient::Str(a, "type")});
  }
  for (auto& [kept, type] : decoded) {
    std::string sha = Sha256Hex(kept.bytes);
    // The description, size included, is written before kept is moved away. Messages carry only
    // this; the bytes are fetched by sha256. Equal bytes share one entry, which keeps the name
    // stored last.
    out.push_back({{"name", kept.name}, {"type", type}, {"size", kept.bytes.size()}, {"sha256", sha}});
    attachments[sha] = std::move(kept);
  }
  return out;
}

// Puts a message into a channel's inbox as if a peer had sent it, and returns it as stored. Both
// tests and Send's agent answers come through here, so the list of admitted senders applies to
// both.
base::Result<Json> FakeNode::State::Deliver(std::string_view channel, const Json& msg) {
  std::lock_guard lock(mu);
  auto it = channels.find(channel);
  if (it == channels.end()) return base::Errorf("channel {} is not open on this node", base::Quote(channel));
  auto& ch = it->second;
  std::string sender = lenient::Str(msg, "from");
  // Senders are compared as ids, because OpenChannel stored ids. A peer's name in "from" is not
  // resolved and matches only if the channel takes "any".
  bool admitted = std::any_of(ch.from.begin(), ch.from.end(), [&](const Json& f) { return f == "any" || f == sender; });
  if (!admitted) return base::Errorf("channel {} does not take messages from {}", base::Quote(channel), sender);
  auto kept = KeepAttachments(msg.value("attachments", Json()));
  if (!kept) return std::unexpected(kept.error());
  std::string sender_name = lenient::Str(msg, "from_name");
  for (const auto& [name, id] : opts.peers) {
    // The first peer with the sender's id fills in a missing name; after that sender_name is no
    // longer empty and the loop changes nothing.
    if (sender_name.empty() && id == sender) sender_name = name;
  }
  Json m{{"_id", RandomHex(12)},
         {"channel", channel},
         {"from", sender},
         {"from_name", sender_name},
         {"to", opts.node_id},
         {"thread", lenient::Str(msg, "thread")},
         {"in_reply_to", lenient::Str(msg, "in_reply_to")},
         {"body", msg.value("body", Json())},
         {"ts", NowMS()},
         {"rseq", ++ch.recv_seq},
         {"status", "received"}};
  if (!kept->empty()) m["attachments"] = *kept;
  ch.inbox.push_back(m);
  changed.notify_all();
  return m;
}

// Queues a message in the outbox and, if an agent plays the other side, delivers its answer before
// replying. The sender's next wait can therefore find the answer at once.
Response FakeNode::State::Send(const Request& r) {
  auto body = ParseBody(r);
  if (!body) {
    return ErrorReply(std::string("the message is not JSON, or is larger than a message may be: ") +
                      (r.body_too_large ? "too large" : "not a JSON object"));
  }
  std::string channel = lenient::Str(*body, "channel");
  Json prompt;
  Agent agent;
  {
    std::lock_guard lock(mu);
    auto it = channels.find(channel);
    if (it == channels.end()) {
      return ErrorReply(fmt::format("channel {} is not open on this node: kestrune channel open {} --from <node|any>",
                                    base::Quote(channel), channel));
    }
    auto& ch = it->second;
    auto to = Resolve(lenient::Str(*body, "to"));
    if (!to) return ErrorReply(to.error().Text());
    if (*to == opts.node_id) return ErrorReply("that is this node: a message goes to another node");
    if (std::string id = lenient::Str(*body, "id"); !id.empty()) {
      for (const auto& m : ch.outbox) {
        // Sending again with an id already in the outbox returns the first result: no second
        // message, no new seq and no further call of the agent.
        if (m.at("_id") == id) return SentReply(m);
      }
    }
    auto kept = KeepAttachments(body->value("attachments", Json()));
    if (!kept) return ErrorReply(kept.error().Text());
    prompt = {{"_id", RandomHex(12)},
              {"channel", channel},
              {"from", opts.node_id},
              {"from_name", opts.name},
              {"to", *to},
              {"thread", lenient::Str(*body, "thread")},
              {"in_reply_to", lenient::Str(*body, "in_reply_to")},
              {"body", body->value("body", Json())},
              {"ts", NowMS()},
              {"seq", ++ch.send_seq},
              {"status", "queued"}};
    if (!kept->empty()) prompt["attachments"] = *kept;
    if (auto a = agents.find(channel); a != agents.end()) {
      // The agent is copied out so it can be called after the lock is gone. One set for this very
      // channel goes before the fallback looked up next.
      agent = a->second;
    } else if (auto any = agents.find(""); any != agents.end()) {
      agent = any->second;
    }
    // Set before the message enters the outbox, so Sent, Channels and the reply agree on the
    // status. Without an agent it stays "queued".
    if (agent) prompt["status"] = "delivered";
    ch.outbox.push_back(prompt);
    changed.notify_all();
  }
  if (agent) {
    // Runs with mu free, as Deliver locks it and the agent may call the node's own methods. The
    // result of Deliver is dropped, so an answer from a sender the channel does not admit vanishes
    // while the send still succeeds.
    if (auto answer = agent(prompt)) {
      Json msg{{"from", answer->from.empty() ? prompt["to"] : Json(answer->from)},
               {"body", answer->body},
               {"in_reply_to", prompt["_id"]}};
      (void)Deliver(channel, msg);
    }
  }
  return SentReply(prompt);
}

Response FakeNode::State::Wait(const Request& r) {
  std::string channel = r.Param("channel").value_or("");
  std::int64_t after = 0;
  try {
    after = std::stoll(r.Param("after").value_or("0"));
  } catch (const std::exception&) {
    // Text that is no number, or one too big for 64 bits, counts as 0, which returns the inbox
    // from its start.
    after = 0;
  }
  auto timeout = ParseTimeout(r.Param("timeout"));
  // Lets a test shorten long polls whatever the client asked for; zero means no cap.
  if (opts.poll_cap > std::chrono::milliseconds::zero()) {
    timeout = std::min<std::chrono::nanoseconds>(timeout, opts.poll_cap);
  }
  std::unique_lock lock(mu);
  auto it = channels.find(channel);
  if (it == channels.end()) return ErrorReply(fmt::format("channel {} is not open on this node", base::Quote(channel)));
  // A negative after returns at once with the newest number, so a client can begin from now and
  // skip older messages.
  if (after < 0) return JsonReply(200, {{"messages", Json::array()}, {"cursor", it->second.recv_seq}});
  // The request's context ends when the client goes away or the server stops.
  r.ctx.WaitFor(changed, lock, timeout, [&] { return channels.at(channel).recv_seq > after; });
  auto& ch = channels.at(channel);
  Json out = Json::array();
  std::int64_t cursor = after;
  for (const auto& m : ch.inbox) {
    if (out.size() == kMaxMessages) break;
    if (m["rseq"].get<std::int64_t>() <= after) continue;
    out.push_back(m);
    // The cursor is the last message returned, not the newest one. With 250 messages and after =
    // 0, the first reply holds 1 to 200 with cursor 200, and the next wait gives 201 to 250. An
    // empty reply hands after back unchanged.
    cursor = m["rseq"].get<std::int64_t>();
  }
  if (out.empty()) {
    // Counted when a wait ends with nothing new and announced for WaitEmptyPolls, so a test can
    // tell that a client has polled in vain.
    ++ch.empty_polls;
    changed.notify_all();
  }
  return JsonReply(200, {{"messages", out}, {"cursor", cursor}});
}

Response FakeNode::State::AttachmentFile(const Request& r) {
  std::lock_guard lock(mu);
  auto it = attachments.find(r.Param("sha256").value_or(""));
  if (it == attachments.end()) return ErrorReply("this node holds no attachment with that sha256", 404);
  return Response::Text(200, it->second.bytes, ContentTypeFor(it->second.name));
}

Response FakeNode::State::Files(const Request& r, std::string_view query) {
  bool all = r.Param("all") == "1";
  std::lock_guard lock(mu);
  Json list = Json::array();
  for (const auto& f : files) {
    // Entries added as not current show up only with all=1.
    if (!all && !f.current) continue;
    // A case-sensitive search for the query anywhere in the name.
    if (!query.empty() && lenient::Str(f.entry, "name").find(query) == std::string::npos) continue;
    list.push_back(f.entry);
  }
  return JsonReply(200, list);
}

FakeNode::FakeNode(NodeOptions opts) : state_(std::make_unique<State>()) { state_->opts = std::move(opts); }

FakeNode::~FakeNode() { Stop(); }

base::Result<void> FakeNode::Start() {
  base::http::Options o;
  o.port = state_->opts.port;
  o.body_limit = [](const Request& head) {
    if (head.path == "/api/doc/put") return kPutLimit;
    if (head.path == "/api/channel/send") return kSendLimit;
    return kBodyLimit;
  };
  // The handler holds a plain pointer to the State, which stays on the heap at one address. The
  // destructor stops the server before that State is freed.
  State* s = state_.get();
  state_->server = std::make_unique<base::http::Server>(o, [s](Exchange& ex) { s->Handle(ex); });
  if (auto started = state_->server->Start(); !started) return started;
  state_->addr = state_->server->Addr();
  return base::Ok();
}

void FakeNode::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing. Documents,
  // messages and the request log stay readable afterwards.
  if (!state_->server) return;
  state_->server->Stop();
  state_->server.reset();
}

std::string FakeNode::URL() const { return "http://" + state_->addr; }

const NodeOptions& FakeNode::Options() const { return state_->opts; }

std::vector<Json> FakeNode::Documents(std::string_view collection) const {
  std::lock_guard lock(state_->mu);
  std::vector<Json> out;
  if (auto c = state_->collections.find(collection); c != state_->collections.end()) {
    for (const auto& id : c->second.order) out.push_back(c->second.docs.at(id));
  }
  return out;
}

base::Result<void> FakeNode::OpenChannel(std::string_view channel, const std::vector<std::string>& from,
                                         const std::vector<std::string>& collect_from) {
  return state_->OpenChannel(std::string(channel), from, collect_from);
}

base::Result<Json> FakeNode::Deliver(std::string_view channel, Json msg) { return state_->Deliver(channel, msg); }

void FakeNode::PlayAgent(std::string channel, Agent agent) {
  std::lock_guard lock(state_->mu);
  state_->agents[std::move(channel)] = std::move(agent);
}

std::vector<Json> FakeNode::Sent(std::string_view channel) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->channels.find(channel);
  return it == state_->channels.end() ? std::vector<Json>{} : it->second.outbox;
}

bool FakeNode::WaitSent(std::string_view channel, std::size_t n, std::chrono::milliseconds timeout) const {
  // A channel that is not open yet counts as not reached, so a test may start waiting before it
  // exists. Nothing is announced on opening, but each send wakes this wait.
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    auto it = state_->channels.find(channel);
    return it != state_->channels.end() && it->second.outbox.size() >= n;
  });
}

bool FakeNode::WaitEmptyPolls(std::string_view channel, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] {
    auto it = state_->channels.find(channel);
    return it != state_->channels.end() && it->second.empty_polls >= n;
  });
}

void FakeNode::AddFile(Json entry, std::string bytes, bool current) {
  std::lock_guard lock(state_->mu);
  // The hash is read before entry is moved into the list. It is the name under which /api/blob/
  // serves the bytes, and a second file with that hash replaces them.
  state_->blobs[lenient::Str(entry, "hash")] = std::move(bytes);
  state_->files.push_back({std::move(entry), current});
}

void FakeNode::SetReply(std::string method, std::string path, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  // A second call for the same method and path replaces the first reply, which then serves each
  // matching request.
  state_->replies[{std::move(method), std::move(path)}] = Response::Json(status, std::move(body));
}

std::vector<std::string> FakeNode::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace kestrune::fake

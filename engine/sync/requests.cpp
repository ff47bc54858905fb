#include "engine/sync/requests.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/gojson.h"
#include "engine/sync/branch_internal.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/sync/server.h"
#include "engine/sync/spill_internal.h"

namespace kestrune::sync {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kAfterResult{60};

// Where a one-shot exchange failed, beyond the opening's own steps.
struct failure {
  enum { kOpen, kNoSync, kWrite, kRead } At;
  detail::Stage Open = detail::Stage::kDial;
  base::Error Err;
};

// The shared exchange: the opening, then the request under the peer's sync
// id once its extension handshake came, then every later message to
// on_reply until it returns true.
using replyFn = std::function<bool(base::net::Conn& c, const bencode::Dict& d)>;
std::expected<void, failure> exchange(const std::string& op, const std::string& host, int port,
                                      const std::string& library, std::chrono::nanoseconds timeout,
                                      const std::optional<SecCfg>& sec, const bencode::Dict& request,
                                      const replyFn& on_reply) {
  auto o = detail::openPeer(op, host, port, library, timeout, sec, false);
  if (!o) return std::unexpected(failure{failure::kOpen, o.error().At, o.error().Err});
  wire::Conn& w = (*o)->w();
  bool sent = false;
  for (;;) {
    auto ext = w.ReadExt();
    if (!ext) return std::unexpected(failure{failure::kRead, {}, ext.error()});
    if (ext->ID == wire::kExtHandshakeID) {
      if (sent) continue;
      const std::uint8_t id = detail::syncIDOf(ext->Dict);
      if (id == 0) return std::unexpected(failure{failure::kNoSync, {}, base::Error(fmt::format("peer does not support {}", kExtName))});
      if (auto r = w.WriteExt(id, request); !r) return std::unexpected(failure{failure::kWrite, {}, r.error()});
      sent = true;
      continue;
    }
    if (sent && on_reply((*o)->stream(), ext->Dict)) return {};
  }
}

QueryError queryFailure(const failure& f) {
  std::string msg = f.Err.Text();
  if (f.At == failure::kRead) {
    msg = "mid-query: " + msg;
  } else if (f.At == failure::kOpen && f.Open == detail::Stage::kSecure) {
    msg = "secure: " + msg;
  } else if (f.At == failure::kOpen && f.Open == detail::Stage::kHandshake) {
    msg = "handshake: " + msg;
  }
  return QueryError{std::move(msg), true};
}

struct requestFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

base::Result<bencode::Dict> simpleRequest(const std::string& op, const std::string& host, int port,
                                          const std::string& library, std::chrono::nanoseconds timeout,
                                          const std::optional<SecCfg>& sec, const bencode::Dict& request,
                                          MsgType reply_type) {
  bencode::Dict reply;
  auto r = exchange(op, host, port, library, timeout, sec, request, [&](base::net::Conn&, const bencode::Dict& d) {
    if (TypeOf(d) != reply_type) return false;
    reply = d;
    return true;
  });
  if (!r) return std::unexpected(r.error().Err);
  return reply;
}

}  // namespace

base::Result<std::string> EncodeViews(const std::vector<ViewSpec>& views) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ViewSpec& v : views) {
    nlohmann::ordered_json o;
    o["view"] = v.View;
    o["hashes"] = v.Hashes;
    if (!v.Paths.empty()) o["paths"] = v.Paths;
    if (!v.From.empty()) {
      nlohmann::ordered_json from = nlohmann::ordered_json::object();
      for (const auto& [k, val] : v.From) from[k] = val;
      o["from"] = std::move(from);
    }
    list.push_back(std::move(o));
  }
  return base::GoJSON(list);
}

base::Result<std::vector<ViewSpec>> ParseViews(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return base::Errorf("views: not JSON");
  if (j.is_null()) return std::vector<ViewSpec>{};
  if (!j.is_array()) return base::Errorf("views: not a list");
  std::vector<ViewSpec> out;
  try {
    for (const auto& e : j) {
      if (!e.is_object()) return base::Errorf("views: an entry is not an object");
      ViewSpec v;
      if (auto it = e.find("view"); it != e.end() && !it->is_null()) v.View = it->get<std::string>();
      if (auto it = e.find("hashes"); it != e.end() && !it->is_null()) v.Hashes = it->get<std::vector<std::string>>();
      if (auto it = e.find("paths"); it != e.end() && !it->is_null()) v.Paths = it->get<std::vector<std::string>>();
      if (auto it = e.find("from"); it != e.end() && !it->is_null()) {
        v.From = it->get<std::map<std::string, std::string>>();
      }
      out.push_back(std::move(v));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("views: {}", e.what());
  }
  return out;
}

std::int64_t memberCount(const std::vector<ViewSpec>& views) {
  std::int64_t n = 0;
  for (const ViewSpec& v : views) n += static_cast<std::int64_t>(v.Hashes.size() + v.Paths.size());
  return n;
}

std::chrono::seconds queryProgressEvery() {
  return std::chrono::seconds(base::EnvPositiveInt("LIRSO_QUERY_PROGRESS_EVERY", 20, base::Spaces::kTrimmed));
}

std::expected<QueryResult, QueryError> QueryPeer(const std::string& host, int port, const std::string& library,
                                                 const std::string& sql, const std::vector<ViewSpec>& views,
                                                 const std::string& spill_path, std::chrono::nanoseconds timeout,
                                                 int threads, const std::optional<SecCfg>& sec) {
  auto views_json = EncodeViews(views);
  if (!views_json) return std::unexpected(QueryError{views_json.error().Text(), false});
  bencode::Dict request{{"t", kMsgQuery}, {"id", 1}, {"sql", sql}, {"views", *views_json}};
  if (threads > 0) request["threads"] = threads;

  detail::querySpill spill(views, spill_path);
  auto r = exchange("query", host, port, library, timeout, sec, request,
                    [&](base::net::Conn& c, const bencode::Dict& d) {
    if (spill.Take(d)) return true;
    if (spill.TookPart() || TypeOf(d) == kMsgQueryProgress) c.SetDeadline(Clock::now() + timeout);
    return false;
  });
  if (!r) return std::unexpected(queryFailure(r.error()));
  return spill.Outcome();
}

base::Result<Estimate> EstimatePeer(const std::string& host, int port, const std::string& library,
                                    const std::string& shape, std::int64_t n, std::int64_t budget_ms,
                                    std::chrono::nanoseconds timeout, const std::optional<SecCfg>& sec) {
  std::optional<base::Result<Estimate>> outcome;
  const bencode::Dict request{{"t", kMsgEstimate}, {"id", 1}, {"shape", shape}, {"n", n}, {"budget_ms", budget_ms}};
  auto r = exchange("estimate", host, port, library, timeout, sec, request,
                    [&](base::net::Conn&, const bencode::Dict& d) {
    if (TypeOf(d) == kMsgEstimated) {
      outcome = Estimate{IntKey(d, "take"), static_cast<double>(IntKey(d, "ms")) / 1000.0};
      return true;
    }
    if (const std::string err = TextKey(d, "error"); !err.empty()) {
      outcome = std::unexpected(base::Error(err));
      return true;
    }
    return false;
  });
  if (!r) return std::unexpected(r.error().Err);
  return std::move(*outcome);
}

base::Result<std::string> ReplicatePeer(const std::string& host, int port, const std::string& library,
                                        const std::string& table, std::chrono::nanoseconds timeout,
                                        const std::optional<SecCfg>& sec) {
  auto reply = simpleRequest("replicate", host, port, library, timeout, sec,
                             {{"t", kMsgReplicate}, {"table", table}, {"id", 1}}, kMsgReplicateResult);
  if (!reply) return std::unexpected(reply.error());
  return TextKey(*reply, "msg");
}

base::Result<std::string> UpdateNowPeer(const std::string& host, int port, const std::string& library,
                                        std::chrono::nanoseconds timeout, const std::optional<SecCfg>& sec) {
  auto reply = simpleRequest("update-now", host, port, library, timeout, sec, {{"t", kMsgUpdateNow}, {"id", 1}},
                             kMsgUpdateNowResult);
  if (!reply) return std::unexpected(reply.error());
  return TextKey(*reply, "msg");
}

bool Server::serveQuery(branchConn& b, const bencode::Dict& d) {
  const std::int64_t id = IntKey(d, "id");
  auto answer = [&](bencode::Dict reply) {
    reply["t"] = kMsgQueryResult;
    reply["id"] = id;
    const bool sent = b.send(reply).has_value();
    b.stream.SetDeadline(Clock::now() + kAfterResult);
    return sent;
  };
  if (!hooks_.OnQuery) return answer({{"error", "peer does not serve SQL (serve --sql)"}, {"retry", 1}});
  const std::string sql = TextKey(d, "sql");
  auto views = ParseViews(TextKey(d, "views"));
  if (!views) return answer({{"error", "bad views"}});

  b.stream.SetDeadline(base::net::kNoDeadline);
  const auto every = queryProgressEvery();
  // The only writer while the handler runs; stopped and joined before the
  // dispatcher writes again.
  std::jthread progress([&b, id, every](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, st, every, [] { return false; })) {
      if (st.stop_requested() || !b.send({{"t", kMsgQueryProgress}, {"id", id}})) return;
    }
  });
  const base::Logf log = logf();
  std::int64_t hashes = 0;
  for (const ViewSpec& v : *views) hashes += static_cast<std::int64_t>(v.Hashes.size());
  log("sql partial: {} member(s)", hashes);
  auto partial = hooks_.OnQuery(sql, *views, static_cast<int>(IntKey(d, "threads")), b.proven);
  progress.request_stop();
  progress.join();

  if (!partial) {
    bencode::Dict reply{{"error", partial.error().Msg.substr(0, kQueryErrorMax)}};
    if (partial.error().Retryable) reply["retry"] = 1;
    return answer(std::move(reply));
  }
  std::unique_ptr<std::FILE, requestFileCloser> f(std::fopen(partial->Path.c_str(), "rb"));
  if (!f) {
    log("partial stream failed: {}", fmt::format("open {}: {}", partial->Path, std::strerror(errno)));
    return false;
  }
  struct remover {
    const std::string& path;
    std::unique_ptr<std::FILE, requestFileCloser>& f;
    ~remover() {
      f.reset();
      std::remove(path.c_str());
    }
  } remove_after{partial->Path, f};
  std::string buf(kQueryPart, '\0');
  std::int64_t total = 0;
  for (std::int64_t seq = 0;; ++seq) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) {
      buf.resize(n);
      if (auto r = b.send({{"t", kMsgQueryPart}, {"id", id}, {"seq", seq}, {"data", buf}}); !r) {
        log("partial stream failed: {}", r.error());
        return false;
      }
      buf.resize(kQueryPart);
      total += static_cast<std::int64_t>(n);
    }
    if (n < kQueryPart) {
      if (std::ferror(f.get())) {
        log("partial stream failed: {}", fmt::format("read {}: {}", partial->Path, std::strerror(errno)));
        return false;
      }
      break;
    }
  }
  return answer({{"ok", 1},
                 {"spilled", 1},
                 {"bytes", total},
                 {"members", memberCount(*views)},
                 {"inRows", partial->InRows}});
}

bool Server::serveEstimate(branchConn& b, const bencode::Dict& d) {
  Estimate e;
  if (hooks_.OnEstimate) e = hooks_.OnEstimate(TextKey(d, "shape"), IntKey(d, "n"), IntKey(d, "budget_ms"));
  return b.send({{"t", kMsgEstimated}, {"ms", static_cast<std::int64_t>(e.Seconds * 1000)}, {"take", e.Take}})
      .has_value();
}

bool Server::serveReplicate(branchConn& b, const bencode::Dict& d) {
  const std::string msg = hooks_.OnReplicate ? hooks_.OnReplicate(TextKey(d, "table")) : "this node does not support replicate";
  return b.send({{"t", kMsgReplicateResult}, {"msg", msg}}).has_value();
}

bool Server::serveUpdateNow(branchConn& b, const bencode::Dict&) {
  const std::string msg = hooks_.OnUpdateNow ? hooks_.OnUpdateNow() : "this node does not support update-now";
  return b.send({{"t", kMsgUpdateNowResult}, {"msg", msg}}).has_value();
}

}  // namespace kestrune::sync

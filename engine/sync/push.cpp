#include "engine/sync/push.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/net/net.h"
#include "engine/sync/branch_internal.h"
#include "engine/sync/messages.h"
#include "engine/sync/opening_internal.h"
#include "engine/sync/seed.h"
#include "engine/sync/server.h"

namespace kestrune::sync {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kReplyDeadline{60};

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class pusher {
 public:
  pusher(detail::opened& o, Peer& local, const Identity& id, const PushSettings& cfg)
      : o_(o), local_(local), id_(id), cfg_(cfg) {}

  base::Result<void> run();

 private:
  base::Result<void> send(const bencode::Dict& d) { return o_.w().WriteExt(peerExt_, d); }
  void renew() {
    if (cfg_.Timeout > std::chrono::nanoseconds::zero()) o_.stream().SetDeadline(Clock::now() + cfg_.Timeout);
  }
  base::Result<void> onVector(const bencode::Dict& d);
  base::Result<void> streamFile(const InlineSource& src);
  void abort(const std::string& why) { (void)send({{"t", kMsgPullAbort}, {"error", why}}); }

  detail::opened& o_;
  Peer& local_;
  const Identity& id_;
  const PushSettings& cfg_;
  std::uint8_t peerExt_ = 0;
};

base::Result<void> pusher::run() {
  for (;;) {
    auto ext = o_.w().ReadExt();
    if (!ext) return base::Wrapf(ext.error(), "mid-push");
    const bencode::Dict& d = ext->Dict;
    if (ext->ID == wire::kExtHandshakeID) {
      if (const std::uint8_t id = detail::syncIDOf(d); id != 0) peerExt_ = id;
      if (peerExt_ == 0) return base::Errorf("peer does not support {}", kExtName);
      if (auto r = send(WriteHello(HelloKind::kPush, id_)); !r) return r;
      auto v = local_.Vector();
      if (!v) return std::unexpected(v.error());
      auto json = encodeVector(*v);
      if (!json) return std::unexpected(json.error());
      if (auto r = send({{"t", kMsgVector}, {"v", *json}}); !r) return r;
      continue;
    }
    const MsgType t = TypeOf(d);
    if (t == kMsgOps) {
      // What the peer offers is taken when it can be; the push goes on either way.
      auto body = opsBody(d);
      if (!body) continue;
      auto list = ops::ParseList(*body);
      if (list && !list->empty()) (void)local_.Ingest(*list);
    } else if (t == kMsgVector) {
      if (auto r = onVector(d); !r) return r;
    } else if (t == kMsgPullDone) {
      const std::string err = TextKey(d, "error");
      if (!err.empty()) return base::Errorf("peer pull failed: {}", err);
      return base::Ok();
    } else if (t == kMsgPullInline) {
      if (!cfg_.Inline || cfg_.Inline->Path.empty()) break;
      if (auto r = streamFile(*cfg_.Inline); !r) return r;
    }
  }
  abort("pusher has no bytes to stream");
  return base::Errorf("peer cannot dial back and this push carries no bytes");
}

base::Result<void> pusher::onVector(const bencode::Dict& d) {
  auto theirs = parseVector(TextKey(d, "v"));
  if (!theirs) return std::unexpected(theirs.error());
  auto lacking = local_.OpsSince(*theirs);
  if (!lacking) return std::unexpected(lacking.error());
  auto batch = batchOps(*lacking).first;
  if (!batch.empty()) {
    auto json = ops::EncodeList(batch);
    if (!json) return std::unexpected(json.error());
    if (auto r = send({{"t", kMsgOps}, {"ops", *json}}); !r) return r;
  }
  return send({{"t", kMsgPull}, {"hash", cfg_.Hash}, {"port", cfg_.Port}});
}

base::Result<void> pusher::streamFile(const InlineSource& src) {
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(src.Path.c_str(), "rb"));
  if (!f) {
    auto err = base::Error(fmt::format("open {}: {}", src.Path, std::strerror(errno)));
    abort(err.Text());
    return std::unexpected(err);
  }
  std::error_code ec;
  const auto size_or = std::filesystem::file_size(src.Path, ec);
  const std::int64_t size = ec ? 0 : static_cast<std::int64_t>(size_or);
  std::string buf(kBlobPart, '\0');
  std::int64_t total = 0;
  for (std::int64_t seq = 0;; ++seq) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) {
      renew();
      if (auto r = send({{"t", kMsgBlobPart}, {"seq", seq}, {"data", buf.substr(0, n)}}); !r) {
        return base::Wrapf(r.error(), "mid-stream");
      }
      total += static_cast<std::int64_t>(n);
      if (src.Progress) src.Progress(total, size);
    }
    if (n < buf.size()) {
      if (std::ferror(f.get())) {
        auto err = base::Error(fmt::format("read {}: {}", src.Path, std::strerror(errno)));
        abort(err.Text());
        return std::unexpected(err);
      }
      break;
    }
  }
  f.reset();
  renew();
  return send({{"t", kMsgBlobEnd}, {"bytes", total}});
}

}  // namespace

base::Result<void> PushWith(const std::string& host, int port, const std::string& library, const Identity& id,
                            Peer& local, const PushSettings& cfg) {
  auto o = detail::openPeer("push", host, port, library, cfg.Timeout, cfg.Sec, true);
  if (!o) {
    if (o.error().At == detail::Stage::kSecure) return base::Wrapf(o.error().Err, "secure");
    return std::unexpected(o.error().Err);
  }
  return pusher(**o, local, id, cfg).run();
}

bool Server::servePull(branchConn& b, const bencode::Dict& d) {
  const std::string hash = TextKey(d, "hash");
  const std::int64_t port = IntKey(d, "port");
  const std::string host = detail::hostOf(b.remote);
  bencode::Dict reply{{"t", kMsgPullDone}, {"hash", hash}};
  auto outcome = [&](const base::Result<void>& r) {
    if (r) {
      reply["ok"] = 1;
    } else {
      reply["error"] = r.error().Text();
    }
  };
  if (!hooks_.OnPull) {
    reply["error"] = "push not supported";
  } else if (hooks_.OnPullInline && !dialable(host, port)) {
    if (!b.send({{"t", kMsgPullInline}, {"hash", hash}})) return false;
    logf()("cannot dial {}:{} back, taking {}… inline", host, port, hash.substr(0, 10));
    b.stream.SetDeadline(base::net::kNoDeadline);
    PartReader next = [&b]() -> base::Result<std::optional<std::string>> {
      b.stream.SetDeadline(Clock::now() + serverDeadline());
      auto ext = b.w.ReadExt();
      if (!ext) return std::unexpected(ext.error());
      const MsgType t = TypeOf(ext->Dict);
      if (t == kMsgBlobPart) return TextKey(ext->Dict, "data");
      if (t == kMsgBlobEnd) return std::nullopt;
      const std::string err = TextKey(ext->Dict, "error");
      if (!err.empty()) return base::Errorf("pusher: {}", err);
      return base::Errorf("pusher: unexpected {} mid-stream", TextKey(ext->Dict, "t"));
    };
    outcome(hooks_.OnPullInline(hash, next));
  } else {
    outcome(hooks_.OnPull(hash, host, static_cast<int>(port), b.proven));
  }
  b.stream.SetDeadline(Clock::now() + kReplyDeadline);
  return b.send(reply).has_value();
}

}  // namespace kestrune::sync

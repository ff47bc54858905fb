/*
 * Joins the channel layer to the peer protocol in both directions. Going out, the dialer's Open
 * wraps a secured sync session in a Session whose refusals are turned into the channel's own error
 * kind. Coming in, the server hooks hand each request to ServePut or ServeWait on a shared hub and
 * repack the resulting text and error as a ChanAnswer.
 */
#include "engine/channel/secure.h"

#include <mutex>

#include "engine/channel/channel.h"
#include "engine/repo/repo.h"
#include "engine/sync/round.h"
#include "engine/sync/securesession.h"
#include "engine/sync/server.h"
#include "engine/util/hex.h"

namespace kestrune::channel {

namespace {

// A refusal of the other hub keeps its words and becomes this side's kind.
base::Result<std::string> Mapped(base::Result<std::string> r) {
  // Success and errors of other kinds pass unchanged, so a caller can still tell a refusal from
  // other failures.
  if (r || !r.error().Is(sync::kErrChanRefused)) return r;
  return std::unexpected(base::Error(r.error().Text(), kChanRefused));
}

class SecuredSession final : public Session {
 public:
  explicit SecuredSession(std::unique_ptr<sync::SecureSession> s) : s_(std::move(s)) {}
  base::Result<std::string> ChanPut(const std::string& channel, std::string msgs,
                                    std::chrono::milliseconds timeout) override {
    return Mapped(s_->ChanPut(channel, std::move(msgs), timeout));
  }
  base::Result<std::string> ChanWait(const std::string& channel, std::int64_t after,
                                     std::chrono::milliseconds wait) override {
    return Mapped(s_->ChanWait(channel, after, wait));
  }
  // May come from another task while a request waits, to end it early.
  void Close() override {
    // call_once lets an early close from another task and a later one both be called while s_ is
    // closed once; a second caller arriving meanwhile waits for the first to finish.
    std::call_once(closed_, [this] { s_->Close(); });
  }

 private:
  std::unique_ptr<sync::SecureSession> s_;
  std::once_flag closed_;
};

}  // namespace

Dialer SecureDialer(repo::Repo& r) {
  const auto& rc = r.Config();
  Dialer d;
  d.Library = rc.Library;
  d.ID = {.NodeID = rc.NodeID, .NodeName = rc.NodeName, .Invite = "", .KeyHolder = false, .Version = ""};
  const std::string seed = util::FromHex(rc.PrivateKey).value_or("");
  const std::string pub = util::FromHex(rc.PublicKey).value_or("");
  // Open runs after SecureDialer has returned, so the local key strings must be captured by value;
  // a reference would dangle.
  d.Open = [lib = d.Library, id = d.ID, seed, pub](const std::string& host, int port, const std::string& peer,
                                                   std::chrono::milliseconds timeout)
      -> base::Result<std::unique_ptr<Session>> {
    auto s = sync::OpenSecureSession(host, port, lib, id, sync::SecCfg{seed, pub, peer}, timeout);
    if (!s) return std::unexpected(s.error());
    return std::make_unique<SecuredSession>(std::move(*s));
  };
  return d;
}

void ServeChannels(sync::ServerHooks& hooks, const std::shared_ptr<Hub>& hub, const base::Context& ctx) {
  // Each hook holds its own shared_ptr, which keeps the hub alive for as long as the hooks exist.
  hooks.OnChanPut = [hub](const std::string& node, const std::string& channel, const std::string& msgs) {
    auto [text, err] = ServePut(*hub, node, channel, msgs);
    return sync::ChanAnswer{.Text = std::move(text), .Refusal = std::move(err)};
  };
  hooks.OnChanWait = [hub, ctx](const std::string& node, const std::string& channel, std::int64_t after,
                         std::int64_t waitMs) {
    auto [text, err] = ServeWait(*hub, node, channel, after, waitMs, ctx);
    return sync::ChanAnswer{.Text = std::move(text), .Refusal = std::move(err)};
  };
}

}  // namespace kestrune::channel

#pragma once
// A peer server fed one connection of the fuzzer's bytes: what it writes back
// is kept for the target to check once the server has finished with it.

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "engine/sync/server.h"
#include "fuzz/mem_conn.h"

namespace zelt::fuzz {

// The written bytes outlive the connection, which the server owns and drops
// when it is done with it.
class SinkConn final : public MemConn {
 public:
  SinkConn(std::string in, std::string remote, std::string& out, std::promise<void>& dropped)
      : MemConn(""), in_(std::move(in)), remote_(std::move(remote)), out_(out), dropped_(dropped) {
    reset(in_);
  }
  ~SinkConn() override { dropped_.set_value(); }
  base::Result<void> Write(std::string_view data) override {
    out_.append(data);
    return base::Ok();
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::string in_;
  std::string remote_;
  std::string& out_;
  std::promise<void>& dropped_;
};

// Serves in as one connection on s until the server drops it and gives what
// s wrote on it. The server is shut down only then, so that nothing it does
// on the connection races the shutdown.
inline std::string Serve(kestrune::sync::Server& s, std::string in, std::string remote = "127.0.0.1:2") {
  std::string out;
  std::promise<void> dropped;
  s.Dispatch(std::make_unique<SinkConn>(std::move(in), std::move(remote), out, dropped));
  dropped.get_future().wait();
  (void)s.Shutdown(std::chrono::steady_clock::time_point::max());
  return out;
}

}  // namespace zelt::fuzz

#pragma once
// For tests: a connection whose peer sends what it was given and then goes
// still. A read past the given bytes, and with stopsReading every write,
// fails at once as a passed deadline would; the deadline in force then is
// kept with the moment it failed, so a test reads the time-out the code set
// instead of waiting it out.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/net/net.h"

namespace kestrune::sync::testing {

class StillConn final : public base::net::Conn {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    base::net::TimePoint readDeadline{}, writeDeadline{};  // in force at the failed read, write
    base::net::TimePoint readFailedAt{}, writeFailedAt{};
    std::string written;
    bool closed = false;   // Close was called
    bool dropped = false;  // the connection is gone

    // Waits (at most 20 s) until the owner has let the connection go.
    bool WaitDropped() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(20), [&] { return dropped; });
    }
  };

  StillConn(std::string in, std::shared_ptr<Seen> seen, bool stops_reading = false)
      : in_(std::move(in)), seen_(std::move(seen)), stopsReading_(stops_reading) {}
  ~StillConn() override {
    std::lock_guard lock(seen_->mu);
    seen_->dropped = true;
    seen_->cv.notify_all();
  }
  base::Result<std::size_t> Read(std::span<char> buf) override {
    if (at_ < in_.size()) {
      const std::size_t n = std::min(buf.size(), in_.size() - at_);
      std::copy_n(in_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    std::lock_guard lock(seen_->mu);
    seen_->readDeadline = readDeadline_;
    seen_->readFailedAt = Clock::now();
    return std::unexpected(base::Error("i/o timeout", base::net::kTimeout));
  }
  base::Result<void> Write(std::string_view data) override {
    std::lock_guard lock(seen_->mu);
    if (stopsReading_) {
      seen_->writeDeadline = writeDeadline_;
      seen_->writeFailedAt = Clock::now();
      return std::unexpected(base::Error("i/o timeout", base::net::kTimeout));
    }
    seen_->written.append(data);
    return base::Ok();
  }
  base::Result<void> Close() override {
    std::lock_guard lock(seen_->mu);
    seen_->closed = true;
    return base::Ok();
  }
  void SetReadDeadline(base::net::TimePoint t) override { readDeadline_ = t; }
  void SetWriteDeadline(base::net::TimePoint t) override { writeDeadline_ = t; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }

 private:
  std::string in_;
  std::size_t at_ = 0;
  std::shared_ptr<Seen> seen_;
  bool stopsReading_;
  base::net::TimePoint readDeadline_{}, writeDeadline_{};
};

}  // namespace kestrune::sync::testing

#pragma once
// Process-wide brakes on blob traffic: byte-rate token buckets for what the
// peer server sends and what blob fetches receive, and a number of peers that
// may be seeded at once. A missing bucket or missing slots mean no limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/net/net.h"

namespace base {
class Clock;
}

namespace kestrune::ratelimit {

class Bucket {
 public:
  // A full bucket of rate bytes per second, or null when rate is below 1.
  // clock defaults to the system's.
  static std::shared_ptr<Bucket> New(std::int64_t rate, std::shared_ptr<base::Clock> clock = nullptr);
  std::int64_t Rate() const { return static_cast<std::int64_t>(rate_); }
  // The most tokens it holds: the larger of rate ÷ 4 and 65,536.
  double Burst() const { return burst_; }
  // Charges n bytes (at most one burst) and sleeps, outside the lock, as long
  // as the balance asks; nothing for n ≤ 0.
  void Wait(std::int64_t n);

 private:
  Bucket(double rate, std::shared_ptr<base::Clock> clock);
  // Refills, charges and gives how long the caller must wait.
  std::chrono::nanoseconds take(std::int64_t n);

  const double rate_;
  const double burst_;
  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;  // guards tokens_ and last_
  double tokens_;  // may fall below zero while callers wait
  std::chrono::system_clock::time_point last_;
};

// 0 for a missing bucket.
inline std::int64_t Rate(const Bucket* b) { return b ? b->Rate() : 0; }
// Returns at once for a missing bucket.
inline void Wait(Bucket* b, std::int64_t n) {
  if (b) b->Wait(n);
}

// Bytes per second from a text such as "10MB", "100Mbit", "512k", "1.5g/s" or
// "800kbps" (k, m, g are powers of 1024 for bytes and of 1000 for bits); 0
// means unlimited.
base::Result<std::int64_t> ParseRate(std::string_view text);

// The process's buckets from LIRSO_FETCH_LIMIT and LIRSO_SEED_LIMIT, both read
// once on the first call of either; null when unlimited.
std::shared_ptr<Bucket> FetchBucket();
std::shared_ptr<Bucket> SeedBucket();

class Slots;

// A taken slot: given back by Release or when it goes, exactly once. An empty
// one (from missing slots) gives nothing back.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  Slot& operator=(Slot&& o) noexcept;
  ~Slot() { Release(); }
  void Release();

 private:
  friend class Slots;
  explicit Slot(Slots* owner) : owner_(owner) {}
  Slots* owner_ = nullptr;
};

// A counting semaphore of seed slots; it must outlive its taken slots.
class Slots {
 public:
  // n > 0 places.
  explicit Slots(std::int64_t n) : sem_(static_cast<std::ptrdiff_t>(n)), count_(n) {}
  // A slot taken within wait, or nullopt when the time ran out.
  std::optional<Slot> Acquire(std::chrono::nanoseconds wait);
  std::int64_t Count() const { return count_; }
  // Slots taken and not yet given back, for log lines.
  std::int64_t InUse() const { return inUse_.load(); }

 private:
  friend class Slot;
  std::counting_semaphore<> sem_;
  const std::int64_t count_;
  std::atomic<std::int64_t> inUse_{0};
};

// For missing slots an empty slot at once; else Slots::Acquire.
std::optional<Slot> Acquire(Slots* s, std::chrono::nanoseconds wait);

// The process's seed slots from LIRSO_SEED_SLOTS, read once; null for none.
Slots* SeedSlots();

// A connection whose reads are charged to rd after they arrive (at most 64 KiB
// each) and whose writes go out in pieces of at most 64 KiB, each charged to
// wr before it is sent. Close, addresses and deadlines are the wrapped one's.
class limitedConn final : public base::net::WrapConn {
 public:
  static constexpr std::size_t kPiece = 65536;
  limitedConn(std::unique_ptr<base::net::Conn> conn, std::shared_ptr<Bucket> rd, std::shared_ptr<Bucket> wr)
      : WrapConn(std::move(conn)), rd_(std::move(rd)), wr_(std::move(wr)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override;
  base::Result<void> Write(std::string_view data) override;

 private:
  std::shared_ptr<Bucket> rd_, wr_;
};

// conn itself when both buckets are missing, else a limitedConn over it.
std::unique_ptr<base::net::Conn> Limit(std::unique_ptr<base::net::Conn> conn, std::shared_ptr<Bucket> rd,
                                       std::shared_ptr<Bucket> wr);

}  // namespace kestrune::ratelimit

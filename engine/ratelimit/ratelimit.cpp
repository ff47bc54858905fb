/*
 * Slows byte traffic with token buckets and hands out a fixed number of seed slots. A rate text
 * goes through ParseRate into a Bucket, and Limit puts the buckets around a connection, whose Read
 * and Write call Wait with the bytes moved. take settles the charge under the lock and Wait sleeps
 * after the lock is gone, so callers that share a bucket queue up through its negative balance.
 * The process-wide buckets and slots are function statics, fixed by the first call.
 */
#include "engine/ratelimit/ratelimit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "engine/ratelimit/ratelimit_internal.h"

namespace kestrune::ratelimit {

namespace {

// As large as limitedConn::kPiece, so the cap of one burst in take does not shorten the charge for
// a full piece, however low the rate.
constexpr double kBurstFloor = 65536;

bool CutSuffix(std::string& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.resize(s.size() - suffix.size());
  return true;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Go's ParseFloat for the decimal forms a rate is written in.
std::optional<double> ParseDecimal(std::string_view s) {
  // from_chars takes no leading plus, so one is dropped here; "+-5" keeps its plus and is refused.
  if (s.starts_with('+') && !s.substr(1).starts_with('-')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ProcessBuckets {
  std::shared_ptr<Bucket> fetch, seed;
};

const ProcessBuckets& fromEnv() {
  static const ProcessBuckets buckets{detail::BucketFromText(base::EnvTrimmed("LIRSO_FETCH_LIMIT")),
                                      detail::BucketFromText(base::EnvTrimmed("LIRSO_SEED_LIMIT"))};
  return buckets;
}

}  // namespace

std::shared_ptr<Bucket> Bucket::New(std::int64_t rate, std::shared_ptr<base::Clock> clock) {
  if (rate < 1) return nullptr;
  return std::shared_ptr<Bucket>(new Bucket(static_cast<double>(rate), clock ? std::move(clock) : base::SystemClock()));
}

// The initialisers rely on the order of the fields in the class: burst_ reads rate_, tokens_ reads
// burst_, and last_ reads clock_ because the parameter has been moved from by then.
Bucket::Bucket(double rate, std::shared_ptr<base::Clock> clock)
    : rate_(rate), burst_(std::max(rate / 4, kBurstFloor)), clock_(std::move(clock)), tokens_(burst_),
      last_(clock_->Now()) {}

std::chrono::nanoseconds Bucket::take(std::int64_t n) {
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + rate_ * elapsed);
  }
  last_ = now;
  const double want = std::min(static_cast<double>(n), burst_);
  const double before = tokens_;
  // The whole charge comes off even when the balance is short, and the debt makes the next caller
  // wait longer. At 100,000 bytes per second with 0 tokens, a charge of 65,536 waits 655.36 ms and
  // leaves -65,536; a second one right after it waits 1,310.72 ms.
  tokens_ -= want;
  if (before >= want) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>((want - before) / rate_ * 1e9));
}

void Bucket::Wait(std::int64_t n) {
  if (n <= 0) return;
  const auto d = take(n);
  if (d.count() > 0) clock_->Sleep(d);
}

base::Result<std::int64_t> ParseRate(std::string_view text) {
  std::string s = Trimmed(base::ToLowerASCII(text));
  if (s.empty() || s == "0") return 0;
  // The per-second endings go first because they hide the unit: "800kbps" becomes "800kb", then
  // "800k", then 800 × 1024 = 819,200.
  CutSuffix(s, "/s");
  CutSuffix(s, "ps");
  const bool bits = CutSuffix(s, "bit");
  if (!bits) CutSuffix(s, "b");
  double mult = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k': mult = bits ? 1e3 : 1024.0; break;
      case 'm': mult = bits ? 1e6 : 1048576.0; break;
      case 'g': mult = bits ? 1e9 : 1073741824.0; break;
      default: break;
    }
    if (mult != 1) s.pop_back();
  }
  auto v = ParseDecimal(Trimmed(s));
  if (!v || !std::isfinite(*v)) {
    return base::Errorf("{} is not a rate (try 10MB, 100Mbit, or 0 for unlimited)", base::Quote(text));
  }
  if (*v < 0) return base::Errorf("{} is negative", base::Quote(text));
  double bytes = *v * mult;
  if (bits) bytes /= 8;
  // Also catches a product that overflowed to infinity; converting a double this large to int64
  // would be undefined.
  if (bytes >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(bytes);
}

std::shared_ptr<Bucket> FetchBucket() { return fromEnv().fetch; }
std::shared_ptr<Bucket> SeedBucket() { return fromEnv().seed; }

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

void Slot::Release() {
  if (Slots* s = std::exchange(owner_, nullptr)) {
    // Counted down before the place is freed, while Acquire counts up after taking one, so InUse
    // does not pass Count.
    s->inUse_.fetch_sub(1);
    s->sem_.release();
  }
}

std::optional<Slot> Slots::Acquire(std::chrono::nanoseconds wait) {
  if (!sem_.try_acquire_for(wait)) return std::nullopt;
  inUse_.fetch_add(1);
  return Slot(this);
}

std::optional<Slot> Acquire(Slots* s, std::chrono::nanoseconds wait) {
  if (s == nullptr) return Slot();
  return s->Acquire(wait);
}

Slots* SeedSlots() {
  static const std::unique_ptr<Slots> slots = detail::SlotsFromEnv();
  return slots.get();
}

base::Result<std::size_t> limitedConn::Read(std::span<char> buf) {
  if (!rd_) return wrapped().Read(buf);
  auto n = wrapped().Read(buf.first(std::min(buf.size(), kPiece)));
  if (n && *n > 0) rd_->Wait(static_cast<std::int64_t>(*n));
  return n;
}

base::Result<void> limitedConn::Write(std::string_view data) {
  if (!wr_) return wrapped().Write(data);
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kPiece);
    wr_->Wait(static_cast<std::int64_t>(piece.size()));
    // A failed piece ends the write: the pieces before it are already sent, and its own charge is
    // not given back.
    if (auto w = wrapped().Write(piece); !w) return w;
    data.remove_prefix(piece.size());
  }
  return base::Ok();
}

std::unique_ptr<base::net::Conn> Limit(std::unique_ptr<base::net::Conn> conn, std::shared_ptr<Bucket> rd,
                                       std::shared_ptr<Bucket> wr) {
  if (!rd && !wr) return conn;
  return std::make_unique<limitedConn>(std::move(conn), std::move(rd), std::move(wr));
}

namespace detail {

std::shared_ptr<Bucket> BucketFromText(std::string_view text, std::shared_ptr<base::Clock> clock) {
  auto rate = ParseRate(text);
  return rate ? Bucket::New(*rate, std::move(clock)) : nullptr;
}

std::unique_ptr<Slots> SlotsFromEnv() {
  const std::int64_t n = base::EnvPositiveInt("LIRSO_SEED_SLOTS", 0, base::Spaces::kTrimmed);
  return n > 0 ? std::make_unique<Slots>(n) : nullptr;
}

}  // namespace detail

}  // namespace kestrune::ratelimit

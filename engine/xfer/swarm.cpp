/*
 * Fetches one blob from several holders at once over the BitTorrent wire. WireFetchSwarm checks
 * the record and piece layer, works out which pieces a former attempt left in the partial file,
 * and starts one thread per stream. The streams share a swarm object: each takes pieces from its
 * queue, checks them against the piece layer and writes them at their offset. Failed holders are
 * dropped as the fetch goes on. Once the threads have been joined, the file is synced and adopted,
 * or the first failure is returned and the partial file kept.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/os_file.h"
#include "engine/merkle/merkle.h"
#include "engine/repo/repo.h"
#include "engine/sync/dial.h"
#include "engine/util/hex.h"
#include "engine/xfer/fetch.h"
#include "engine/xfer/fetch_internal.h"
#include "engine/xfer/swarm_internal.h"
#include "engine/xfer/torrent.h"

namespace kestrune::xfer {

namespace detail {

using Clock = std::chrono::steady_clock;

// Takes from the back of the pending list first, then doubles up on pieces in flight. With 0, 1
// and 2 missing, three calls give 2, 1 and 0; a fourth finds one stream on each and gives 0, since
// the strict comparison keeps the lowest index on a tie.
std::optional<std::int64_t> pieceQueue::next() {
  std::lock_guard lock(mu_);
  if (left_ <= 0) return std::nullopt;
  if (!pending_.empty()) {
    const std::int64_t p = pending_.back();
    pending_.pop_back();
    ++inflight_[p];
    return p;
  }
  std::optional<std::int64_t> best;
  for (const auto& [p, n] : inflight_) {
    // Completed pieces keep their entry in inflight_, so they have to be passed over here.
    if (done_.contains(p)) continue;
    if (!best || n < inflight_[*best]) best = p;
  }
  if (best) ++inflight_[*best];
  return best;
}

// A piece goes back to pending only when its last stream lets go of it. If two streams hold it,
// the first call lowers the count to 1 and the second makes it pending again, so a pending piece
// is never in flight as well.
void pieceQueue::giveBack(std::int64_t piece) {
  std::lock_guard lock(mu_);
  // Another stream finished it in the meantime; pending again, it would be fetched for nothing.
  if (done_.contains(piece)) return;
  auto it = inflight_.find(piece);
  if (it != inflight_.end() && it->second > 1) {
    --it->second;
    return;
  }
  if (it != inflight_.end()) inflight_.erase(it);
  pending_.push_back(piece);
}

// In the end game two streams may bring the same piece. Only the one told true writes and counts
// it, so left_ drops once per piece.
bool pieceQueue::complete(std::int64_t piece) {
  std::lock_guard lock(mu_);
  if (!done_.insert(piece).second) return false;
  --left_;
  return true;
}

// Waits for the unchoke if none has come yet, sends the requests for the whole piece, then
// collects blocks in whatever order they arrive. The caller sets the first deadline and checks the
// bytes; buf must hold at least size bytes. After an error the connection is not used again.
base::Result<void> fetchOnePiece(wire::Conn& w, base::net::Conn& c, std::int64_t piece, std::int64_t size,
                                 std::string& buf, bool& unchoked, std::chrono::nanoseconds timeout,
                                 const std::atomic<bool>& abandoned) {
  while (!unchoked) {
    auto m = w.ReadMessage();
    if (!m) return std::unexpected(m.error());
    // Each message moves the deadline on, so timeout limits the silence between messages and not
    // the time for the whole piece.
    c.SetDeadline(Clock::now() + timeout);
    if (m->ID == wire::kChoke) return base::Errorf("choked before any request");
    if (m->ID == wire::kUnchoke) unchoked = true;
  }
  // The last block may be short: size - begin is what is left of the piece.
  for (std::int64_t begin = 0; begin < size; begin += merkle::kBlockSize) {
    if (auto sent = w.WriteMessage(wire::kRequest, requestOf(piece, begin, std::min(merkle::kBlockSize, size - begin)));
        !sent) {
      return sent;
    }
  }
  std::int64_t got = 0;
  while (got < size) {
    // Looked at once per message; a stream blocked in a read is woken by fail, which closes its
    // connection.
    if (abandoned.load()) return base::Errorf("abandoned: another stream failed");
    auto m = w.ReadMessage();
    if (!m) return std::unexpected(m.error());
    c.SetDeadline(Clock::now() + timeout);
    if (m->ID == wire::kChoke) return base::Errorf("choked mid-download");
    if (m->ID != wire::kPiece) continue;
    // A piece message starts with two 4-byte numbers, index and begin, ahead of its data.
    if (m->Payload.size() < 8) return base::Errorf("short piece message");
    const std::int64_t index = be32(m->Payload, 0), begin = be32(m->Payload, 4);
    const auto len = static_cast<std::int64_t>(m->Payload.size() - 8);
    // A block of another piece, or one that would end past this piece, is passed over and not
    // counted.
    if (index != piece || begin + len > size) continue;
    std::memcpy(buf.data() + begin, m->Payload.data() + 8, static_cast<std::size_t>(len));
    got += len;
  }
  return base::Ok();
}

namespace {

// One swarm fetch's shared state. A holder that fails a stream is out of the
// fetch: the stream takes the next holder still in, and the fetch fails only
// once every stream has run out of holders.
class swarm {
 public:
  // fd is borrowed, and from and progress are kept by reference, so the caller must keep them
  // alive until the streams have ended. holders_ has one entry per endpoint, with the same index
  // as in from.
  swarm(repo::Repo& r, std::string hash, const repo::FileRec& f, std::string layer, std::string infohash, int fd,
        std::vector<std::int64_t> missing, const std::vector<Endpoint>& from, int streams,
        std::chrono::nanoseconds timeout, std::int64_t held, const SwarmProgress& progress)
      : r_(r), hash_(std::move(hash)), f_(f), layer_(std::move(layer)), infohash_(std::move(infohash)), fd_(fd),
        queue_(std::move(missing)), from_(from), streams_(streams), timeout_(timeout), held_(held),
        progress_(progress), holders_(from.size()) {}

  // One stream, starting at holder first.
  void run(std::size_t first);
  std::optional<base::Error> failure() {
    std::lock_guard lock(failMu_);
    return failure_;
  }
  std::int64_t verified() const { return verified_.load(); }

 private:
  struct holder {
    std::optional<base::Error> err;  // its first failure; set: out of this fetch
    // Not owned: fetchFrom owns the connection and takes it out of this set before destroying it.
    std::set<base::net::Conn*> conns;
  };

  // Keeps the first failure and tells every stream to stop.
  void fail(base::Error err) {
    // Takes failMu_ and then holdersMu_. Code that holds holdersMu_ must not call this, or two
    // threads could each wait for the other.
    std::lock_guard lock(failMu_);
    if (failure_) return;
    failure_ = std::move(err);
    // Set before holdersMu_ is taken. A connection being tracked at that moment is then either
    // seen and closed by the loop below, or refused by track.
    abandoned_.store(true);
    std::lock_guard conns(holdersMu_);
    for (holder& h : holders_) {
      for (base::net::Conn* c : h.conns) (void)c->Close();
    }
  }
  // Puts holder i out of the fetch; cut also ends its other streams, which
  // would only bring more of what it sends.
  void holderFailed(std::size_t i, base::Error err, bool cut) {
    std::lock_guard lock(holdersMu_);
    holder& h = holders_[i];
    // The first reason stands. A piece that fails verification comes here twice, from fetchStream
    // and then from run.
    if (!h.err) h.err = std::move(err);
    if (cut) {
      for (base::net::Conn* c : h.conns) (void)c->Close();
    }
  }
  // The next holder after i that is still in the fetch.
  std::optional<std::size_t> nextHolder(std::size_t i) {
    // Goes round from i and looks at i itself last: from 2 of three holders it tries 0, 1, 2. The
    // caller has already marked i, so none means that every holder is out.
    std::lock_guard lock(holdersMu_);
    for (std::size_t k = 1; k <= holders_.size(); ++k) {
      const std::size_t at = (i + k) % holders_.size();
      if (!holders_[at].err) return at;
    }
    return std::nullopt;
  }
  // Each failed holder with why, in the order they were given.
  base::Error everyHolder() {
    std::lock_guard lock(holdersMu_);
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < holders_.size(); ++i) {
      if (!holders_[i].err) continue;
      const std::string at = from_[i].String(), why = holders_[i].err->Text();
      // Puts the address in front only where the error text does not already name it.
      parts.push_back(why.find(at) == std::string::npos ? at + ": " + why : why);
    }
    return base::Error(fmt::format("{}", fmt::join(parts, "; ")));
  }
  // Adds or removes a connection to holder i. False means that the fetch was given up or the
  // holder is out, and the connection must not be used; removal always succeeds.
  bool track(std::size_t i, base::net::Conn* c, bool on) {
    std::lock_guard lock(holdersMu_);
    if (!on) {
      holders_[i].conns.erase(c);
      return true;
    }
    if (abandoned_.load() || holders_[i].err) return false;
    holders_[i].conns.insert(c);
    return true;
  }
  // What one connection to holder i did: none once nothing is left to fetch,
  // else why the holder failed.
  std::optional<base::Error> fetchFrom(std::size_t i);
  std::optional<base::Error> fetchStream(std::size_t i, wire::Conn& w, base::net::Conn& c);

  repo::Repo& r_;
  const std::string hash_;
  const repo::FileRec f_;
  const std::string layer_;
  const std::string infohash_;
  const int fd_;
  pieceQueue queue_;
  const std::vector<Endpoint>& from_;
  const int streams_;
  const std::chrono::nanoseconds timeout_;
  const std::int64_t held_;
  const SwarmProgress& progress_;

  // Streams that ran out of holders. One that ends because nothing is left is not counted.
  std::atomic<int> dead_{0};
  // Pieces written by this fetch, without the held_ ones from before.
  std::atomic<std::int64_t> verified_{0};
  std::atomic<bool> abandoned_{false};
  std::mutex failMu_;  // guards failure_
  std::optional<base::Error> failure_;
  std::mutex holdersMu_;  // guards holders_
  std::vector<holder> holders_;
  std::mutex rowsMu_;  // one partial_pieces insert at a time
};

// Goes from holder to holder until the queue is empty, the fetch is given up or no holder is left.
void swarm::run(std::size_t first) {
  std::size_t at = first;
  for (;;) {
    if (abandoned_.load()) return;
    auto failed = fetchFrom(at);
    if (!failed) return;
    // Without a cut: other streams already connected to this holder may go on, while track refuses
    // new ones.
    holderFailed(at, *failed, false);
    auto next = nextHolder(at);
    if (!next) break;
    at = *next;
  }
  // Only the last stream to run out fails the fetch; until then the others can still take the
  // pieces given back.
  if (dead_.fetch_add(1) + 1 >= streams_) fail(everyHolder());
}

std::optional<base::Error> swarm::fetchFrom(std::size_t i) {
  const Endpoint& e = from_[i];
  auto c = connect(e, timeout_, true, e.String());
  if (!c) return c.error();
  std::unique_ptr<base::net::Conn> conn = std::move(*c);
  std::optional<base::Error> out;
  // Tracked before any traffic, so that fail and holderFailed can close it while a read is
  // blocked.
  if (track(i, conn.get(), true)) {
    wire::Conn w(*conn);
    out = fetchStream(i, w, *conn);
    track(i, conn.get(), false);
  } else if (!abandoned_.load()) {
    out = base::Error(fmt::format("{}: out of this fetch", e.String()));
  }
  (void)conn->Close();
  // Once the fetch is given up, errors come from connections closed on purpose and say nothing
  // about the holder.
  if (out && abandoned_.load()) return std::nullopt;
  if (out) sync::dialler().DialFailed("fetch", "", *out);
  return out;
}

std::optional<base::Error> swarm::fetchStream(std::size_t i, wire::Conn& w, base::net::Conn& c) {
  const Endpoint& e = from_[i];
  c.SetDeadline(Clock::now() + timeout_);
  if (auto hs = w.Handshake(infohash_, wire::FetcherPeerID()); !hs) {
    return base::Error::Wrap(fmt::format("{}: handshake", e.String()), hs.error());
  }
  if (auto sent = w.WriteMessage(wire::kInterested, ""); !sent) return base::Error::Wrap(e.String(), sent.error());
  std::string buf(static_cast<std::size_t>(f_.PieceLength), '\0');
  bool unchoked = false;
  // The count for the whole file, used as the total in progress reports.
  const std::int64_t pieces = pieceCount(f_);
  while (!abandoned_.load()) {
    auto piece = queue_.next();
    if (!piece) return std::nullopt;
    // The last piece may be short: for a file of 2098152 bytes in pieces of 1048576, piece 2 has
    // 2098152 - 2097152 = 1000 bytes.
    const std::int64_t size = std::min(f_.PieceLength, f_.Length - *piece * f_.PieceLength);
    if (auto got = fetchOnePiece(w, c, *piece, size, buf, unchoked, timeout_, abandoned_); !got) {
      queue_.giveBack(*piece);
      return base::Error::Wrap(fmt::format("{}: piece {}", e.String(), *piece), got.error());
    }
    const std::string_view data(buf.data(), static_cast<std::size_t>(size));
    const merkle::Hash root = merkle::PieceRootOf(data, f_.PieceLength);
    // The layer holds one 32-byte root per piece, so the root of piece 2 starts at byte 64.
    if (std::memcmp(root.data(), layer_.data() + *piece * 32, 32) != 0) {
      // Given back before the holder's connections are cut, so another stream can fetch it from
      // elsewhere.
      queue_.giveBack(*piece);
      base::Error bad(fmt::format("piece {} from {} failed verification", *piece, e.String()));
      holderFailed(i, bad, true);
      return bad;
    }
    // Another stream brought this piece first and does the writing. left_ may reach zero before
    // that write is done, which is why the file is touched again only after the threads are
    // joined.
    if (!queue_.complete(*piece)) continue;
    if (!base::PwriteAll(fd_, data, static_cast<off_t>(*piece * f_.PieceLength))) {
      fail(base::Error(fmt::format("write partial file: {}", std::strerror(errno))));
      return std::nullopt;
    }
    {
      // The row follows the write, so a failed write leaves none. If the insert itself fails, the
      // piece merely counts as missing in a later fetch.
      std::lock_guard lock(rowsMu_);
      (void)r_.DB().Exec("INSERT OR IGNORE INTO partial_pieces (hash, idx) VALUES (?, ?)", hash_, *piece);
    }
    const std::int64_t now = ++verified_;
    // Called on the stream's own thread with no lock held, so calls may overlap and arrive out of
    // order.
    if (progress_) progress_(held_ + now, pieces);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace detail

// Needs the record and, for more than one piece, the piece layer in r beforehand. Pieces finished
// before an error stay in the partial file for the next call.
base::Result<void> WireFetchSwarm(repo::Repo& r, std::string_view hash, const std::vector<Endpoint>& from,
                                  std::chrono::nanoseconds timeout, const SwarmProgress& progress) {
  if (from.empty()) return base::Errorf("no holder to fetch from");
  auto f = detail::fetchableRecord(r, hash);
  if (!f) return std::unexpected(f.error());
  const std::int64_t pieces = detail::pieceCount(*f);
  // With at most one piece there is nothing to share out: the holders are tried in turn, the first
  // success ends it, and the errors are joined if none works.
  if (pieces <= 1) {
    std::string errs;
    for (const Endpoint& e : from) {
      auto got = WireFetchEndpoint(r, hash, e, timeout);
      if (got) return got;
      errs += fmt::format("{}{}:{}: {}", errs.empty() ? "" : "; ", e.Host, e.Port, got.error().Text());
    }
    return base::Errorf("{}", errs);
  }
  const std::string root = mustHex(hash);
  auto layer = r.PieceLayer(hash);
  // The streams trust this layer for each piece and read it at piece * 32, so it is checked
  // against the file's hash first.
  if (!layer || !detail::layerMatches(*layer, *f, root)) {
    return base::Errorf("no piece layer for {} — sync metadata first", hash.substr(0, 10));
  }
  auto ih = InfohashV2(f->Name, f->Length, f->PieceLength, root);
  if (!ih) return std::unexpected(ih.error());
  auto part = r.PartPath(hash);
  if (!part) return std::unexpected(part.error());
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(*part).parent_path(), ec);
  if (ec) return base::Errorf("mkdir {}: {}", std::filesystem::path(*part).parent_path().string(), ec.message());
  // Opened without truncation, since pieces of an earlier attempt may be in it.
  base::Fd fd(base::OpenFd(*part, O_RDWR | O_CREAT, 0644));
  if (fd.get() < 0) return base::Errorf("open {}: {}", *part, std::strerror(errno));

  std::set<std::int64_t> held;
  // If the query fails, held stays empty and the whole file is fetched again. Indexes outside the
  // file are ignored.
  if (auto rows = r.DB().Query("SELECT idx FROM partial_pieces WHERE hash = ?", std::string(hash))) {
    while (rows->Next()) {
      const std::int64_t idx = rows->Current().Int(0);
      if (idx >= 0 && idx < pieces) held.insert(idx);
    }
  }
  std::vector<std::int64_t> missing;
  for (std::int64_t i = 0; i < pieces; ++i) {
    if (!held.contains(i)) missing.push_back(i);
  }
  // An earlier attempt got the last piece but did not finish adopting the file, so no holder is
  // contacted.
  if (missing.empty()) {
    fd.Close();
    return r.AdoptBlob(hash, *part);
  }
  // Never more streams than missing pieces. This and before are worked out ahead of the swarm,
  // which takes missing over.
  const int streams = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(missing.size()), FetchStreams()));
  const auto before = static_cast<std::int64_t>(held.size());
  detail::swarm s(r, std::string(hash), *f, std::move(*layer), ih->substr(0, kWireInfohash), fd.get(),
                  std::move(missing), from, streams, timeout, before, progress);
  {
    // Leaving this block joins the threads, so the lines after it see the final state and nobody
    // else uses fd.
    std::vector<std::jthread> tasks;
    // Spreads the streams over the holders: four streams and three holders start at 0, 1, 2 and 0.
    for (int k = 0; k < streams; ++k) tasks.emplace_back([&s, k, n = from.size()] { s.run(k % n); });
  }
  if (auto err = s.failure()) {
    return base::Wrapf(*err, "mid-fetch ({}/{} pieces, partial kept for resume)", before + s.verified(), pieces);
  }
  // Synced while fd is still open, and before the blob is adopted.
  if (base::SyncFd(fd.get()) != 0) return base::Errorf("sync {}: {}", *part, std::strerror(errno));
  fd.Close();
  return r.AdoptBlob(hash, *part);
}

}  // namespace kestrune::xfer

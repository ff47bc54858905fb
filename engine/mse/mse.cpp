#include "engine/mse/mse.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "engine/keys/keys.h"
#include "engine/util/hex.h"

namespace kestrune::mse {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

std::atomic<TraceFunc> trace{nullptr};

void Trace(const std::string& line) {
  if (TraceFunc fn = trace.load()) fn(line);
}

// Wipes a secret when the scope ends, whichever way it ends.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { OPENSSL_cleanse(s.data(), s.size()); }
};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontFree {
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const BIGNUM* Prime() {
  static const BIGNUM* p = [] {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, std::string(kPrimeHex).c_str());
    return b;
  }();
  return p;
}

// base^exp mod P into 96 big-endian bytes, in time that does not depend on exp.
bool ModExp(const BIGNUM* base, const BIGNUM* exp, char* out) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  std::unique_ptr<BN_MONT_CTX, MontFree> mont(BN_MONT_CTX_new());
  Bn r(BN_new());
  if (!ctx || !mont || !r || BN_MONT_CTX_set(mont.get(), Prime(), ctx.get()) != 1) return false;
  if (BN_mod_exp_mont_consttime(r.get(), base, exp, Prime(), ctx.get(), mont.get()) != 1) return false;
  return BN_bn2binpad(r.get(), reinterpret_cast<unsigned char*>(out), kKeySize) == static_cast<int>(kKeySize);
}

Bn FromBytes(std::string_view b) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
}

// A length uniform in 0..kMaxPad, then that many random bytes.
Result<std::string> RandomPad() {
  for (;;) {
    auto r = keys::RandomBytes(2);
    if (!r) return std::unexpected(r.error());
    const unsigned v = (static_cast<unsigned char>((*r)[0]) << 8) | static_cast<unsigned char>((*r)[1]);
    constexpr unsigned kSpan = kMaxPad + 1;
    if (v >= 65536 / kSpan * kSpan) continue;  // keeps the draw uniform
    return keys::RandomBytes(v % kSpan);
  }
}

std::uint32_t BE(std::string_view b) {
  std::uint32_t n = 0;
  for (char c : b) n = (n << 8) | static_cast<unsigned char>(c);
  return n;
}

// Handshake reads: the caller's sniffed bytes first, then the stream.
struct Source {
  base::net::Conn& conn;
  std::string_view pre;

  Result<void> Full(std::span<char> buf) {
    const std::size_t n = std::min(buf.size(), pre.size());
    std::memcpy(buf.data(), pre.data(), n);
    pre.remove_prefix(n);
    if (n == buf.size()) return base::Ok();
    auto r = base::net::ReadFull(conn, buf.subspan(n));
    if (!r && n > 0 && r.error().Is(base::net::kEOF)) {
      return std::unexpected(Error("unexpected EOF", base::net::kUnexpectedEOF));
    }
    return r;
  }
  Result<std::string> Take(std::size_t n) {
    std::string s(n, '\0');
    if (auto r = Full(s); !r) return std::unexpected(r.error());
    return s;
  }
};

}  // namespace

void SetTrace(TraceFunc fn) { trace.store(fn); }

Conn::Conn(std::unique_ptr<base::net::Conn> conn, std::unique_ptr<RC4> in, std::unique_ptr<RC4> out, std::string pre)
    : WrapConn(std::move(conn)), in_(std::move(in)), out_(std::move(out)), pre_(std::move(pre)) {}

Result<std::size_t> Conn::Read(std::span<char> buf) {
  if (pre_used_ < pre_.size()) {
    const std::size_t n = std::min(buf.size(), pre_.size() - pre_used_);
    std::memcpy(buf.data(), pre_.data() + pre_used_, n);
    pre_used_ += n;
    if (pre_used_ == pre_.size()) {
      std::string().swap(pre_);  // the payload is not kept for the connection's life
      pre_used_ = 0;
    }
    return n;
  }
  auto n = wrapped().Read(buf);
  if (n && in_) in_->Apply(buf.first(*n));
  return n;
}

Result<void> Conn::Write(std::string_view data) {
  if (!out_) return wrapped().Write(data);
  std::string enc(data);
  out_->Apply(enc);
  return wrapped().Write(enc);
}

Result<Accepted> Accept(std::unique_ptr<base::net::Conn>& conn, std::string_view sniffed, const Infohashes& served) {
  Source src{*conn, sniffed};

  // 1-4: the Diffie-Hellman exchange.
  auto ya = src.Take(kKeySize);
  if (!ya) return base::Wrapf(ya.error(), "reading their key");
  std::string s(kKeySize, '\0');
  const WipeOnExit wipe_s{s};
  std::string yb(kKeySize, '\0');
  {
    auto xb_bytes = keys::RandomBytes(20);  // uniform below 2^160
    if (!xb_bytes) return std::unexpected(xb_bytes.error());
    Bn xb = FromBytes(*xb_bytes);
    OPENSSL_cleanse(xb_bytes->data(), xb_bytes->size());
    Bn g(BN_new());
    Bn y = FromBytes(*ya);
    if (!xb || !g || !y || BN_set_word(g.get(), kGenerator) != 1) return Errorf("mse: bignum setup failed");
    BN_set_flags(xb.get(), BN_FLG_CONSTTIME);
    if (!ModExp(g.get(), xb.get(), yb.data())) return Errorf("mse: computing our key failed");
    auto pad_b = RandomPad();
    if (!pad_b) return std::unexpected(pad_b.error());
    if (auto w = conn->Write(yb + *pad_b); !w) return std::unexpected(w.error());
    if (!ModExp(y.get(), xb.get(), s.data())) return Errorf("mse: computing the shared secret failed");
  }

  // 5: req1 marks the end of PadA.
  const std::string req1 = keys::Sha1({"req1", s});
  Trace(fmt::format("their key {}…, our key {}…, req1 {}…", util::ToHex(ya->substr(0, 8)),
                    util::ToHex(yb.substr(0, 8)), util::ToHex(req1.substr(0, 8))));
  std::string window;
  std::size_t read = 0;
  for (;;) {
    if (read == kReq1Window) {
      return base::Wrapf(Error(fmt::format("not found within {} bytes", kReq1Window)), "req1 never arrived");
    }
    char c;
    if (auto r = src.Full(std::span(&c, 1)); !r) return std::unexpected(r.error());
    ++read;
    window.push_back(c);
    if (window.size() > req1.size()) window.erase(0, 1);
    if (window == req1) break;
  }
  Trace(fmt::format("req1 found after {} bytes of PadA", read - req1.size()));

  // 6: which served infohash they know.
  auto hidden = src.Take(20);
  if (!hidden) return std::unexpected(hidden.error());
  const std::string req3 = keys::Sha1({"req3", s});
  for (std::size_t i = 0; i < 20; ++i) (*hidden)[i] ^= req3[i];
  std::string skey;
  for (const std::string& h : served()) {
    if (keys::Sha1({"req2", h}) == *hidden) {
      skey = h;
      break;
    }
  }
  if (skey.empty()) return Errorf("no infohash this node serves matches the encrypted request");

  // 7: the two RC4 streams.
  auto in = std::make_unique<RC4>(keys::Sha1({"keyA", s, skey}));
  auto out = std::make_unique<RC4>(keys::Sha1({"keyB", s, skey}));
  in->Discard(kDiscard);
  out->Discard(kDiscard);

  // 8-9: VC, what they offer, PadC and the length of IA.
  auto head = src.Take(14);
  if (!head) return std::unexpected(head.error());
  in->Apply(*head);
  if (head->substr(0, 8) != kVC) return Errorf("VC did not decrypt to zero — wrong key or not MSE");
  const std::uint32_t provide = BE(head->substr(8, 4));
  const std::size_t pad_c = BE(head->substr(12, 2));
  if (pad_c > kMaxPad) return Errorf("PadC of {} exceeds the {}-byte limit", pad_c, kMaxPad);
  auto pad = src.Take(pad_c + 2);
  if (!pad) return std::unexpected(pad.error());
  in->Apply(*pad);
  const std::size_t ia_len = BE(pad->substr(pad_c));
  if (ia_len > kMaxIA) return Errorf("IA of {} is implausible", ia_len);

  // 10-11: our choice, sent with PadD.
  std::uint32_t select;
  if (provide & kProvideRC4) {
    select = kProvideRC4;
  } else if (provide & kProvidePlaintext) {
    select = kProvidePlaintext;
  } else {
    return Errorf("peer offered neither RC4 nor plaintext (provide={})", provide);
  }
  auto pad_d = RandomPad();
  if (!pad_d) return std::unexpected(pad_d.error());
  std::string reply = std::string(kVC) + std::string{0, 0, 0, static_cast<char>(select)} +
                      std::string{static_cast<char>(pad_d->size() >> 8), static_cast<char>(pad_d->size())} + *pad_d;
  out->Apply(reply);
  if (auto w = conn->Write(reply); !w) return std::unexpected(w.error());

  // 12: the initial payload, still under their stream whatever was chosen.
  auto ia = src.Take(ia_len);
  if (!ia) return std::unexpected(ia.error());
  in->Apply(*ia);
  // Sniffed bytes past the handshake belong to the stream that follows.
  std::string rest(src.pre);
  if (select == kProvideRC4) in->Apply(rest);
  *ia += rest;

  if (select != kProvideRC4) in.reset(), out.reset();
  Accepted a;
  a.conn = std::make_unique<Conn>(std::move(conn), std::move(in), std::move(out), std::move(*ia));
  a.infohash = std::move(skey);
  return a;
}

}  // namespace kestrune::mse

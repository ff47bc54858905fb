#include "engine/secure/secure.h"
#include "engine/secure/secure_internal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/keys/keys.h"

namespace kestrune::secure {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Bytes that must not outlive their use: wiped before the memory is freed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string s) : s_(std::move(s)) {}
  ~Secret() { OPENSSL_cleanse(s_.data(), s_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) {}
  std::string& str() { return s_; }
  std::string_view view() const { return s_; }

 private:
  std::string s_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An X25519 key pair; the private half lives only inside OpenSSL's key,
// which wipes it when freed.
struct Ephemeral {
  Pkey key;
  std::string pub;  // 32 bytes
};

Result<Ephemeral> GenerateX25519() {
  auto raw = keys::RandomBytes(kKeySize);
  if (!raw) return std::unexpected(raw.error());
  Secret priv(std::move(*raw));
  Ephemeral e;
  e.key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, U(priv.view()), kKeySize));
  e.pub.assign(kKeySize, '\0');
  std::size_t n = kKeySize;
  if (!e.key || EVP_PKEY_get_raw_public_key(e.key.get(), reinterpret_cast<unsigned char*>(e.pub.data()), &n) != 1 ||
      n != kKeySize) {
    return Errorf("x25519: key generation failed");
  }
  return e;
}

// The shared secret; a low-order peer key, which would give the all-zero
// secret, fails instead.
Result<Secret> DeriveX25519(EVP_PKEY* own, std::string_view peer_pub) {
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, U(peer_pub), peer_pub.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  Secret s(std::string(kKeySize, '\0'));
  std::size_t n = kKeySize;
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(s.str().data()), &n) != 1 || n != kKeySize) {
    return Errorf("x25519: no shared secret with that public key");
  }
  unsigned char any = 0;
  for (char c : s.view()) any |= static_cast<unsigned char>(c);
  if (any == 0) return Errorf("x25519: no shared secret with that public key");
  return s;
}

Result<Secret> Hkdf(std::string_view secret, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return Errorf("hkdf: setup failed");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Secret out(std::string(kKeySize, '\0'));
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.str().data()), kKeySize, params) != 1) {
    return Errorf("hkdf: derive failed");
  }
  return out;
}

std::string BE64(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) s[i] = static_cast<char>(n & 0xff);
  return s;
}

std::string Label(std::string_view dir) { return std::string(kSignatureLabel) + std::string(dir); }
std::string NoncePrefix(std::string_view dir) { return std::string(dir) + kNonceTail; }

std::string transcriptHash(std::string_view ie, std::string_view ipk, std::string_view re, std::string_view rpk) {
  return keys::Sha256({kMagic, ie, ipk, re, rpk});
}

std::string RoleMessage(char role, std::string_view t) {
  return std::string(kSignatureLabel) + role + std::string(t);
}

Result<std::string> signRole(std::string_view seed, char role, std::string_view t) {
  return keys::SignOp(seed, RoleMessage(role, t));
}

bool verifyRole(std::string_view pub, char role, std::string_view t, std::string_view sig) {
  return keys::VerifyOp(pub, RoleMessage(role, t), sig);
}

struct SessionKeys {
  Secret i2r, r2i;
};

Result<SessionKeys> sessionKeys(EVP_PKEY* own, std::string_view peer_pub, std::string_view t) {
  auto s = DeriveX25519(own, peer_pub);
  if (!s) return std::unexpected(s.error());
  auto i2r = Hkdf(s->view(), t, Label(kDirInitiatorToResponder));
  if (!i2r) return std::unexpected(i2r.error());
  auto r2i = Hkdf(s->view(), t, Label(kDirResponderToInitiator));
  if (!r2i) return std::unexpected(r2i.error());
  return SessionKeys{std::move(*i2r), std::move(*r2i)};
}

Error AuthFailed() {
  return Error::Wrap("secure: frame auth failed", Error("aes-gcm: message authentication failed"));
}

}  // namespace

// One direction's AES-256-GCM context: keyed once, then only the nonce changes.
class Sealer {
 public:
  ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }

  static Result<std::unique_ptr<Sealer>> Make(std::string_view key, bool encrypt) {
    auto s = std::unique_ptr<Sealer>(new Sealer());
    if (!s->ctx_ || key.size() != kKeySize ||
        (encrypt ? EVP_EncryptInit_ex2(s->ctx_, EVP_aes_256_gcm(), U(key), nullptr, nullptr)
                 : EVP_DecryptInit_ex2(s->ctx_, EVP_aes_256_gcm(), U(key), nullptr, nullptr)) != 1) {
      return Errorf("aes-gcm: setup failed");
    }
    return s;
  }

  // A frame sealed in pieces: Begin, each piece's ciphertext (as many bytes
  // as the piece) by Update, then the tag by Finish.
  bool Begin(std::string_view nonce) {
    return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, U(nonce), nullptr) == 1;
  }
  bool Update(std::string_view plain, char* out) {
    int len = 0;
    return EVP_EncryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out), &len, U(plain),
                             static_cast<int>(plain.size())) == 1 &&
           static_cast<std::size_t>(len) == plain.size();
  }
  bool Finish(char* tag) {
    unsigned char rest[16];
    int len = 0;
    return EVP_EncryptFinal_ex(ctx_, rest, &len) == 1 && len == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  }

  // A frame opened in pieces, each in place: OpenBegin, OpenUpdate of
  // each piece of ciphertext as it arrives, then OpenFinish with the tag.
  bool OpenBegin(std::string_view nonce) {
    return EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, U(nonce), nullptr) == 1;
  }
  bool OpenUpdate(std::span<char> piece) {
    auto* p = reinterpret_cast<unsigned char*>(piece.data());
    int len = 0;
    return EVP_DecryptUpdate(ctx_, p, &len, p, static_cast<int>(piece.size())) == 1 &&
           static_cast<std::size_t>(len) == piece.size();
  }
  bool OpenFinish(char* tag) {
    unsigned char rest[16];
    int len = 0;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx_, rest, &len) == 1 && len == 0;
  }

 private:
  Sealer() : ctx_(EVP_CIPHER_CTX_new()) {}
  EVP_CIPHER_CTX* ctx_;
};

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> newConn(std::unique_ptr<base::net::Conn>& raw, std::string_view send_key,
                                      std::string_view recv_key, std::string_view send_dir,
                                      std::string_view recv_dir) {
  auto send = Sealer::Make(send_key, true);
  if (!send) return std::unexpected(send.error());
  auto recv = Sealer::Make(recv_key, false);
  if (!recv) return std::unexpected(recv.error());
  std::unique_ptr<Conn> c(new Conn());
  c->send_ = std::move(*send);
  c->recv_ = std::move(*recv);
  std::copy_n(send_dir.data(), c->send_dir_.size(), c->send_dir_.data());
  std::copy_n(recv_dir.data(), c->recv_dir_.size(), c->recv_dir_.data());
  c->raw_ = std::move(raw);
  return c;
}

// A frame is sealed and opened a piece at a time, each piece small enough
// to stay in the core's cache between the cipher and the socket's copy: the
// same bytes on the wire as a frame sealed whole, at the cipher's speed
// rather than the memory's.
constexpr std::size_t kSealPiece = 256 * 1024;

Result<void> Conn::seal(std::string_view data) {
  const std::string nonce = std::string(send_dir_.data(), send_dir_.size()) + BE64(send_n_);
  const std::size_t len = data.size() + kTagSize;
  const bool begun = send_->Begin(nonce);
  ++send_n_;  // a nonce is never used twice, even when this frame goes nowhere
  if (!begun) return Errorf("aes-gcm: seal failed");
  send_buf_.resize(4 + std::min(data.size(), kSealPiece) + kTagSize);
  for (int i = 0; i < 4; ++i) send_buf_[i] = static_cast<char>(len >> (24 - 8 * i));
  std::size_t head = 4;
  for (;;) {
    const std::string_view piece = data.substr(0, kSealPiece);
    data.remove_prefix(piece.size());
    if (!send_->Update(piece, send_buf_.data() + head)) return Errorf("aes-gcm: seal failed");
    std::size_t n = head + piece.size();
    if (data.empty()) {
      if (!send_->Finish(send_buf_.data() + n)) return Errorf("aes-gcm: seal failed");
      return raw_->Write(std::string_view(send_buf_.data(), n + kTagSize));
    }
    if (auto w = raw_->Write(std::string_view(send_buf_.data(), n)); !w) return w;
    head = 0;
  }
}

Result<void> Conn::Write(std::string_view data) {
  do {
    const std::size_t n = std::min(data.size(), kMaxPlaintext);
    if (auto r = seal(data.substr(0, n)); !r) return r;
    data.remove_prefix(n);
  } while (!data.empty());
  return base::Ok();
}

namespace {

Result<void> ReadBody(base::net::Conn& raw, std::span<char> into) {
  auto r = base::net::ReadFull(raw, into);
  if (r || !r.error().Is(base::net::kEOF)) return r;
  return std::unexpected(Error("unexpected EOF", base::net::kUnexpectedEOF));
}

}  // namespace

Result<std::uint32_t> Conn::nextLength() {
  char head[4];
  if (auto r = base::net::ReadFull(*raw_, head); !r) return std::unexpected(r.error());
  std::uint32_t len = 0;
  for (char c : head) len = (len << 8) | static_cast<unsigned char>(c);
  if (len < kMinFrame || len > kMaxFrame) return Errorf("secure: bad frame length {}", len);
  return len;
}

// The frame's plaintext lands in place: ciphertext is read into dst a piece
// at a time and opened there while it is still in the cache. When
// grow is set, dst is pt_, which grows only as bytes arrive, so a length
// alone costs no memory. Nothing of dst counts as read unless the tag holds.
Result<void> Conn::openFrame(std::uint32_t len, char* dst, bool grow) {
  const std::string nonce = std::string(recv_dir_.data(), recv_dir_.size()) + BE64(recv_n_);
  if (!recv_->OpenBegin(nonce)) return std::unexpected(AuthFailed());
  const std::size_t n = len - kTagSize;
  for (std::size_t got = 0; got < n;) {
    const std::size_t piece = std::min(kSealPiece, n - got);
    if (grow && pt_.size() < got + piece) {
      pt_.resize(std::min(n, std::max<std::size_t>(got + piece, 2 * pt_.size())));
      dst = pt_.data();
    }
    const std::span<char> at(dst + got, piece);
    if (auto r = ReadBody(*raw_, at); !r) return r;
    if (!recv_->OpenUpdate(at)) return std::unexpected(AuthFailed());
    got += piece;
  }
  char tag[kTagSize];
  if (auto r = ReadBody(*raw_, tag); !r) return r;
  if (!recv_->OpenFinish(tag)) return std::unexpected(AuthFailed());
  ++recv_n_;
  return base::Ok();
}

Result<std::size_t> Conn::Read(std::span<char> buf) {
  if (failed_) return std::unexpected(*failed_);
  if (buf.empty()) return 0;
  const auto fail = [&](const Error& e) -> Result<std::size_t> {
    failed_ = e;
    return std::unexpected(e);
  };
  while (pt_used_ == pt_len_) {
    auto len = nextLength();
    if (!len) return fail(len.error());
    const std::size_t n = *len - kTagSize;
    // A frame that fits the caller's buffer is opened straight into it.
    if (n <= buf.size()) {
      if (auto r = openFrame(*len, buf.data(), false); !r) return fail(r.error());
      if (n > 0) return n;
      continue;
    }
    pt_used_ = pt_len_ = 0;
    // A buffer left from a frame far larger than this one is given back.
    if (pt_.capacity() > 4 * kSealPiece && pt_.capacity() > 2 * n) std::string().swap(pt_);
    if (auto r = openFrame(*len, pt_.data(), true); !r) return fail(r.error());
    pt_len_ = n;
  }
  const std::size_t n = std::min(buf.size(), pt_len_ - pt_used_);
  std::memcpy(buf.data(), pt_.data() + pt_used_, n);
  pt_used_ += n;
  return n;
}

// The session keys and the session, each role sending on its own direction.
Result<Session> Established(std::unique_ptr<base::net::Conn>& raw, EVP_PKEY* own, std::string_view peer_eph,
                            std::string_view t, bool initiator, std::string peer_id) {
  auto k = sessionKeys(own, peer_eph, t);
  if (!k) return std::unexpected(k.error());
  const std::string i2r = NoncePrefix(kDirInitiatorToResponder), r2i = NoncePrefix(kDirResponderToInitiator);
  auto c = initiator ? newConn(raw, k->i2r.view(), k->r2i.view(), i2r, r2i)
                     : newConn(raw, k->r2i.view(), k->i2r.view(), r2i, i2r);
  if (!c) return std::unexpected(c.error());
  return Session{std::move(*c), std::move(peer_id)};
}

Result<Session> Client(std::unique_ptr<base::net::Conn>& raw, std::string_view seed, std::string_view public_key,
                       std::string_view expected_id) {
  if (public_key.size() != keys::kPublicKeySize) return Errorf("secure handshake: public key is not 32 bytes");
  auto eph = GenerateX25519();
  if (!eph) return std::unexpected(eph.error());
  if (auto w = raw->Write(std::string(kMagic) + eph->pub + std::string(public_key)); !w) {
    return std::unexpected(w.error());
  }
  std::string reply(kReplySize, '\0');
  if (auto r = base::net::ReadFull(*raw, reply); !r) return std::unexpected(r.error());
  const std::string_view re = std::string_view(reply).substr(0, kKeySize);
  const std::string_view rpk = std::string_view(reply).substr(kKeySize, kKeySize);
  const std::string_view rsig = std::string_view(reply).substr(2 * kKeySize);
  const std::string t = transcriptHash(eph->pub, public_key, re, rpk);
  if (!verifyRole(rpk, kRoleResponder, t, rsig)) return Errorf("secure handshake: server signature invalid");
  std::string id = keys::Fingerprint(rpk);
  if (!expected_id.empty() && id != expected_id) return Errorf("secure handshake: server identity mismatch");
  auto sig = signRole(seed, kRoleInitiator, t);
  if (!sig) return std::unexpected(sig.error());
  if (auto w = raw->Write(*sig); !w) return std::unexpected(w.error());
  return Established(raw, eph->key.get(), re, t, true, std::move(id));
}

Result<Session> Server(std::unique_ptr<base::net::Conn>& raw, std::string_view seed, std::string_view public_key) {
  if (public_key.size() != keys::kPublicKeySize) return Errorf("secure handshake: public key is not 32 bytes");
  std::string hello(kHelloSize - 1, '\0');
  if (auto r = base::net::ReadFull(*raw, hello); !r) return std::unexpected(r.error());
  if (std::string_view(hello).substr(0, kMagic.size() - 1) != kMagic.substr(1)) {
    return Errorf("secure handshake: bad magic");
  }
  const std::string_view ie = std::string_view(hello).substr(kMagic.size() - 1, kKeySize);
  const std::string_view ipk = std::string_view(hello).substr(kMagic.size() - 1 + kKeySize, kKeySize);
  auto eph = GenerateX25519();
  if (!eph) return std::unexpected(eph.error());
  const std::string t = transcriptHash(ie, ipk, eph->pub, public_key);
  auto sig = signRole(seed, kRoleResponder, t);
  if (!sig) return std::unexpected(sig.error());
  if (auto w = raw->Write(eph->pub + std::string(public_key) + *sig); !w) return std::unexpected(w.error());
  std::string isig(kSignatureSize, '\0');
  if (auto r = base::net::ReadFull(*raw, isig); !r) return std::unexpected(r.error());
  if (!verifyRole(ipk, kRoleInitiator, t, isig)) return Errorf("secure handshake: client signature invalid");
  return Established(raw, eph->key.get(), ie, t, false, keys::Fingerprint(ipk));
}

}  // namespace kestrune::secure

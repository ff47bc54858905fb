/*
 * Wraps OpenSSL's EVP interface in functions that take and return byte strings. Each call builds
 * its key and context afresh and holds them in smart pointers, so every return path frees them and
 * nothing is kept between calls. The node id, the key id and the key-encryption key all go through
 * one digest helper. OpenSSL reports errors in a per-thread queue, so each failure path either
 * turns the queue into an error or empties it, lest a later call report a stale entry.
 */
#include "engine/keys/keys.h"

#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/utf8.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"

namespace kestrune::keys {

namespace {

// A wrapped blob is nonce, ciphertext and tag in this order, so its smallest size is 12 + 16 = 28
// bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reports the oldest queued error, usually the cause, and drops the rest. Code 0 means the queue
// was empty, and then only the name of the step is given.
std::unexpected<base::Error> OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

// Does not check the size; callers do that first. Returns null on failure, with the reason in
// OpenSSL's queue.
Pkey PrivateFromSeed(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()));
}

}  // namespace

base::Result<Keypair> KeypairFromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return base::Errorf("ed25519: bad seed length: {}", seed.size());
  Pkey key = PrivateFromSeed(seed);
  if (!key) return OpenSSLError("ed25519 key from seed");
  std::string pub(kPublicKeySize, '\0');
  // Goes in as the buffer's size and comes back as the number of bytes written.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kPublicKeySize) {
    return OpenSSLError("ed25519 public key");
  }
  return Keypair{std::move(pub), std::string(seed)};
}

namespace {

// A digest over memory cannot fail short of allocation failure.
std::string Digest(const EVP_MD* md, std::span<const std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
  for (std::string_view p : parts) {
    // Parts are joined without separators, so {"ab", "c"} and {"a", "bc"} give the same digest.
    // Callers that need to tell parts apart must fix their lengths or put a fixed label first.
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) throw std::bad_alloc();
  }
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

}  // namespace

std::string Sha256(std::span<const std::string_view> parts) { return Digest(EVP_sha256(), parts); }

std::string Sha256(std::initializer_list<std::string_view> parts) {
  return Sha256(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string Sha1(std::initializer_list<std::string_view> parts) {
  return Digest(EVP_sha1(), std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string Fingerprint(std::string_view public_key) { return util::ToHex(Sha256({public_key})); }

std::string ShortID(std::string_view node_id) { return base::Ellipsize(node_id, 10); }

base::Result<std::string> SignOp(std::string_view seed, std::string_view msg) {
  if (seed.size() != kSeedSize) return base::Errorf("ed25519: bad seed length: {}", seed.size());
  Pkey key = PrivateFromSeed(seed);
  if (!key) return OpenSSLError("ed25519 key from seed");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return OpenSSLError("ed25519 sign");
  }
  std::string sig(kSignatureSize, '\0');
  std::size_t len = sig.size();
  // Ed25519 needs the whole message in one call, so there is no update step.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(msg),
                     msg.size()) != 1 ||
      len != kSignatureSize) {
    return OpenSSLError("ed25519 sign");
  }
  return sig;
}

bool VerifyOp(std::string_view public_key, std::string_view msg, std::string_view sig) {
  if (public_key.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()));
  // Bytes that make no key count as a failed verification, not as an error of their own.
  if (!key) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Only 1 means verified; a mismatch and an internal error both have other return values and both
  // give false.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(msg), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

base::Result<std::string> UnwrapKey(std::string_view secret, std::string_view wrapped,
                                    std::string_view aad) {
  auto raw = util::Base64Decode(wrapped);
  if (!raw) return std::unexpected(raw.error());
  // Keeps the substr arithmetic below from wrapping around. Exactly 28 bytes pass and mean an
  // empty ciphertext.
  if (raw->size() < kNonceSize + kTagSize) return base::Errorf("wrapped blob too short");
  const std::string kek = Sha256({kWrapLabel, secret});
  const std::string_view all(*raw);
  const std::string_view nonce = all.substr(0, kNonceSize);
  // A 59-byte blob splits into nonce 0..11, body 12..42 (31 bytes) and tag 43..58.
  const std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  const std::string_view tag = all.substr(all.size() - kTagSize);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(body.size(), '\0');
  int len = 0;
  const bool ready =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(kek), Bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, Bytes(body),
                        static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<char*>(tag.data())) == 1;
  if (!ready) return OpenSSLError("aes-gcm");
  int final_len = 0;
  // plain already holds decrypted bytes here, but the tag is checked only in this call, so they
  // must not leave the function before it succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1) {
    ERR_clear_error();
    return base::Errorf("cipher: message authentication failed");
  }
  plain.resize(static_cast<std::size_t>(len + final_len));
  return plain;
}

std::string KeyID(std::string_view master_key) {
  // Sixteen hex digits are the first 8 bytes of the digest.
  return util::ToHex(Sha256({kKeyIDLabel, master_key})).substr(0, 16);
}

base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes give an empty string without asking the random source.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return OpenSSLError("secure random source");
  }
  return out;
}

}  // namespace kestrune::keys

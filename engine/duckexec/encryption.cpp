// DuckDB's C++ headers are heavy and change layout with the build mode: this is
// the one file that includes them, compiled with NDEBUG like the library.
#include "duckdb/common/encryption_state.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/capi/capi_internal.hpp"
#include "duckdb/main/config.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <exception>
#include <string>

#include "engine/duckexec/duckexec.h"
#include "engine/duckexec/encryption_internal.h"

namespace kestrune::duckexec {
namespace {

using duckdb::const_data_ptr_t;
using duckdb::data_ptr_t;
using duckdb::EncryptionTypes;
using duckdb::idx_t;

// Failures are thrown as DuckDB's input errors: DuckDB ends the statement with
// the message and, unlike with its internal errors, keeps the database usable.
[[noreturn]] void Fail(const std::string& what) {
  // ERR_get_error takes the oldest error queued on this thread, and clearing the queue afterwards
  // keeps leftovers of this failure out of the message of a later one. The code must be read
  // before the clear, or the reason is lost.
  std::array<char, 256> reason{};
  ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
  ERR_clear_error();
  throw duckdb::InvalidInputException("encryption: " + what + ": " + reason.data());
}

// The key length in bytes picks the AES size: GCM with 32 gives EVP_aes_256_gcm. The returned
// objects belong to OpenSSL and must not be freed.
const EVP_CIPHER* CipherFor(EncryptionTypes::CipherType cipher, idx_t key_len) {
  const bool gcm = cipher == EncryptionTypes::GCM;
  if (!gcm && cipher != EncryptionTypes::CTR) {
    throw duckdb::InvalidInputException("encryption: cipher " + EncryptionTypes::CipherToString(cipher) +
                                        " is not supported, only GCM and CTR");
  }
  switch (key_len) {
    case 16: return gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
    case 24: return gcm ? EVP_aes_192_gcm() : EVP_aes_192_ctr();
    case 32: return gcm ? EVP_aes_256_gcm() : EVP_aes_256_ctr();
    default:
      throw duckdb::InvalidInputException("encryption: a key of " + std::to_string(key_len) +
                                          " bytes: AES takes 16, 24 or 32");
  }
}

// OpenSSL takes lengths as int.
constexpr idx_t kStep = INT_MAX / 2;

// One AES-GCM or AES-CTR operation over OpenSSL's EVP interface.
class OpenSSLState final : public duckdb::EncryptionState {
 public:
  // One context is allocated here and reused by every Initialize. If the allocation fails, Fail
  // throws out of the constructor; the destructor then does not run, and there is nothing to free.
  OpenSSLState(EncryptionTypes::CipherType cipher_p, idx_t key_len_p)
      : EncryptionState(cipher_p, key_len_p), ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) Fail("no cipher context");
  }
  ~OpenSSLState() override { EVP_CIPHER_CTX_free(ctx_); }
  // The object owns ctx_, so a copy would free the same context twice.
  OpenSSLState(const OpenSSLState&) = delete;
  OpenSSLState& operator=(const OpenSSLState&) = delete;

  // Both entry points only fix the direction and share Initialize. One of them has to run before
  // Process or Finalize, since the constructor gives the context neither cipher nor key.
  void InitializeEncryption(const_data_ptr_t iv, idx_t iv_len, const_data_ptr_t key, idx_t key_len_p,
                            const_data_ptr_t aad, idx_t aad_len) override {
    Initialize(EncryptionTypes::ENCRYPT, iv, iv_len, key, key_len_p, aad, aad_len);
  }
  void InitializeDecryption(const_data_ptr_t iv, idx_t iv_len, const_data_ptr_t key, idx_t key_len_p,
                            const_data_ptr_t aad, idx_t aad_len) override {
    Initialize(EncryptionTypes::DECRYPT, iv, iv_len, key, key_len_p, aad, aad_len);
  }

  // GCM and CTR are stream modes that give one output byte for each input byte, hence the size
  // check up front. Input longer than kStep goes through in pieces: 3221225472 bytes take three
  // updates of 1073741823 and a last one of 3. Decrypted GCM bytes reach out before the tag is
  // compared, so a caller can rely on them only once Finalize has returned.
  size_t Process(const_data_ptr_t in, idx_t in_len, data_ptr_t out, idx_t out_len) override {
    if (out_len < in_len) {
      throw duckdb::InvalidInputException("encryption: output of " + std::to_string(out_len) + " bytes for " +
                                          std::to_string(in_len) + " bytes of input");
    }
    size_t written = 0;
    for (idx_t done = 0; done < in_len;) {
      const int n = static_cast<int>(std::min(kStep, in_len - done));
      int got = 0;
      if (!Update(out + written, &got, in + done, n)) Fail("update failed");
      done += static_cast<idx_t>(n);
      written += static_cast<size_t>(got);
    }
    return written;
  }

  // A decryption compares tag with the computed one; an encryption writes the
  // computed tag there.
  size_t Finalize(data_ptr_t out, idx_t, data_ptr_t tag, idx_t tag_len) override {
    const bool gcm = cipher == EncryptionTypes::GCM;
    // Neither mode writes bytes at the end, so any buffer will do.
    std::array<unsigned char, EVP_MAX_BLOCK_LENGTH> spare{};
    unsigned char* end = out != nullptr ? out : spare.data();
    int got = 0;
    if (mode_ == EncryptionTypes::ENCRYPT) {
      if (EVP_EncryptFinal_ex(ctx_, end, &got) != 1) Fail("final block failed");
      // GCM completes its tag in the final call above, so the tag can be read only after it. CTR
      // has no tag, and the caller's buffer stays untouched.
      if (gcm && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), tag) != 1) {
        Fail("reading the tag failed");
      }
      return static_cast<size_t>(got);
    }
    // The expected tag has to be in the context before EVP_DecryptFinal_ex, which does the
    // comparison.
    if (gcm && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag) != 1) {
      Fail("setting the tag failed");
    }
    // Under GCM a mismatch means a different key, nonce, additional data or ciphertext; the call
    // doesn't tell which. CTR has nothing to compare here, so a wrong key yields wrong bytes
    // instead of this error.
    if (EVP_DecryptFinal_ex(ctx_, end, &got) != 1) {
      ERR_clear_error();
      throw duckdb::InvalidInputException("Computed AES tag differs from read AES tag, are you using the right key?");
    }
    return static_cast<size_t>(got);
  }

  void GenerateRandomData(data_ptr_t data, idx_t len) override {
    for (idx_t done = 0; done < len;) {
      // RAND_bytes also takes its length as int, so large requests are split as in Process.
      const int n = static_cast<int>(std::min(kStep, len - done));
      if (RAND_bytes(data + done, n) != 1) Fail("no secure random bytes");
      done += static_cast<idx_t>(n);
    }
  }

 private:
  void Initialize(EncryptionTypes::Mode mode, const_data_ptr_t iv, idx_t iv_len, const_data_ptr_t key,
                  idx_t key_len_p, const_data_ptr_t aad, idx_t aad_len) {
    // Update and Finalize choose between the encrypting and decrypting calls by this field, so it
    // must match the enc flag below.
    mode_ = mode;
    // The length given with this key decides the AES size, not the one the constructor received.
    const EVP_CIPHER* c = CipherFor(cipher, key_len_p);
    const int enc = mode == EncryptionTypes::ENCRYPT ? 1 : 0;
    // Drops the key, nonce and tag state of the previous operation, so that one object can serve
    // several in turn.
    EVP_CIPHER_CTX_reset(ctx_);
    // Only the cipher and direction are set at first. The nonce length can be changed only once
    // the cipher is known, and must be in place before the nonce itself is read, so key and nonce
    // follow in a second init.
    if (EVP_CipherInit_ex(ctx_, c, nullptr, nullptr, nullptr, enc) != 1) Fail("init failed");
    // GCM takes a nonce of any length; CTR counts on from a 16-byte block that
    // a shorter nonce begins.
    std::array<unsigned char, 16> block{};
    const unsigned char* start = iv;
    if (cipher == EncryptionTypes::GCM) {
      if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_len), nullptr) != 1) {
        Fail("nonce of " + std::to_string(iv_len) + " bytes");
      }
    } else {
      if (iv_len > block.size()) {
        throw duckdb::InvalidInputException("encryption: a CTR nonce of " + std::to_string(iv_len) +
                                            " bytes: at most 16");
      }
      // OpenSSL reads 16 bytes here whatever iv_len is. A 12-byte nonce fills bytes 0 to 11, and
      // bytes 12 to 15 stay zero as the start of the count.
      std::copy_n(iv, iv_len, block.begin());
      start = block.data();
    }
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, start, enc) != 1) Fail("setting key and nonce failed");
    // With a null output, a GCM update takes its input as additional data: the tag covers it, but
    // nothing is written. It has to precede the first byte of Process.
    if (aad != nullptr && aad_len > 0) {
      int got = 0;
      // Additional data goes in as a single update, so a length above kStep is refused rather than
      // split.
      if (aad_len > kStep || !Update(nullptr, &got, aad, static_cast<int>(aad_len))) {
        Fail("additional data refused");
      }
    }
  }

  bool Update(unsigned char* out, int* got, const unsigned char* in, int n) {
    return (mode_ == EncryptionTypes::ENCRYPT ? EVP_EncryptUpdate(ctx_, out, got, in, n)
                                              : EVP_DecryptUpdate(ctx_, out, got, in, n)) == 1;
  }

  // Owned: created in the constructor and freed in the destructor.
  EVP_CIPHER_CTX* ctx_;
  EncryptionTypes::Mode mode_ = EncryptionTypes::ENCRYPT;
};

// The factory DuckDB asks for cipher states. Each call builds a new one with its own context, so
// separate states share no key or nonce.
class OpenSSLUtil final : public duckdb::EncryptionUtil {
 public:
  duckdb::shared_ptr<duckdb::EncryptionState> CreateEncryptionState(EncryptionTypes::CipherType cipher_p,
                                                                    idx_t key_len) const override {
    return duckdb::make_shared_ptr<OpenSSLState>(cipher_p, key_len);
  }
  bool SupportsEncryption() override { return true; }
};

}  // namespace

namespace detail {

// Replaces the encryption utility in the configuration of one database instance; others keep
// theirs. C++ exceptions are turned into an error result here, so callers have only the Result to
// check.
base::Result<void> useOpenSSLEncryption(void* database) {
  // A duckdb_database is the C API's wrapper around the C++ database.
  auto* wrapper = static_cast<duckdb::DatabaseWrapper*>(database);
  // The pointer is tested before the member, since a null wrapper cannot be dereferenced.
  if (wrapper == nullptr || !wrapper->database) return base::Errorf("encryption: no database");
  try {
    duckdb::DBConfig::GetConfig(*wrapper->database->instance).encryption_util =
        duckdb::make_shared_ptr<OpenSSLUtil>();
  } catch (const std::exception& e) {
    return base::Errorf("encryption: {}", e.what());
  }
  return {};
}

}  // namespace detail

// Only registers the function; the work happens when a database is opened. Call it before opening
// a database that needs the utility, as those already open are not touched.
void InstallEncryption() { SetOpenHook(&detail::useOpenSSLEncryption); }

}  // namespace kestrune::duckexec

// The TLS inside QUIC: a throw-away server certificate and TLS 1.3 sessions
// that insist on one ALPN name.

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include "engine/qtransport/transport_internal.h"

namespace kestrune::qtransport::detail {
namespace {

// TLS 1.3 only, with the ciphers and groups QUIC uses; QUIC has no room for
// the middlebox-compatibility records.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

base::Error TLSError(std::string_view what, int rv) {
  return base::Error(fmt::format("quic: {}: {}", what, gnutls_strerror(rv)));
}

// A random 128-bit serial as the content of a positive DER INTEGER: no
// redundant leading zero bytes, and a zero in front when the top bit is set.
base::Result<std::string> RandomSerial() {
  std::array<unsigned char, 16> r{};
  if (int rv = gnutls_rnd(GNUTLS_RND_NONCE, r.data(), r.size()); rv < 0) return std::unexpected(TLSError("serial", rv));
  std::size_t skip = 0;
  while (skip + 1 < r.size() && r[skip] == 0 && r[skip + 1] < 0x80) ++skip;
  std::string s(reinterpret_cast<const char*>(r.data()) + skip, r.size() - skip);
  if (static_cast<unsigned char>(s[0]) & 0x80) s.insert(s.begin(), '\0');
  return s;
}

}  // namespace

Credentials::~Credentials() {
  if (server_) gnutls_certificate_free_credentials(server_);
  if (client_) gnutls_certificate_free_credentials(client_);
}

base::Result<std::unique_ptr<Credentials>> Credentials::Make() {
  std::unique_ptr<Credentials> c(new Credentials);
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto fail = [&](std::string_view what, int rv) {
    cleanup();
    return std::unexpected(TLSError(what, rv));
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return fail("certificate key", rv);
  rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail("certificate key", rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return fail("certificate", rv);
  auto serial = RandomSerial();
  if (!serial) {
    cleanup();
    return std::unexpected(serial.error());
  }
  const std::time_t now = std::time(nullptr);
  static constexpr char kCN[] = "lirso";
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial->data(), serial->size())) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCN, sizeof kCN - 1)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 87600L * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 || (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
    return fail("certificate", rv);
  gnutls_datum_t der{};
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der)) < 0) return fail("certificate", rv);
  c->der_.assign(reinterpret_cast<const char*>(der.data), der.size);
  gnutls_free(der.data);
  if ((rv = gnutls_certificate_allocate_credentials(&c->server_)) < 0 ||
      (rv = gnutls_certificate_set_x509_key(c->server_, &crt, 1, key)) < 0 ||
      (rv = gnutls_certificate_allocate_credentials(&c->client_)) < 0)
    return fail("credentials", rv);
  cleanup();
  return c;
}

base::Result<gnutls_session_t> Credentials::NewSession(bool server, const std::string& alpn,
                                                       ngtcp2_crypto_conn_ref* ref) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                               GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(TLSError("tls session", rv));
  auto fail = [&](int r) {
    gnutls_deinit(s);
    return std::unexpected(TLSError("tls session", r));
  };
  if ((rv = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0) return fail(rv);
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
    return fail(GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(s, ref);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, server ? server_ : client_)) < 0) return fail(rv);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail(rv);
  return s;
}

}  // namespace kestrune::qtransport::detail

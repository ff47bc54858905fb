// For tests of servers that speak TLS: a self-signed certificate made on the
// spot, and a TLS client whose versions and application protocols the test
// chooses. Link OpenSSL::SSL and OpenSSL::Crypto.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tests/support/loopback_socket.h"

namespace base::http::testkit {

struct TestCert {
  std::string chain;  // PEM
  std::string key;    // PEM
};

namespace detail {
inline std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}
}  // namespace detail

// A P-256 certificate for "localhost" naming dns and ips as its subject
// alternative names.
inline TestCert MakeCert(const std::vector<std::string>& dns = {"localhost"},
                         const std::vector<std::string>& ips = {"127.0.0.1"}) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  std::vector<std::string> names;
  for (const auto& d : dns) names.push_back("DNS:" + d);
  for (const auto& ip : ips) names.push_back("IP:" + ip);
  const std::string san = fmt::format("{}", fmt::join(names, ","));
  if (!san.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, x);
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert out{detail::BioText(c), detail::BioText(k)};
  BIO_free(c);
  BIO_free(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

struct TLSOutcome {
  bool handshake = false;
  std::string alpn;      // the protocol the server chose, "" for none
  std::string response;  // what came back to the request, up to the close
};

// Connects to 127.0.0.1:port, shakes hands offering versions min..max and
// the protocols alpn (none when empty), sends request and reads until the
// server closes or 10 s pass. The server's certificate is not checked.
inline TLSOutcome TLSRequest(std::uint16_t port, const std::string& request, int min_version = TLS1_2_VERSION,
                             int max_version = 0, const std::vector<std::string>& alpn = {"http/1.1"}) {
  TLSOutcome out;
  const int fd = zelt::testkit::DialLoopback(port, 0, std::chrono::seconds(10));
  if (fd < 0) return out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // lets the client offer old versions at all
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, min_version);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) == 1) {
    out.handshake = true;
    const unsigned char* chosen = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &len);
    out.alpn.assign(reinterpret_cast<const char*>(chosen), len);
    if (!request.empty() && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.response.append(buf, static_cast<std::size_t>(n));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  zelt::testkit::CloseSocket(fd);
  return out;
}

}  // namespace base::http::testkit

// The secure wire's throughput: 512 MiB through secure::Conn over a loopback
// TCP pair, sealed and opened on the way, against the same bytes through the
// bare TcpConn pair, in the same run, and against the limit one core sets:
// this process sealing AES-256-GCM with OpenSSL's EVP in 16 KiB blocks.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/net/net.h"
#include "bench/bench.h"
#include "engine/keys/keys.h"
#include "engine/secure/secure.h"

namespace {

constexpr int kRuns = 5;
constexpr std::size_t kTotal = 512u << 20;
constexpr std::size_t kChunk = 1u << 20;  // bytes a Write, and the reader's buffer

using Conn = base::net::Conn;

struct Pair {
  std::unique_ptr<base::net::Listener> ln;
  std::unique_ptr<Conn> near, far;
};

Pair Loopback() {
  Pair p;
  p.ln = bench::Must(base::net::Listen(0), "listen");
  p.near = bench::Must(base::net::DialTCP("127.0.0.1", p.ln->Port(), std::chrono::seconds(5)), "dial");
  p.far = bench::Must(p.ln->Accept(), "accept");
  return p;
}

// kTotal bytes from w to r, written in kChunk pieces while r reads.
void Pump(Conn& w, Conn& r, const std::string& chunk) {
  std::jthread writer([&] {
    for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) bench::Must(w.Write(chunk), "write");
  });
  std::string buf(kChunk, '\0');
  for (std::size_t got = 0; got < kTotal;) got += bench::Must(r.Read(buf), "read");
}

// Seconds one core takes to seal kTotal bytes with AES-256-GCM in 16 KiB
// blocks, a fresh nonce each, as `openssl speed -evp aes-256-gcm` does.
double SealAlone(const std::string& chunk) {
  constexpr std::size_t kBlock = 16 * 1024;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1};
  unsigned char iv[12] = {0};
  if (!ctx || EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), key, iv, nullptr) != 1) bench::Fail("aes-gcm setup");
  std::string out(kBlock + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const double t = bench::Time([&] {
    for (std::size_t done = 0; done < kTotal; done += kBlock) {
      ++iv[11];
      int len = 0;
      const auto* in = reinterpret_cast<const unsigned char*>(chunk.data() + done % chunk.size());
      if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1 ||
          EVP_EncryptUpdate(ctx, o, &len, in, static_cast<int>(kBlock)) != 1 ||
          EVP_EncryptFinal_ex(ctx, o + len, &len) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + kBlock) != 1) {
        bench::Fail("aes-gcm seal");
      }
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  return t;
}

}  // namespace

int main() {
  bench::Title("bench_secure", fmt::format("{} through a loopback TCP pair in writes of {}", bench::MiB(kTotal),
                                           bench::MiB(kChunk)));
  const auto a = bench::Must(kestrune::keys::KeypairFromSeed(std::string(32, 'a')), "key");
  const auto b = bench::Must(kestrune::keys::KeypairFromSeed(std::string(32, 'b')), "key");

  Pair bare = Loopback();
  Pair sec = Loopback();
  base::Result<kestrune::secure::Session> server = std::unexpected(base::Error("not run"));
  {
    std::jthread t([&] {
      char first;
      bench::Must(base::net::ReadFull(*sec.far, std::span(&first, 1)), "magic");
      server = kestrune::secure::Server(sec.far, b.PrivateKey, b.PublicKey);
    });
    auto client = kestrune::secure::Client(sec.near, a.PrivateKey, a.PublicKey, "");
    t.join();
    if (!client) bench::Fail("client handshake", client.error());
    if (!server) bench::Fail("server handshake", server.error());
    sec.near = std::move(client->conn);
  }
  Conn& sec_far = *server->conn;

  std::string chunk(kChunk, '\0');
  bench::Rand r(1);
  for (char& c : chunk) c = static_cast<char>(r.Next());
  const auto stats = bench::Interleave(kRuns, {
                                                  [&] { Pump(*sec.near, sec_far, chunk); },
                                                  [&] { Pump(*bare.near, *bare.far, chunk); },
                                                  [&] { SealAlone(chunk); },
                                              });
  bench::Figure("secure::Conn", stats[0]);
  bench::Figure("bare TcpConn (the baseline)", stats[1]);
  bench::Figure("AES-256-GCM seal alone, one core, 16 KiB blocks (the limit)", stats[2]);
  const auto rate = [](double seconds) { return static_cast<double>(kTotal) / seconds / (1 << 20); };
  bench::Note(fmt::format("secure, fastest run {:>9.0f} MiB/s", rate(stats[0].Min)));
  bench::Note(fmt::format("bare, fastest run   {:>9.0f} MiB/s", rate(stats[1].Min)));
  bench::Note(fmt::format("AES-256-GCM, one core {:>7.0f} MiB/s", rate(stats[2].Min)));
  bench::Verdict("secure / bare throughput, fastest runs", stats[1].Min / stats[0].Min, bench::NoTarget());
  bench::Verdict("secure / one core's AES-256-GCM, fastest runs", stats[2].Min / stats[0].Min, bench::AtLeast(0.8));
  bench::PeakMemory();
  return 0;
}

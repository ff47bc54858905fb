// The secure wire from a peer. The first byte picks what the rest is:
//   0: the raw stream after the handshake, read by a session of fixed keys;
//   1: pieces of plaintext (a length byte, then its bytes) that the peer's
//      session seals, until a length byte of 255, after which the rest is
//      appended raw; the reader gets back exactly the sealed plaintext;
//   2: the initiator's side of the handshake, to the responder.
// A session that fails stays failed, with the same error.
#include <array>
#include <memory>
#include <string>

#include "engine/keys/keys.h"
#include "engine/secure/secure.h"
#include "engine/secure/secure_internal.h"
#include "fuzz/fuzz.h"
#include "fuzz/mem_conn.h"

using namespace kestrune;
using zelt::fuzz::Expect;
using zelt::fuzz::MemConn;

namespace {

const std::string kI2R("i2r\x01", 4), kR2I("r2i\x01", 4);
const std::string kKeyI2R(secure::kKeySize, 'a'), kKeyR2I(secure::kKeySize, 'b');

// The responder's end of a session; reads from what raw holds.
std::unique_ptr<secure::Conn> Responder(std::unique_ptr<base::net::Conn> raw) {
  auto c = secure::newConn(raw, kKeyR2I, kKeyI2R, kR2I, kI2R);
  Expect(c.has_value(), "a session of fixed keys");
  return std::move(*c);
}

// Everything the session reads until it fails, in reads of varying size.
std::string ReadAll(secure::Conn& c) {
  static constexpr std::array<std::size_t, 5> kSizes{1, 7, 64, 4096, 70000};
  std::string got, buf;
  for (std::size_t i = 0;; ++i) {
    buf.resize(kSizes[i % kSizes.size()]);
    auto n = c.Read(buf);
    if (!n) {
      const std::string text = n.error().Text();
      for (int k = 0; k < 2; ++k) {
        auto again = c.Read(buf);
        Expect(!again && again.error().Text() == text, "a failed session keeps failing the same way");
      }
      return got;
    }
    Expect(*n > 0 && *n <= buf.size(), "a read gives some bytes, within the buffer");
    got.append(buf.data(), *n);
  }
}

void Frames(std::string_view bytes) {
  auto raw = std::make_unique<MemConn>(bytes);
  auto c = Responder(std::move(raw));
  (void)ReadAll(*c);
}

void Sealed(std::string_view bytes) {
  auto sink = std::make_unique<MemConn>("");
  MemConn* out = sink.get();
  std::unique_ptr<base::net::Conn> w_raw = std::move(sink);
  auto w = secure::newConn(w_raw, kKeyI2R, kKeyR2I, kI2R, kR2I);
  Expect(w.has_value(), "the peer's session");
  std::string plain;
  while (!bytes.empty()) {
    const auto len = static_cast<unsigned char>(bytes[0]);
    bytes.remove_prefix(1);
    if (len == 255) break;
    const std::string_view piece = bytes.substr(0, len);
    bytes.remove_prefix(piece.size());
    Expect((*w)->Write(piece).has_value(), "the peer seals");
    plain.append(piece);
  }
  const std::string stream = out->written() + std::string(bytes);
  auto c = Responder(std::make_unique<MemConn>(stream));
  const std::string got = ReadAll(*c);
  Expect(got == plain, "the reader gets the sealed plaintext, and nothing else");
}

void Handshake(std::string_view bytes) {
  static const keys::Keypair kp = *keys::KeypairFromSeed(std::string(keys::kSeedSize, 'r'));
  std::unique_ptr<base::net::Conn> raw = std::make_unique<MemConn>(bytes);
  auto s = secure::Server(raw, kp.PrivateKey, kp.PublicKey);
  if (!s) {
    Expect(raw != nullptr, "a failed handshake leaves the stream with the caller");
    return;
  }
  (void)ReadAll(*s->conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = zelt::fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Frames(rest); break;
    case 1: Sealed(rest); break;
    default: Handshake(rest); break;
  }
  return 0;
}
